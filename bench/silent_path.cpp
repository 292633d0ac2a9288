// A historical client at a distance whose path goes silent, with the client's default settings:
// the stand-ins behind a relay that holds every byte for --delay-ms each way and can stop
// forwarding while it keeps both sockets open.
//
//   bench_silent_path [--runs=N] [--delay-ms=MS] [--rows=R]
//       N times each (default 5): a day's answer whose path freezes at 5 % of it, timed from the
//       call's start to its whole answer and compared with the answer of the open path; and an
//       idle channel whose path freezes 2 s after its connect, then one small call without a
//       deadline, timed from the call's start; then four calls with a 5 s deadline, 15 s apart,
//       on a channel whose path froze. Over TLS.
//   bench_silent_path --window [--runs=N] [--delay-ms=MS] [--rows=R] [--frames=PATH]
//       One channel's use of its 65,535-byte window: a day's answer, N times cleartext and N
//       times over TLS, as MB/s and as a share of the window per round trip; with --frames, the
//       relay's frame notes of the last cleartext run go to PATH as JSON.
//   bench_silent_path --mid-answer [--runs=N] [--delay-ms=MS] [--rows=R]
//       N times: a day's answer frozen at 20 % of it under a deadline, then 12.5 s after it a
//       small call with a 5 s deadline on the same client, served or not. Over TLS.
//   bench_silent_path --account [--idle-s=S] [--slow-s=S] [--delay-ms=MS]
//       What the client sends over a channel left idle for S seconds (default 600), then during
//       one answer whose server is silent for S seconds (default 120) before it sends anything:
//       every frame of the client's, from the relay's notes (cleartext HTTP/2), and whether the
//       server ended the connection (GOAWAY) or the answer came whole.

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "hadrim/client.h"
#include "hadrim/endpoints/chunk_handler.h"
#include "hadrim/tls_config.h"
#include "hadrim_login.h"
#include "runtime/task.h"
#include "support/python_peer.h"

namespace {

using nlohmann::json;
using quotarch::tests::support::PythonPeer;
using Clock = std::chrono::steady_clock;
using Quotes = quotarch::Result<quotarch::hadrim::Records<vexa::types::tick::QuoteTick>>;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "bench_silent_path: %s\n", what.c_str());
  std::exit(1);
}

json command(PythonPeer& peer, std::string_view op, json fields = json::object()) {
  auto r = peer.command(op, std::move(fields));
  if (!r) die(std::string(op) + ": " + r.error());
  return *r;
}

std::unique_ptr<PythonPeer> start(std::string script, std::vector<std::string> args) {
  auto p = PythonPeer::start(
      {.script = std::move(script), .args = std::move(args), .lifetime = std::chrono::hours(2)});
  if (!p) die(p.error());
  return std::move(*p);
}

Quotes quotes(quotarch::hadrim::HadrimClient& client, std::uint64_t timeout_ms = 0) {
  auto b = client.option_history_quote("SPY", "20250117", "20240102");
  auto r = timeout_ms == 0
               ? quotarch::runtime::block_on(std::move(b).into_future())
               : quotarch::runtime::block_on(
                     std::move(b).timeout(quotarch::config::Duration::from_millis(timeout_ms))
                         .into_future());
  if (!r) die(r.error().message.str());
  return std::move(*r);
}

double since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

std::shared_ptr<quotarch::hadrim::HadrimClient> connect(const PythonPeer& galdor,
                                                        const PythonPeer& relay, bool tls) {
  auto config = quotarch::bench::logging_in_at(galdor);
  config.hadrim.host = tls ? "localhost" : "127.0.0.1";
  config.hadrim.port = relay.port();
  config.hadrim.tls = tls;
  config.hadrim.concurrent_requests = 1;
  config.hadrim.override_tier_clamp = true;
  auto client = quotarch::bench::connect_historical(config);
  if (!client) die(client.error());
  return std::move(*client);
}

// The historical stand-in (over TLS, its CA trusted, or cleartext) and the relay in front of
// it, holding every byte `delay_ms` each way.
struct BehindRelay {
  std::unique_ptr<PythonPeer> hadrim, relay;
};
BehindRelay behind_relay(bool tls, double delay_ms) {
  BehindRelay b;
  b.hadrim = tls ? start("hadrim/server.py", {"--tls"}) : start("hadrim/server.py", {});
  if (tls) {
    ::setenv(std::string(quotarch::hadrim::kExtraTrustAnchorsVariable).c_str(),
             b.hadrim->ca_path().c_str(), 1);
  }
  b.relay = start("relay/server.py", {"--upstream", std::to_string(b.hadrim->info().value(
                                                        "grpc_port", 0)),
                                      "--delay-ms", std::to_string(delay_ms)});
  return b;
}

