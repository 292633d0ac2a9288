// The live streaming runtime end to end, against the streaming stand-in, each figure beside a
// baseline measured in the same run:
//   - events/s from the socket into a no-op callback, beside a bare read of the same bytes over
//     the same kind of TLS connection and over plain loopback TCP (0 drops expected);
//   - receive-to-callback latency (received_at_ns to the callback, one clock) at fixed rates,
//     beside a bare two-thread hand-off of timestamps at the same rate, and from the stand-in's
//     write to the callback beside its write to the read of a bare TLS read loop;
//   - the CPU an idle connected client burns, beside the same wait with no client;
//   - memory per subscription at 1k, 10k and 100k option contracts (subscribed, announced and
//     ticked once), counted by a replaced allocator, beside the records' own sizes;
//   - 100k unsubscribes beside their subscribes, and 60k subscriptions of one contract beside
//     60k of distinct contracts;
//   - the live bytes after 16 stops of a stream with 100k subscriptions (an owner that never
//     waits for a stopped stream's threads, as the Python classes') beside after the first.
//
// A run that does not complete (events missing after its time limit) prints that it failed and
// what arrived instead of a figure; the others still run, and the exit status is then 1.
//
// bench_strevo_runtime [events] [throughput]    (default 1,000,000 events; `throughput` runs
// the first part only, for a profiler)

#include <malloc.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <new>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "../core/tests/strevo/fit_rows.h"
#include "client/live_stream.h"
#include "strevo/client/client.h"
#include "strevo/framing/framing.h"
#include "strevo/io_loop/login.h"
#include "strevo_stand_in.h"
#include "support/python_peer.h"

// Live bytes of the process, for the memory figures.
namespace {
std::atomic<std::int64_t> g_live{0};
void* counted(void* p) {
  if (!p) throw std::bad_alloc();
  g_live.fetch_add(static_cast<std::int64_t>(malloc_usable_size(p)), std::memory_order_relaxed);
  return p;
}
void uncount(void* p) noexcept {
  if (p) g_live.fetch_sub(static_cast<std::int64_t>(malloc_usable_size(p)), std::memory_order_relaxed);
  std::free(p);
}
std::size_t aligned_size(std::size_t n, std::size_t a) { return (n + a - 1) / a * a; }
}  // namespace

