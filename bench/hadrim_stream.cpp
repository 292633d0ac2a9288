// A large historical answer streamed chunk by chunk into a handler that does nothing, at two
// answer sizes, beside the buffered request of the same answer, in one run: the historical client
// logs in at the Galdor stand-in and opens one channel to the historical stand-in (TLS), which
// serves `option_history_quote` from a few pre-built zstd chunks of its own tables, repeated.
//
//   bench_hadrim_stream [--rows=N] [--chunk-rows=N] [--repetitions=R] [--channels=C] [--plain]
//
// --channels: channels of the client (0: the subscription tier's cap; 1 by default).
//
// Each phase (stream of N/5 rows, stream of N rows, buffered N/5 and N rows) runs in a process of
// its own (this program, started again with --phase), so its peak RSS (the resident high-water
// mark) owes nothing to another phase. The peak is the child's own VmHWM, not getrusage's
// ru_maxrss: a child started by posix_spawn or vfork (popen, Python's subprocess) inherits the
// high-water mark of its parent across exec in ru_maxrss, and would report the parent's peak.
// Printed: rows per second (best of R runs), the peak's growth over the resident size before the
// phase, that growth against the records' own size (rows x record size), and the ratios: a
// stream's growth from the small to the large answer (about 1 when a stream holds a few chunks
// whatever the answer's size), and stream against buffered throughput.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <string_view>

#include "auth/galdor/login.h"
#include "hadrim/client.h"
#include "hadrim/endpoints/chunk_handler.h"
#include "hadrim/tls_config.h"
#include "runtime/task.h"
#include "support/python_peer.h"
#include "hadrim_login.h"

namespace {

using quotarch::tests::support::PythonPeer;
using Clock = std::chrono::steady_clock;
using Tick = vexa::types::tick::QuoteTick;
namespace hadrim = quotarch::hadrim;

constexpr std::size_t kBlockRows = 20000;  // the table the stand-in builds anew per call, then repeats

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "bench_hadrim_stream: %s\n", what.c_str());
  std::exit(1);
}

std::size_t status_kb(std::string_view key) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(key)) return std::stoull(line.substr(key.size() + 1));
  }
  return 0;
}

struct Options {
  std::size_t rows = 5'000'000;
  std::size_t chunk_rows = 10000;
  std::size_t repetitions = 3;
  bool tls = true;
  std::size_t channels = 1;  // 0: the subscription tier's cap
};

struct Phase {
  double seconds = 1e300;  // best of the repetitions
  std::size_t peak_kb = 0;
  std::size_t start_kb = 0;
};