void timed_runs(int runs, double delay_ms, int rows) {
  auto galdor = quotarch::bench::start_galdor(std::chrono::hours(2));
  if (!galdor) die(galdor.error());
  auto [hadrim, relay] = behind_relay(true, delay_ms);
  std::printf("relay: %.0f ms each way; one channel, TLS, default settings\n", delay_ms);

  command(*hadrim, "script", {{"script", {{"default", {{"rows", rows}, {"chunk_rows", 1000}}}}}});
  for (int i = 0; i < runs; ++i) {
    auto client = connect(**galdor, *relay, true);
    const auto b0 = command(*relay, "bytes").get<std::int64_t>();
    auto t0 = Clock::now();
    const Quotes direct = quotes(*client);
    const double open_s = since(t0);
    if (!direct) die("the open path's call failed: " + direct.error().to_string());
    const auto size = command(*relay, "bytes").get<std::int64_t>() - b0;
    command(*relay, "freeze", {{"after_bytes", size / 20}, {"fin", false}});
    t0 = Clock::now();
    const Quotes frozen = quotes(*client);
    const double frozen_s = since(t0);
    const bool same = frozen && *frozen == *direct;
    std::printf("run %d: %.2f MB answer, open path %.2f s; frozen at 5 %%: %s in %.1f s%s\n", i + 1,
                static_cast<double>(size) / 1e6, open_s, frozen ? "whole" : "FAILED", frozen_s,
                frozen ? (same ? ", the same rows" : ", ROWS DIFFER") : "");
    if (!frozen) std::printf("  %s\n", frozen.error().to_string().c_str());
    command(*relay, "close");
  }

  command(*hadrim, "script", {{"script", {{"default", {{"rows", 3}}}}}});
  for (int i = 0; i < runs; ++i) {
    auto client = connect(**galdor, *relay, true);
    std::this_thread::sleep_for(std::chrono::seconds(2));
    command(*relay, "freeze", {{"fin", false}});
    const auto t0 = Clock::now();
    const Quotes r = quotes(*client);
    std::printf("idle run %d: frozen 2 s after the connect; one small call: %s in %.1f s\n", i + 1,
                r ? "answered" : "FAILED", since(t0));
    if (!r) std::printf("  %s\n", r.error().to_string().c_str());
    command(*relay, "close");
  }

  // Four calls with a 5 s deadline, 15 s apart, on a channel whose path froze.
  auto client = connect(**galdor, *relay, true);
  std::this_thread::sleep_for(std::chrono::seconds(2));
  command(*relay, "freeze", {{"fin", false}});
  const auto start = Clock::now();
  for (int i = 0; i < 4; ++i) {
    std::this_thread::sleep_until(start + std::chrono::seconds(15 * i));
    const auto t0 = Clock::now();
    const Quotes r = quotes(*client, 5000);
    std::printf("deadline call %d at %2.0f s: %s after %.1f s\n", i + 1,
                std::chrono::duration<double>(t0 - start).count(),
                r ? "answered" : r.error().to_string().c_str(), since(t0));
  }
}

// The client's frames, one line each, from `from` seconds on.
void print_client_frames(const json& frames, double from, double until) {
  std::size_t total = 0, pings = 0, bytes = 0;
  for (const auto& f : frames) {
    const double t = f["t"].get<double>();
    if (t < from || t >= until) continue;
    if (f["from"] == "server") {
      if (f["type"] == "GOAWAY") {
        std::printf("  %9.3f s  server GOAWAY code %d\n", t - from, f.value("code", -1));
      }
      continue;
    }
    ++total;
    bytes += 9 + f["length"].get<std::size_t>();
    if (f["type"] == "PING" && (f["flags"].get<int>() & 1) == 0) ++pings;
    std::printf("  %9.3f s  client %s flags %d length %zu stream %d\n", t - from,
                f["type"].get<std::string>().c_str(), f["flags"].get<int>(),
                f["length"].get<std::size_t>(), f["stream"].get<int>());
  }
  std::printf("  client: %zu frames, %zu bytes, %zu PING of its own\n", total, bytes, pings);
}