void* operator new(std::size_t n) { return counted(std::malloc(n ? n : 1)); }
void* operator new[](std::size_t n) { return counted(std::malloc(n ? n : 1)); }
void* operator new(std::size_t n, std::align_val_t a) {
  const auto al = static_cast<std::size_t>(a);
  return counted(std::aligned_alloc(al, aligned_size(n ? n : 1, al)));
}
void* operator new[](std::size_t n, std::align_val_t a) { return operator new(n, a); }
void operator delete(void* p) noexcept { uncount(p); }
void operator delete[](void* p) noexcept { uncount(p); }
void operator delete(void* p, std::size_t) noexcept { uncount(p); }
void operator delete[](void* p, std::size_t) noexcept { uncount(p); }
void operator delete(void* p, std::align_val_t) noexcept { uncount(p); }
void operator delete[](void* p, std::align_val_t) noexcept { uncount(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { uncount(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { uncount(p); }

namespace {

using namespace std::chrono_literals;
using namespace quotarch;
using namespace quotarch::strevo;
using Clock = std::chrono::steady_clock;
using tests::support::PythonPeer;

std::uint64_t now_ns() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
}
double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// Runs that did not complete; each was reported where it failed.
int g_failed = 0;
std::nullopt_t failed(const std::string& what) {
  std::printf("  FAILED: %s\n", what.c_str());
  ++g_failed;
  return std::nullopt;
}
double cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

void append_frame(std::vector<std::uint8_t>& out, std::uint8_t code, const std::vector<std::uint8_t>& payload) {
  out.push_back(static_cast<std::uint8_t>(payload.size()));
  out.push_back(code);
  out.insert(out.end(), payload.begin(), payload.end());
}

// `n` open-interest ticks of contract `id`: the absolute first row, then small deltas.
std::vector<std::uint8_t> oi_ticks(std::int32_t id, std::size_t n) {
  std::vector<std::uint8_t> out;
  append_frame(out, 23, testing::fit_row({id, 34200000, 500, 20240102}));
  const auto delta = testing::fit_row({id, 1, 1});
  for (std::size_t i = 1; i < n; ++i) append_frame(out, 23, delta);
  return out;
}

std::string write_file(const std::vector<std::uint8_t>& bytes, const std::string& name) {
  const std::string path = "/tmp/quotarch-bench-" + std::to_string(getpid()) + "-" + name;
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                              static_cast<std::streamsize>(bytes.size()));
  return path;
}

struct Bench {
  std::unique_ptr<PythonPeer> peer;
  auth::creds::Credentials creds = auth::creds::Credentials::make("bench@example.com", auth::creds::WipedString("pw"));

  StrevoConnectSettings settings(std::size_t ring = 131072) const {
    StrevoConnectSettings s;
    s.credentials = &creds;
    s.hosts = {{"localhost", peer->port()}};
    s.ring_size = ring;
    s.read_timeout_ms = 10000;
    s.reconnect_policy = config::ReconnectPolicy{config::ReconnectPolicy::Manual{}};
    return s;
  }
  // Runs a stand-in command on a helper thread (it blocks until the bytes are written).
  std::thread async(std::string op, nlohmann::json fields) {
    return std::thread([this, op = std::move(op), fields = std::move(fields)] {
      if (auto r = peer->command(op, fields, std::chrono::minutes(5)); !r) std::fprintf(stderr, "%s: %s\n", op.c_str(), r.error().c_str());
    });
  }
};

// --- throughput

std::optional<double> client_rate(Bench& b, const std::string& file, std::size_t n, std::uint64_t& dropped) {
  std::atomic<std::uint64_t> got{0};
  auto client = StrevoClient::connect(b.settings(), [&](const events::StrevoEvent& e) {
    if (e.index() == 0) got.fetch_add(1, std::memory_order_relaxed);
  });
  if (!client) {
    std::fprintf(stderr, "connect: %s\n", client.error().to_string().c_str());
    std::exit(1);
  }
  std::this_thread::sleep_for(100ms);
  const auto t0 = Clock::now();
  auto writer = b.async("blast", {{"file", file}});
  while (got.load() + (*client)->dropped_count() < n && seconds_since(t0) < 120) std::this_thread::sleep_for(100us);
  const double secs = seconds_since(t0);
  writer.join();
  dropped = (*client)->dropped_count();
  if (got.load() + dropped < n) {
    return failed("socket -> no-op callback: " + std::to_string(got.load()) + " of " + std::to_string(n) +
                  " events arrived (" + std::to_string(dropped) + " dropped) within 120 s");
  }
  return static_cast<double>(got.load()) / secs;
}

std::optional<double> bare_tls_rate(Bench& b, const std::string& file, std::size_t bytes, std::size_t n) {
  auto conn = connection::connect_to_servers({{"localhost", b.peer->port()}}, 2000ms, 10000ms);
  if (!conn) std::exit(1);
  auto session = io_loop::login::log_in(*conn->first, conn->second, b.creds, io_loop::login::kDefaultLoginTimeout, 10000ms);
  if (!session) std::exit(1);
  std::vector<std::uint8_t> buf(65536);
  const auto t0 = Clock::now();
  auto writer = b.async("blast", {{"file", file}});
  std::size_t total = 0;
  while (total < bytes && seconds_since(t0) < 120) {
    auto r = conn->first->read_some(buf);
    if (r.ec && framing::is_timed_out(r.ec)) continue;  // the 50 ms read timeout the login set
    if (r.ec || r.n == 0) break;
    total += r.n;
  }
  const double secs = seconds_since(t0);
  writer.join();
  conn->first->close();
  if (total < bytes) {
    return failed("bare read over TLS: " + std::to_string(total) + " of " + std::to_string(bytes) + " bytes arrived");
  }
  return static_cast<double>(n) / secs;
}

std::optional<double> bare_tcp_rate(const std::vector<std::uint8_t>& bytes, std::size_t n) {
  const int ls = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (bind(ls, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(ls, 1) != 0 ||
      getsockname(ls, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    std::exit(1);
  }
  std::thread writer([&] {
    const int s = accept(ls, nullptr, nullptr);
    std::size_t off = 0;
    while (off < bytes.size()) {
      const ssize_t w = send(s, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
      if (w <= 0) break;
      off += static_cast<std::size_t>(w);
    }
    close(s);
  });
  const int c = socket(AF_INET, SOCK_STREAM, 0);
  if (connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) std::exit(1);
  std::vector<std::uint8_t> buf(65536);
  const auto t0 = Clock::now();
  std::size_t total = 0;
  while (total < bytes.size()) {
    const ssize_t r = recv(c, buf.data(), buf.size(), 0);
    if (r <= 0) break;
    total += static_cast<std::size_t>(r);
  }
  const double secs = seconds_since(t0);
  writer.join();
  close(c);
  close(ls);
  if (total < bytes.size()) {
    return failed("bare read over TCP: " + std::to_string(total) + " of " + std::to_string(bytes.size()) +
                  " bytes arrived");
  }
  return static_cast<double>(n) / secs;
}

// --- latency

struct Percentiles {
  double p50, p99, p999;
};
Percentiles percentiles(std::vector<std::uint64_t>& v) {
  if (v.empty()) return {0, 0, 0};
  std::sort(v.begin(), v.end());
  auto at = [&](double q) { return static_cast<double>(v[std::min(v.size() - 1, static_cast<std::size_t>(q * v.size()))]) / 1000.0; };
  return {at(0.50), at(0.99), at(0.999)};
}

// The wall-clock times at which the stand-in began writing each chunk of a paced file.
struct Stamps {
  std::vector<std::uint64_t> at;
  std::size_t chunk = 1;
};

// Writes `file` at `rate` frames per second from the stand-in, on a helper thread that fills
// `out` once the last chunk is written.
std::thread paced_writer(Bench& b, const std::string& file, double rate, Stamps& out) {
  return std::thread([&b, file, rate, &out] {
    auto r = b.peer->command(
        "trickle", {{"file", file}, {"rate", rate}, {"chunk", std::max(1.0, rate / 1000.0)}, {"stamps", true}},
        std::chrono::minutes(5));
    if (!r) {
      std::fprintf(stderr, "trickle: %s\n", r.error().c_str());
      return;
    }
    out.chunk = (*r)["chunk"].get<std::size_t>();
    out.at = (*r)["stamps"].get<std::vector<std::uint64_t>>();
  });
}

// Each event's delay from the start of its chunk's write to `seen` (events in write order).
// Empty when they do not line up (events dropped or missing).
std::vector<std::uint64_t> since_write(const std::vector<std::uint64_t>& seen, const Stamps& s, std::size_t n) {
  std::vector<std::uint64_t> out;
  if (seen.size() != n || s.at.size() * s.chunk < n) return out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) out.push_back(seen[i] - s.at[i / s.chunk]);
  return out;
}

struct Latency {
  Percentiles received;  // received_at_ns to the callback
  Percentiles written;   // the stand-in's write to the callback
  std::uint64_t dropped = 0;
};

std::optional<Latency> client_latency(Bench& b, const std::string& file, std::size_t n, double rate) {
  std::vector<std::uint64_t> lat, seen;
  lat.reserve(n);
  seen.reserve(n);
  std::atomic<std::size_t> got{0};
  auto client = StrevoClient::connect(b.settings(), [&](const events::StrevoEvent& e) {
    if (const auto* d = std::get_if<events::StrevoData>(&e)) {
      const auto& oi = std::get<events::OpenInterest>(*d);
      const std::uint64_t now = now_ns();
      lat.push_back(now - oi.received_at_ns);
      seen.push_back(now);
      got.fetch_add(1, std::memory_order_release);
    }
  });
  if (!client) std::exit(1);
  std::this_thread::sleep_for(100ms);
  Stamps stamps;
  paced_writer(b, file, rate, stamps).join();
  const auto t0 = Clock::now();
  while (got.load(std::memory_order_acquire) + (*client)->dropped_count() < n && seconds_since(t0) < 30) {
    std::this_thread::sleep_for(1ms);
  }
  Latency out;
  out.dropped = (*client)->dropped_count();
  client->reset();
  if (got.load() + out.dropped < n) {
    return failed("received -> callback at " + std::to_string(static_cast<long>(rate)) + " events/s: " +
                  std::to_string(got.load()) + " of " + std::to_string(n) + " events arrived (" +
                  std::to_string(out.dropped) + " dropped) within 30 s of the last write");
  }
  out.received = percentiles(lat);
  auto written = since_write(seen, stamps, n);
  out.written = percentiles(written);
  return out;
}

// A bare read loop over a logged-in TLS connection: the time from the stand-in's write of each
// frame's chunk to the read that completes the frame.
std::optional<Percentiles> bare_write_to_read(Bench& b, const std::string& file, std::size_t n, double rate) {
  auto conn = connection::connect_to_servers({{"localhost", b.peer->port()}}, 2000ms, 10000ms);
  if (!conn) std::exit(1);
  auto session = io_loop::login::log_in(*conn->first, conn->second, b.creds, io_loop::login::kDefaultLoginTimeout, 10000ms);
  if (!session) std::exit(1);
  std::vector<std::uint8_t> buf(65536);
  // Whatever the stand-in sends after the login, before the paced frames.
  for (;;) {
    auto r = conn->first->read_some(buf);
    if (r.ec && framing::is_timed_out(r.ec)) break;
    if (r.ec || r.n == 0) std::exit(1);
  }
  std::vector<std::uint64_t> seen;
  seen.reserve(n);
  Stamps stamps;
  auto writer = paced_writer(b, file, rate, stamps);
  std::size_t left = 0;  // bytes still to come of the current frame
  const auto t0 = Clock::now();
  while (seen.size() < n && seconds_since(t0) < 30) {
    auto r = conn->first->read_some(buf);
    if (r.ec && framing::is_timed_out(r.ec)) continue;
    if (r.ec || r.n == 0) break;
    const std::uint64_t now = now_ns();
    for (std::size_t p = 0; p < r.n;) {
      if (left == 0) {
        left = std::size_t{buf[p++]} + 1;  // the code byte and the payload
        continue;
      }
      const std::size_t take = std::min(left, r.n - p);
      left -= take;
      p += take;
      if (left == 0) seen.push_back(now);
    }
  }
  writer.join();
  conn->first->close();
  auto written = since_write(seen, stamps, n);
  if (written.empty()) {
    return failed("write -> read of a bare TLS read loop: " + std::to_string(seen.size()) + " of " +
                  std::to_string(n) + " frames read");
  }
  return percentiles(written);
}

// A bare two-thread hand-off of timestamps at the same pacing (chunks every millisecond).
Percentiles handoff_latency(std::size_t n, double rate) {
  std::vector<std::atomic<std::uint64_t>> slots(n);
  std::atomic<std::size_t> published{0};
  std::vector<std::uint64_t> lat;
  lat.reserve(n);
  std::thread consumer([&] {
    std::size_t next = 0;
    while (next < n) {
      const std::size_t upto = published.load(std::memory_order_acquire);
      if (next == upto) {
        std::this_thread::yield();
        continue;
      }
      for (; next < upto; ++next) lat.push_back(now_ns() - slots[next].load(std::memory_order_relaxed));
    }
  });
  const std::size_t chunk = std::max<std::size_t>(1, static_cast<std::size_t>(rate / 1000.0));
  const auto start = Clock::now();
  for (std::size_t i = 0; i < n; i += chunk) {
    const auto due = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(static_cast<double>(i) / rate));
    std::this_thread::sleep_until(due);
    const std::size_t end = std::min(n, i + chunk);
    for (std::size_t k = i; k < end; ++k) {
      slots[k].store(now_ns(), std::memory_order_relaxed);
      published.store(k + 1, std::memory_order_release);
    }
  }
  consumer.join();
  return percentiles(lat);
}

// --- idle CPU and memory

double idle_cpu_share(Bench& b, bool with_client) {
  std::unique_ptr<StrevoClient> client;
  if (with_client) {
    auto c = StrevoClient::connect(b.settings(), [](const events::StrevoEvent&) {});
    if (!c) std::exit(1);
    client = std::move(*c);
    std::this_thread::sleep_for(200ms);
  }
  const double c0 = cpu_seconds();
  const auto t0 = Clock::now();
  std::this_thread::sleep_for(2s);
  return (cpu_seconds() - c0) / seconds_since(t0);
}

void memory_per_subscription(Bench& b, std::size_t n) {
  std::atomic<std::size_t> assigned{0}, ticked{0};
  std::vector<std::int32_t> ids;
  ids.reserve(n);
  std::mutex mu;
  auto client = StrevoClient::connect(b.settings(), [&](const events::StrevoEvent& e) {
    if (e.index() == 0) {
      ticked.fetch_add(1, std::memory_order_relaxed);
    } else if (const auto* a = std::get_if<events::control::ContractAssigned>(&std::get<events::StrevoControl>(e))) {
      std::lock_guard l(mu);
      ids.push_back(a->id);
      assigned.fetch_add(1, std::memory_order_release);
    }
  });
  if (!client) std::exit(1);
  std::this_thread::sleep_for(200ms);
  const std::int64_t before = g_live.load();
  for (std::size_t i = 0; i < n; ++i) {
    protocol::Contract c{"SPXW", vexa::types::enums::SecType::Option, 20260620, i % 2 == 0,
                         static_cast<std::int32_t>(1000000 + i * 5)};
    if (!(*client)->subscribe(c.open_interest())) std::exit(1);
  }
  const auto t0 = Clock::now();
  while (assigned.load(std::memory_order_acquire) + (*client)->dropped_count() < n && seconds_since(t0) < 300) std::this_thread::sleep_for(5ms);
  std::vector<std::uint8_t> ticks;
  {
    std::lock_guard l(mu);
    for (std::int32_t id : ids) append_frame(ticks, 23, testing::fit_row({id, 34200000, 500, 20240102}));
  }
  const std::string file = write_file(ticks, "ticks-" + std::to_string(n));
  b.async("blast", {{"file", file}}).join();
  while (ticked.load() + (*client)->dropped_count() < n && seconds_since(t0) < 300) std::this_thread::sleep_for(5ms);
  std::this_thread::sleep_for(200ms);
  if (assigned.load() < n || ticked.load() + (*client)->dropped_count() < n) {
    failed("memory per subscription at " + std::to_string(n) + ": " + std::to_string(assigned.load()) + " of " +
           std::to_string(n) + " assigned, " + std::to_string(ticked.load()) + " ticked, " +
           std::to_string((*client)->dropped_count()) + " dropped within 300 s");
    client->reset();
    std::remove(file.c_str());
    return;
  }
  const double bytes = static_cast<double>(g_live.load() - before) / static_cast<double>(n);
  // The records' own size: the list entry, the contract in the table and its symbol, one
  // open-interest row of three values.
  const double own = static_cast<double>(sizeof(io_loop::ContractEntry) + sizeof(protocol::Contract) + 3 * 4);
  std::printf("memory per subscription at %7zu: %7.0f B, %.1fx the records' own %4.0f B (%zu ticked, %llu dropped)\n", n,
              bytes, bytes / own, own, ticked.load(), static_cast<unsigned long long>((*client)->dropped_count()));
  client->reset();
  std::remove(file.c_str());
}

// The calls of `n` subscriptions, then of their unsubscriptions, on one connection: each call
// queues its frame and updates the client's subscription list, so the unsubscriptions' time
// against the subscriptions' shows what finding an entry in that list costs.
void unsubscribe_rate(Bench& b, std::size_t n) {
  auto client = StrevoClient::connect(b.settings(), [](const events::StrevoEvent&) {});
  if (!client) std::exit(1);
  std::vector<protocol::Subscription> subs;
  subs.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    subs.push_back(protocol::Contract{"SPXW", vexa::types::enums::SecType::Option, 20260620, i % 2 == 0,
                                      static_cast<std::int32_t>(1000000 + i * 5)}
                       .open_interest());
  }
  auto timed = [&](bool remove) {
    const auto t0 = Clock::now();
    for (const auto& sub : subs) {
      if (!(remove ? (*client)->unsubscribe(sub) : (*client)->subscribe(sub))) return -1.0;
    }
    return seconds_since(t0);
  };
  const double add = timed(false);
  const double remove = timed(true);
  const std::size_t left = (*client)->active_subscriptions().size();
  if (add < 0 || remove < 0 || left != 0) {
    std::printf("unsubscribe of %zu subscriptions: FAILED (a call failed or %zu entries left)\n", n, left);
  } else {
    std::printf("%zu subscribe calls %.3f s, %zu unsubscribe calls %.3f s: %.2fx the subscribes' time\n", n, add, n,
                remove, remove / add);
  }
  client->reset();
}

// `k` subscribe calls of one contract, then the one unsubscribe that removes them all, against
// `k` calls of distinct contracts and their unsubscribes: what an entry's equals cost the list.
void equal_subscriptions_rate(Bench& b, std::size_t k) {
  auto timed = [&](bool equal) {
    auto client = StrevoClient::connect(b.settings(), [](const events::StrevoEvent&) {});
    if (!client) std::exit(1);
    auto sub = [&](std::size_t i) {
      return protocol::Contract{"SPXW", vexa::types::enums::SecType::Option, 20260620, true,
                                static_cast<std::int32_t>(1000000 + (equal ? 0 : i * 5))}
          .open_interest();
    };
    const auto t0 = Clock::now();
    for (std::size_t i = 0; i < k; ++i) {
      if (!(*client)->subscribe(sub(i))) return -1.0;
    }
    for (std::size_t i = 0; i < (equal ? 1 : k); ++i) {
      if (!(*client)->unsubscribe(sub(i))) return -1.0;
    }
    const double t = seconds_since(t0);
    const bool emptied = (*client)->active_subscriptions().empty();
    client->reset();
    return emptied ? t : -1.0;
  };
  const double equal = timed(true);
  const double distinct = timed(false);
  if (equal < 0 || distinct < 0) {
    std::printf("%zu equal subscriptions: FAILED (a call failed or entries were left)\n", k);
    return;
  }
  std::printf("%zu subscriptions of one contract and their unsubscribe %.3f s, of %zu contracts %.3f s: %.2fx\n", k,
              equal, k, distinct, equal / distinct);
}

// What stays of a stopped stream with `subs` subscriptions: `cycles` starts, subscriptions and
// stops of one owner that never waits for a stopped stream's threads (as the Python classes'),
// live bytes after the last cycle against after the first.
void retained_after_stops(Bench& b, std::size_t subs, int cycles) {
  client::LiveStream stream(false);
  std::int64_t first = 0;
  for (int cycle = 1; cycle <= cycles; ++cycle) {
    auto t = stream.begin_start();
    if (!t) std::exit(1);
    StrevoConnectSettings s = b.settings(1024);
    s.abort = t->abort;
    if (!stream.start(*t, [&]() { return StrevoClient::connect(s, [](const events::StrevoEvent&) {}); })) std::exit(1);
    for (std::size_t i = 0; i < subs; ++i) {
      protocol::Contract c{"SPXW", vexa::types::enums::SecType::Option, 20260620, i % 2 == 0,
                           static_cast<std::int32_t>(1000000 + i * 5)};
      if (!stream.live()->subscribe(c.open_interest())) std::exit(1);
    }
    auto taken = stream.stop();
    (void)taken.client->close_socket();
    taken.client.reset();
    if (cycle == 1) first = g_live.load();
  }
  const std::int64_t last = g_live.load();
  (void)stream.await_drain(std::chrono::seconds(30));
  std::printf("live bytes after stop %d of %d with %zu subscriptions each: %.1f MB, after stop 1: %.1f MB: %.2fx\n",
              cycles, cycles, subs, static_cast<double>(last) / 1e6, static_cast<double>(first) / 1e6,
              static_cast<double>(last) / static_cast<double>(first));
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const std::size_t n = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1000000;
  const bool throughput_only = argc > 2 && std::string(argv[2]) == "throughput";
  Bench b;
  auto p = quotarch::bench::start_strevo();
  if (!p) {
    std::fprintf(stderr, "stand-in: %s\n", p.error().c_str());
    return 1;
  }
  b.peer = std::move(*p);

  const auto bytes = oi_ticks(1, n);
  const std::string file = write_file(bytes, "burst");

  std::uint64_t dropped = 0;
  std::printf("throughput, %zu events (%zu bytes):\n", n, bytes.size());
  const auto client = client_rate(b, file, n, dropped);
  const auto tls = bare_tls_rate(b, file, bytes.size(), n);
  const auto tcp = bare_tcp_rate(bytes, n);
  if (client) {
    std::printf("  socket -> no-op callback: %6.2f M events/s (%llu dropped)\n", *client / 1e6,
                static_cast<unsigned long long>(dropped));
  }
  for (const auto& [name, rate] : {std::pair{"TLS", tls}, std::pair{"TCP", tcp}}) {
    if (!rate) continue;
    if (client) {
      std::printf("  bare read over %s:       %6.2f M events/s -> client at %.2fx its time%s\n", name, *rate / 1e6,
                  *rate / *client, std::string_view(name) == "TLS" ? " (goal: within 10x)" : "");
    } else {
      std::printf("  bare read over %s:       %6.2f M events/s\n", name, *rate / 1e6);
    }
  }
  if (throughput_only) {
    std::remove(file.c_str());
    return g_failed != 0 ? 1 : 0;
  }

  for (const double rate : {100000.0, 1000000.0}) {
    const std::size_t m = static_cast<std::size_t>(rate);  // one second of traffic
    const std::string paced = write_file(oi_ticks(2, m), "paced");
    std::printf("latency at %4.0fk events/s, us p50/p99/p99.9:\n", rate / 1e3);
    const auto measured = client_latency(b, paced, m, rate);
    const Percentiles h = handoff_latency(m, rate);
    const auto bare = bare_write_to_read(b, paced, m, rate);
    if (!measured) {
      std::remove(paced.c_str());
      continue;
    }
    const Latency& c = *measured;
    const Percentiles r = bare.value_or(Percentiles{0, 0, 0});
    std::printf("  (%llu dropped)\n", static_cast<unsigned long long>(c.dropped));
    std::printf("  received -> callback: client %.1f / %.1f / %.1f; bare hand-off %.1f / %.1f / %.1f; "
                "ratio p50 %.1fx, p99 %.1fx, p99.9 %.1fx\n",
                c.received.p50, c.received.p99, c.received.p999, h.p50, h.p99, h.p999,
                c.received.p50 / std::max(h.p50, 1e-3), c.received.p99 / std::max(h.p99, 1e-3),
                c.received.p999 / std::max(h.p999, 1e-3));
    if (c.dropped == 0 && c.written.p50 > 0 && r.p50 > 0) {
      std::printf("  write -> callback: client %.1f / %.1f / %.1f; write -> read of a bare TLS read loop %.1f / %.1f / "
                  "%.1f; ratio p50 %.2fx, p99 %.2fx, p99.9 %.2fx\n",
                  c.written.p50, c.written.p99, c.written.p999, r.p50, r.p99, r.p999, c.written.p50 / r.p50,
                  c.written.p99 / std::max(r.p99, 1e-3), c.written.p999 / std::max(r.p999, 1e-3));
    } else {
      std::printf("  write -> callback: not measured (events dropped or missing)\n");
    }
    std::remove(paced.c_str());
  }

  const double idle = idle_cpu_share(b, true);
  const double base = idle_cpu_share(b, false);
  std::printf("idle connected client: %.2f%% of one core (process without a client: %.2f%%)\n", idle * 100, base * 100);

  for (const std::size_t subs : {std::size_t{1000}, std::size_t{10000}, std::size_t{100000}}) memory_per_subscription(b, subs);
  unsubscribe_rate(b, 100000);
  equal_subscriptions_rate(b, 60000);
  retained_after_stops(b, 100000, 16);
  std::remove(file.c_str());
  if (g_failed != 0) {
    std::printf("%d run(s) did not complete; no figure printed for them\n", g_failed);
    return 1;
  }
  return 0;
}