// One phase in this process: "stream" or "buffered", over an answer of `rows` rows.
Phase run_phase(const std::string& phase, std::size_t rows, const Options& o) {
  const std::size_t block = std::min(rows, kBlockRows);
  const std::size_t repeat = std::max<std::size_t>(1, rows / block);
  const std::size_t expected = block * repeat;
  auto galdor = quotarch::bench::start_galdor(std::chrono::seconds(3600));
  if (!galdor) die(galdor.error());
  std::vector<std::string> args;
  if (o.tls) args.push_back("--tls");
  auto stand_in = PythonPeer::start(
      {.script = "hadrim/server.py", .args = args, .lifetime = std::chrono::seconds(3600)});
  if (!stand_in) die(stand_in.error());
  if (o.tls) {
    ::setenv(std::string(hadrim::kExtraTrustAnchorsVariable).c_str(),
             (*stand_in)->ca_path().c_str(), 1);
  }
  const nlohmann::json plan = {{"rows", block}, {"chunk_rows", o.chunk_rows}, {"repeat", repeat}};
  if (auto r = (*stand_in)->command("script", {{"script", {{"default", plan}}}}); !r) die(r.error());

  quotarch::config::DirectConfig config = quotarch::bench::logging_in_at(**galdor);
  config.hadrim.host = "localhost";
  config.hadrim.port = (*stand_in)->port();
  config.hadrim.tls = o.tls;
  config.hadrim.concurrent_requests = o.channels;
  auto connected = quotarch::bench::connect_historical(config);
  if (!connected) die(connected.error());
  const std::shared_ptr<hadrim::HadrimClient> client = std::move(*connected);
  auto builder = [&] { return client->option_history_quote("SPY", "20240119", "20240102"); };

  Phase p;
  p.start_kb = status_kb("VmRSS:");
  for (std::size_t i = 0; i < o.repetitions; ++i) {
    std::size_t seen = 0;
    const auto t0 = Clock::now();
    if (phase == "stream") {
      auto handler = hadrim::macros::make_chunk_handler<Tick>(
          [&seen](std::span<const Tick> records) { seen += records.size(); });
      auto r = quotarch::runtime::block_on(builder().stream(handler));
      if (!r) die(r.error().message.str());
      if (!*r) die(r->error().to_string());
    } else {
      auto r = quotarch::runtime::block_on(builder().into_future());
      if (!r) die(r.error().message.str());
      if (!*r) die(r->error().to_string());
      seen = (*r)->size();
    }
    p.seconds = std::min(p.seconds, std::chrono::duration<double>(Clock::now() - t0).count());
    if (seen != expected) die("got " + std::to_string(seen) + " of " + std::to_string(expected));
  }
  p.peak_kb = status_kb("VmHWM:");
  return p;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  std::string phase;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    auto number = [&](std::size_t prefix) { return std::stoull(std::string(a.substr(prefix))); };
    if (a.starts_with("--rows=")) {
      o.rows = std::max<std::size_t>(1, number(7));
    } else if (a.starts_with("--chunk-rows=")) {
      o.chunk_rows = std::max<std::size_t>(1, number(13));
    } else if (a.starts_with("--repetitions=")) {
      o.repetitions = std::max<std::size_t>(1, number(14));
    } else if (a.starts_with("--channels=")) {
      o.channels = number(11);
    } else if (a == "--plain") {
      o.tls = false;
    } else if (a.starts_with("--phase=")) {
      phase = std::string(a.substr(8));
    } else {
      die("unknown argument " + std::string(a));
    }
  }
  if (!phase.empty()) {
    const Phase p = run_phase(phase, o.rows, o);
    std::printf("%.6f %zu %zu\n", p.seconds, p.peak_kb, p.start_kb);
    return 0;
  }

  auto child = [&](const std::string& name, std::size_t rows) {
    const std::string cmd = std::string(argv[0]) + " --phase=" + name + " --rows=" +
                            std::to_string(rows) + " --chunk-rows=" + std::to_string(o.chunk_rows) +
                            " --repetitions=" + std::to_string(o.repetitions) +
                            " --channels=" + std::to_string(o.channels) +
                            (o.tls ? "" : " --plain");
    FILE* out = ::popen(cmd.c_str(), "r");
    if (out == nullptr) die("cannot start " + cmd);
    Phase p;
    const int got = std::fscanf(out, "%lf %zu %zu", &p.seconds, &p.peak_kb, &p.start_kb);
    if (::pclose(out) != 0 || got != 3) die(cmd + " failed");
    return p;
  };
  auto grown_mib = [](const Phase& p) {
    return static_cast<double>(p.peak_kb - std::min(p.peak_kb, p.start_kb)) / 1024;
  };
  auto line = [&](const char* what, std::size_t rows, const Phase& p) {
    const double records = static_cast<double>(rows * sizeof(Tick)) / (1 << 20);
    std::printf("  %-10s %9zu rows  %6.2f M rows/s  peak RSS %5zu MiB (+%6.1f MiB)  records "
                "%7.1f MiB  growth / records %5.2f\n",
                what, rows, static_cast<double>(rows) / p.seconds / 1e6, p.peak_kb / 1024,
                grown_mib(p), records, grown_mib(p) / records);
  };

  const std::size_t small = std::max<std::size_t>(1, o.rows / 5);
  std::printf("option_history_quote over %s, %zu-row chunks, QuoteTick records of %zu B, best of "
              "%zu; each phase in its own process\n",
              o.tls ? "TLS" : "h2c", o.chunk_rows, sizeof(Tick), o.repetitions);
  const Phase s_small = child("stream", small);
  line("stream", small, s_small);
  const Phase s_large = child("stream", o.rows);
  line("stream", o.rows, s_large);
  const Phase b_small = child("buffered", small);
  line("buffered", small, b_small);
  const Phase b_large = child("buffered", o.rows);
  line("buffered", o.rows, b_large);
  std::printf("  stream growth, %zu rows / %zu rows: %.2f (answer %zux larger; target about 1)\n",
              o.rows, small, grown_mib(s_large) / std::max(grown_mib(s_small), 1.0), o.rows / small);
  std::printf("  stream / buffered rows per second: %.2f (%zu rows), %.2f (%zu rows)\n",
              b_small.seconds / s_small.seconds, small, b_large.seconds / s_large.seconds, o.rows);
  return 0;
}