void account(double idle_s, double slow_s, double delay_ms) {
  auto galdor = quotarch::bench::start_galdor(std::chrono::hours(2));
  if (!galdor) die(galdor.error());
  auto [hadrim, relay] = behind_relay(false, delay_ms);
  command(*relay, "record", {{"on", true}});
  auto client = connect(**galdor, *relay, false);
  std::printf("relay: %.0f ms each way; one channel, cleartext, default settings\n", delay_ms);
  std::printf("the connect, then idle for %.0f s (times on the relay's clock):\n", idle_s);
  std::this_thread::sleep_for(std::chrono::duration<double>(idle_s));
  const json after_idle = command(*relay, "frames");
  print_client_frames(after_idle, 0, 1e9);

  command(*hadrim, "script",
          {{"script",
            {{"default",
              {{"rows", 3}, {"delay_ms_before", static_cast<int>(slow_s * 1000)}}}}}});
  const int connections = command(*relay, "connections").get<int>();
  const std::size_t seen = after_idle.size();
  const auto t0 = Clock::now();
  const Quotes r = quotes(*client);
  const double took = since(t0);
  std::printf("an answer silent for %.0f s before its first byte: %s in %.1f s, %d new "
              "connection(s) (times from the call's first frame):\n",
              slow_s, r ? "whole" : "FAILED", took,
              command(*relay, "connections").get<int>() - connections);
  if (!r) std::printf("  %s\n", r.error().to_string().c_str());
  const json all = command(*relay, "frames");
  const json answer(all.begin() + static_cast<std::ptrdiff_t>(std::min(seen, all.size())), all.end());
  print_client_frames(answer, answer.empty() ? 0 : answer.front()["t"].get<double>(), 1e9);
}

// A day's answer frozen at 20 % under a deadline, then, 12.5 s after it ended (15 s after the
// start of a call with a 2.5 s deadline), a small call with a 5 s deadline on the same client:
// whether it is served (the connection replaced) or times out too.
void mid_answer(int runs, double delay_ms, int rows) {
  auto galdor = quotarch::bench::start_galdor(std::chrono::hours(2));
  if (!galdor) die(galdor.error());
  auto [hadrim, relay] = behind_relay(true, delay_ms);
  std::printf("relay: %.0f ms each way; one channel, TLS, default settings\n", delay_ms);
  int served = 0;
  for (int i = 0; i < runs; ++i) {
    const json day = {{"rows", rows}, {"chunk_rows", 1000}};
    command(*hadrim, "script", {{"script", {{"default", {{"rows", 3}}}, {"calls", {day, day}}}}});
    auto client = connect(**galdor, *relay, true);
    const auto b0 = command(*relay, "bytes").get<std::int64_t>();
    auto t0 = Clock::now();
    if (!quotes(*client)) die("the open path's call failed");
    const double open_s = since(t0);
    const auto size = command(*relay, "bytes").get<std::int64_t>() - b0;
    // The deadline the whole answer took on the open path, and a second more: the freeze leaves
    // the call most of its answer's time stalled.
    const auto deadline = static_cast<std::uint64_t>(open_s * 1000) + 1000;
    command(*relay, "freeze", {{"after_bytes", size / 5}, {"fin", false}});
    const auto b1 = command(*relay, "bytes").get<std::int64_t>();
    const Quotes frozen = quotes(*client, deadline);
    const auto moved = command(*relay, "bytes").get<std::int64_t>() - b1;
    std::this_thread::sleep_for(std::chrono::milliseconds(12500));
    t0 = Clock::now();
    const Quotes next = quotes(*client, 5000);
    if (next) ++served;
    std::printf("run %d: %.2f of %.2f MB passed before the freeze; the call (deadline %.1f s): %s; "
                "12.5 s after it, with a 5 s deadline: %s after %.1f s\n",
                i + 1, static_cast<double>(moved) / 1e6, static_cast<double>(size) / 1e6,
                static_cast<double>(deadline) / 1000,
                frozen ? "answered" : frozen.error().to_string().c_str(),
                next ? "answered" : next.error().to_string().c_str(), since(t0));
    command(*relay, "close");
  }
  std::printf("served after a deadline mid-answer: %d of %d\n", served, runs);
}

// One channel's use of its window at a distance: a day's answer on one channel, cleartext and
// over TLS, as MB/s beside what 65,535 bytes per round trip allow. With `frames`, the relay's
// notes of the last cleartext run are written there (JSON), for a look at each round trip.
void window(int runs, double delay_ms, int rows, const std::string& frames) {
  auto galdor = quotarch::bench::start_galdor(std::chrono::hours(2));
  if (!galdor) die(galdor.error());
  const double ceiling = 65535.0 / (2 * delay_ms / 1000) / 1e6;
  std::printf("relay: %.0f ms each way; one channel, default settings; the window allows %.2f MB/s\n",
              delay_ms, ceiling);
  for (const bool tls : {false, true}) {
    auto [hadrim, relay] = behind_relay(tls, delay_ms);
    command(*hadrim, "script", {{"script", {{"default", {{"rows", rows}, {"chunk_rows", 1000}}}}}});
    std::vector<double> rates;
    for (int i = 0; i < runs; ++i) {
      const bool record = !tls && !frames.empty() && i == runs - 1;
      command(*relay, "record", {{"on", record}});
      auto client = connect(**galdor, *relay, tls);
      const auto b0 = command(*relay, "bytes").get<std::int64_t>();
      // Timed from the first chunk, as the stand-in makes the whole answer before it sends any;
      // so the first window's flight, which came with that chunk, is not counted.
      std::optional<Clock::time_point> first;
      auto handler = quotarch::hadrim::macros::make_chunk_handler<vexa::types::tick::QuoteTick>(
          [&first](std::span<const vexa::types::tick::QuoteTick>) {
            if (!first) first = Clock::now();
          });
      auto streamed = quotarch::runtime::block_on(
          client->option_history_quote("SPY", "20250117", "20240102").stream(handler));
      if (!streamed || !*streamed || !first) {
        die("the call failed: " + (streamed ? streamed->error().to_string() : "join"));
      }
      const double took = since(*first);
      const auto size = command(*relay, "bytes").get<std::int64_t>() - b0;
      rates.push_back(static_cast<double>(size - 65535) / 1e6 / took);
      if (record) {
        std::FILE* f = std::fopen(frames.c_str(), "w");
        if (f == nullptr) die("cannot write " + frames);
        const std::string text = command(*relay, "frames").dump();
        std::fwrite(text.data(), 1, text.size(), f);
        std::fclose(f);
      }
      command(*relay, "close");
    }
    std::sort(rates.begin(), rates.end());
    const double median = rates[rates.size() / 2];
    std::printf("%-10s %d runs: median %.2f MB/s (%.2f-%.2f), %.2f of the window's ceiling\n",
                tls ? "TLS" : "cleartext", runs, median, rates.front(), rates.back(),
                median / ceiling);
  }
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 5, rows = 220000;  // about 2 MB: a busy contract's day
  double delay_ms = 25, idle_s = 600, slow_s = 120;
  bool do_account = false, do_window = false, do_mid_answer = false;
  std::string frames;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&a](const char* key) -> const char* {
      const std::size_t n = std::strlen(key);
      return a.compare(0, n, key) == 0 ? a.c_str() + n : nullptr;
    };
    if (a == "--account") {
      do_account = true;
    } else if (a == "--window") {
      do_window = true;
    } else if (a == "--mid-answer") {
      do_mid_answer = true;
    } else if (value("--frames=")) {
      frames = value("--frames=");
    } else if (value("--runs=")) {
      runs = std::atoi(value("--runs="));
    } else if (value("--rows=")) {
      rows = std::atoi(value("--rows="));
    } else if (value("--delay-ms=")) {
      delay_ms = std::atof(value("--delay-ms="));
    } else if (value("--idle-s=")) {
      idle_s = std::atof(value("--idle-s="));
    } else if (value("--slow-s=")) {
      slow_s = std::atof(value("--slow-s="));
    } else {
      die("unknown argument " + a);
    }
  }
  if (do_window) {
    window(runs, delay_ms, rows, frames);
  } else if (do_mid_answer) {
    mid_answer(runs, delay_ms, rows);
  } else if (do_account) {
    account(idle_s, slow_s, delay_ms);
  } else {
    timed_runs(runs, delay_ms, rows);
  }
  return 0;
}
