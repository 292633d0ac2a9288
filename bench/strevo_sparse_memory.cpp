// What the live decode's tables hold for contract ids past its dense range, as the process's
// resident memory shows it, each figure beside the records' own size measured in the same run:
//   - one tick for each of 1,000,000 distinct ids never announced, of each tick kind (ids from
//     200,000 up; and open-interest ticks of random 32-bit ids outside the dense range), decoded
//     and published to a ring with a no-op consumer, then through a connected client from the
//     streaming stand-in, with no control frame among them; each beside the bound of 150 MB,
//     and what a START that follows leaves;
//   - 2,000,000 re-announcements of 1,000 ids, each followed by a tick of its id, while the
//     consumer is held in its callback, beside the same frames with a consumer that runs;
//   - and the decode's rate for 10,000 announced ids past the dense range beside the same frames
//     for ids within it (least of a few rounds each).
//
// bench_strevo_sparse_memory [ids]    (default 1,000,000)

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "../core/tests/strevo/fit_rows.h"
#include "strevo/client/client.h"
#include "strevo/decode/decode.h"
#include "strevo/protocol/be.h"
#include "strevo/ring/ring.h"
#include "strevo_stand_in.h"
#include "support/python_peer.h"

namespace {

using namespace std::chrono_literals;
using namespace quotarch;
using namespace quotarch::strevo;
using Clock = std::chrono::steady_clock;
using tests::support::PythonPeer;
using Bytes = std::vector<std::uint8_t>;

constexpr std::uint8_t kContractCode = 20;
constexpr std::uint8_t kOpenInterest = 23;
constexpr std::uint8_t kStart = 30;
// What 1M never-announced ids may add to the resident size.
constexpr double kBoundMb = 150;

// A first row of each tick kind, the id first.
struct Kind {
  const char* name;
  std::uint8_t code;
  std::vector<std::int32_t> row;  // after the id
  // The id and the values: what the row itself is.
  double own_bytes() const { return 4.0 * static_cast<double>(row.size() + 1); }
};
const Kind kKinds[] = {
    {"open interest", 23, {34200000, 500, 20240102}},
    {"trade", 22, {34200000, 1, 0, 0, 0, 0, 5, 100, 12, 47000, 0, 0, 0, 0, 8, 20240102}},
    {"quote", 21, {34200000, 10, 3, 15025, 0, 20, 4, 15030, 0, 8, 20240102}},
    {"OHLCVC", 24, {34200000, 100, 110, 90, 105, 1000, 50, 10, 20240102}},
};
const Kind& kOi = kKinds[0];

double rss_mb() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0, resident = 0;
  statm >> pages >> resident;
  return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}
double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

int g_failed = 0;
void failed(const std::string& what) {
  std::printf("  FAILED: %s\n", what.c_str());
  ++g_failed;
}

void append_frame(Bytes& out, std::uint8_t code, const Bytes& payload) {
  out.push_back(static_cast<std::uint8_t>(payload.size()));
  out.push_back(code);
  out.insert(out.end(), payload.begin(), payload.end());
}

// One first row of the kind for each id.
Bytes first_rows(const Kind& kind, const std::vector<std::int32_t>& ids) {
  Bytes out;
  out.reserve(ids.size() * (2 + 5 * (kind.row.size() + 1)));
  std::vector<std::int64_t> row(kind.row.size() + 1);
  std::copy(kind.row.begin(), kind.row.end(), row.begin() + 1);
  for (const std::int32_t id : ids) {
    row[0] = id;
    append_frame(out, kind.code, testing::fit_row(row));
  }
  return out;
}

std::vector<std::int32_t> counted_ids(std::size_t n) {
  std::vector<std::int32_t> ids(n);
  for (std::size_t i = 0; i < n; ++i) ids[i] = static_cast<std::int32_t>(200000 + i);
  return ids;
}
// Distinct 32-bit ids, none in the dense range.
std::vector<std::int32_t> random_ids(std::size_t n) {
  std::mt19937 rnd(11);
  std::vector<std::int32_t> ids;
  ids.reserve(n);
  std::vector<bool> seen_low(1u << 24);  // a cheap filter against repeats; repeats past it are rare
  while (ids.size() < n) {
    const auto u = static_cast<std::uint32_t>(rnd());
    if (u < delta::DeltaState::kDenseIds || seen_low[u >> 8]) continue;
    seen_low[u >> 8] = true;
    ids.push_back(static_cast<std::int32_t>(u));
  }
  return ids;
}

// CONTRACT frames for `ids` ids from `first`, a first row of every pair, then `ticks` deltas of
// random pairs, as the decode bench makes them.
Bytes announced_ticks(std::int32_t first, int ids, int ticks) {
  Bytes out;
  for (int i = 0; i < ids; ++i) {
    const std::int32_t id = first + i;
    Bytes c;
    protocol::put_be32(c, id);
    protocol::Contract{"SYM" + std::to_string(i), vexa::types::enums::SecType::Stock, {}, {}, {}}.encode_unchecked_into(c);
    append_frame(out, kContractCode, c);
    append_frame(out, 21, testing::fit_row({id, 34200000, 10, 3, 15025, 0, 20, 4, 15030, 0, 8, 20240102}));
    append_frame(out, 22, testing::fit_row({id, 34200000, 1, 0, 0, 0, 0, 5, 100, 12, 47000, 0, 0, 0, 0, 8, 20240102}));
    append_frame(out, 23, testing::fit_row({id, 34200000, 500, 20240102}));
    append_frame(out, 24, testing::fit_row({id, 34200000, 100, 110, 90, 105, 1000, 50, 10, 20240102}));
  }
  std::mt19937 rnd(7);
  for (int i = 0; i < ticks; ++i) {
    const std::int32_t id = first + static_cast<std::int32_t>(rnd() % static_cast<unsigned>(ids));
    switch (rnd() % 3) {
      case 0:
        append_frame(out, 21, testing::fit_row({id, 5, 0, 0, 1, 0, -2, 0, 1}));
        break;
      case 1:
        append_frame(out, 22, testing::fit_row({id, 7, 1, 0, 0, 0, 0, 0, 20, 0, -3}));
        break;
      default:
        append_frame(out, 23, testing::fit_row({id, 9, 1}));
        break;
    }
  }
  return out;
}

// Seconds the decode of `bytes` takes, least of `rounds`; the warm-up (announcements and first
// rows) is decoded first in each round.
double decode_seconds(const Bytes& bytes, std::size_t warmup_bytes, int rounds) {
  double best = 1e9;
  for (int r = 0; r < rounds; ++r) {
    std::atomic<bool> auth{true}, shutdown{false};
    decode::DecodeContext ctx(auth, shutdown, true);
    std::uint64_t events = 0;
    auto run = [&](std::size_t from, std::size_t to) {
      for (std::size_t p = from; p + 2 <= to;) {
        const std::size_t len = bytes[p];
        auto d = decode::decode_frame(bytes[p + 1], {bytes.data() + p + 2, len}, 1, ctx);
        events += d.count;
        p += 2 + len;
      }
    };
    run(0, warmup_bytes);
    const auto t0 = Clock::now();
    run(warmup_bytes, bytes.size());
    best = std::min(best, seconds_since(t0));
    if (events == 0) std::exit(1);
  }
  return best;
}

void decode_rates() {
  constexpr int kIds = 10000, kTicks = 2000000;
  const Bytes dense = announced_ticks(0, kIds, kTicks);
  const Bytes sparse = announced_ticks(1 << 20, kIds, kTicks);
  const Bytes dense_warm = announced_ticks(0, kIds, 0);
  const Bytes sparse_warm = announced_ticks(1 << 20, kIds, 0);
  double d = 1e9, s = 1e9;
  for (int r = 0; r < 3; ++r) {  // interleaved, so that both see the same machine
    d = std::min(d, decode_seconds(dense, dense_warm.size(), 1));
    s = std::min(s, decode_seconds(sparse, sparse_warm.size(), 1));
  }
  std::printf("  %d ticks of %d announced ids: dense %.2f M ticks/s, past the dense range %.2f M ticks/s: %.2fx its time\n",
              kTicks, kIds, kTicks / d / 1e6, kTicks / s / 1e6, s / d);
}

// The ids' own rows against the resident growth, and the growth against the bound (for 1M ids).
void report(const std::string& what, const Kind& kind, std::size_t n, double grown, double after_start) {
  const double own = kind.own_bytes() * static_cast<double>(n) / (1024.0 * 1024.0);
  const double bound = kBoundMb * static_cast<double>(n) / 1e6;
  std::printf("  %-36s RSS +%7.1f MB (%.1fx the rows' own %.1f MB; %s %.0f MB); after START +%7.1f MB\n",
              what.c_str(), grown, grown / own, own, grown <= bound ? "within" : "OVER", bound, after_start);
  if (grown > bound) ++g_failed;
}

ring::ConsumerShared consumer_shared() {
  return {std::make_shared<ring::ThreadIdCell>(), std::make_shared<std::atomic<std::uint64_t>>(0),
          std::make_shared<std::atomic<std::uint64_t>>(0)};
}

// The decode of the frames in `bytes`, published to a ring whose consumer counts the events, as
// the I/O loop does without a socket.
void decode_to_ring(const std::string& what, const Kind& kind, const Bytes& bytes, std::size_t n) {
  std::atomic<std::uint64_t> got{0};
  auto producer = ring::build_consumer_producer(
      Delivery{delivery::Callback{[&](const events::StrevoEvent&) { got.fetch_add(1, std::memory_order_relaxed); }}},
      consumer_shared(), 131072);
  if (!producer) std::exit(1);
  std::atomic<bool> auth{true}, shutdown{false};
  auto ctx = std::make_unique<decode::DecodeContext>(auth, shutdown, true);
  ctx->contracts.watch((*producer)->position());
  auto run = [&](const Bytes& frames) {
    for (std::size_t p = 0; p + 2 <= frames.size();) {
      const std::size_t len = frames[p];
      auto d = decode::decode_frame(frames[p + 1], {frames.data() + p + 2, len}, 1, *ctx);
      p += 2 + len;
      for (std::uint8_t i = 0; i < d.count; ++i) {
        while (!(*producer)->try_publish(d.events[i])) std::this_thread::yield();
      }
    }
  };
  const double base = rss_mb();
  run(bytes);
  const double grown = rss_mb() - base;
  Bytes start;
  append_frame(start, kStart, {});
  run(start);
  // Frames after the START let the table free what the consumer has passed.
  const auto t0 = Clock::now();
  while (got.load() < n + 1 && seconds_since(t0) < 60) std::this_thread::sleep_for(1ms);
  run(first_rows(kOi, {1}));
  report(what, kind, n, grown, rss_mb() - base);
  producer->reset();
}

struct Peer {
  std::unique_ptr<PythonPeer> peer;
  auth::creds::Credentials creds = auth::creds::Credentials::make("bench@example.com", auth::creds::WipedString("pw"));

  StrevoConnectSettings settings() const {
    StrevoConnectSettings s;
    s.credentials = &creds;
    s.hosts = {{"localhost", peer->port()}};
    s.ring_size = 131072;
    s.read_timeout_ms = 10000;
    s.reconnect_policy = config::ReconnectPolicy{config::ReconnectPolicy::Manual{}};
    return s;
  }
  std::string write_file(const Bytes& bytes, const std::string& name) const {
    const std::string path = "/tmp/quotarch-bench-" + std::to_string(getpid()) + "-" + name;
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return path;
  }
  bool blast(const std::string& file) {
    auto r = peer->command("blast", {{"file", file}}, std::chrono::minutes(5));
    if (!r) failed("blast: " + r.error());
    return static_cast<bool>(r);
  }
};

// The same frames through a connected client, the events counted by a no-op callback.
void through_client(Peer& p, const std::string& what, const Kind& kind, const Bytes& bytes, std::size_t n) {
  std::atomic<std::uint64_t> ticks{0}, opened{0};
  auto client = StrevoClient::connect(p.settings(), [&](const events::StrevoEvent& e) {
    if (e.index() == 0) {
      ticks.fetch_add(1, std::memory_order_relaxed);
    } else if (std::holds_alternative<events::control::MarketOpen>(std::get<events::StrevoControl>(e))) {
      opened.fetch_add(1, std::memory_order_relaxed);
    }
  });
  if (!client) {
    failed(std::string("connect: ") + client.error().to_string());
    return;
  }
  std::this_thread::sleep_for(200ms);
  const std::string file = p.write_file(bytes, "sparse");
  Bytes start;
  append_frame(start, kStart, {});
  const std::string start_file = p.write_file(start, "start");
  const double base = rss_mb();
  const auto t0 = Clock::now();
  if (!p.blast(file)) return;
  while (ticks.load() + (*client)->dropped_count() < n && seconds_since(t0) < 120) std::this_thread::sleep_for(1ms);
  const double grown = rss_mb() - base;
  const auto arrived = ticks.load() + (*client)->dropped_count();
  if (!p.blast(start_file)) return;
  while (opened.load() == 0 && seconds_since(t0) < 120) std::this_thread::sleep_for(1ms);
  // One more tick after the START lets the table free what the consumer has passed.
  const std::string one_file = p.write_file(first_rows(kOi, {1}), "one");
  if (!p.blast(one_file)) return;
  while (ticks.load() + (*client)->dropped_count() < n + 1 && seconds_since(t0) < 120) std::this_thread::sleep_for(1ms);
  std::this_thread::sleep_for(100ms);
  if (arrived < n) {
    failed(what + ": " + std::to_string(arrived) + " of " + std::to_string(n) + " ticks within 120 s");
  } else {
    report(what, kind, n, grown, rss_mb() - base);
  }
  client->reset();
  for (const auto& f : {file, start_file, one_file}) std::remove(f.c_str());
}

// Re-announcements of `ids` ids, `rounds` each, every one followed by a tick of its id; the
// consumer held in its first callback until they have all been read, or running.
void reannouncements(Peer& p, std::size_t ids, std::size_t rounds, bool hold) {
  Bytes bytes;
  for (std::size_t r = 0; r < rounds; ++r) {
    for (std::size_t i = 0; i < ids; ++i) {
      const auto id = static_cast<std::int32_t>(i);
      Bytes c;
      protocol::put_be32(c, id);
      protocol::Contract{"S" + std::to_string(r % 1000), vexa::types::enums::SecType::Stock, {}, {}, {}}
          .encode_unchecked_into(c);
      append_frame(bytes, kContractCode, c);
      append_frame(bytes, kOpenInterest, r == 0 ? testing::fit_row({id, 34200000, 500, 20240102}) : testing::fit_row({id, 1}));
    }
  }
  const std::size_t events = 2 * ids * rounds;
  std::mutex mu;
  std::condition_variable cv;
  bool held = hold;
  std::atomic<std::uint64_t> got{0};
  auto client = StrevoClient::connect(p.settings(), [&](const events::StrevoEvent&) {
    std::unique_lock l(mu);
    cv.wait(l, [&] { return !held; });
    got.fetch_add(1, std::memory_order_relaxed);
  });
  if (!client) {
    failed(std::string("connect: ") + client.error().to_string());
    return;
  }
  std::this_thread::sleep_for(200ms);
  const std::string file = p.write_file(bytes, "reannounce");
  const double base = rss_mb();
  const auto t0 = Clock::now();
  if (!p.blast(file)) return;
  // Held: all but what the ring holds is dropped; running: everything arrives.
  const std::size_t expected = hold ? events - 131072 - 8 : events;
  auto arrived = [&] { return (hold ? 0 : got.load()) + (*client)->dropped_count(); };
  while (arrived() < expected && seconds_since(t0) < 120) std::this_thread::sleep_for(1ms);
  const double grown = rss_mb() - base;
  const bool complete = arrived() >= expected;
  {
    std::lock_guard l(mu);
    held = false;
  }
  cv.notify_all();
  if (!complete) {
    failed("re-announcements: " + std::to_string(arrived()) + " of " + std::to_string(expected) + " within 120 s");
  } else {
    std::printf("  %zu re-announcements of %zu ids, consumer %s: RSS +%7.1f MB (%llu dropped)\n", ids * rounds, ids,
                hold ? "held   " : "running", grown, static_cast<unsigned long long>((*client)->dropped_count()));
  }
  client->reset();
  std::remove(file.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const std::size_t n = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1000000;
  const std::vector<std::int32_t> counted = counted_ids(n);
  const Bytes random = first_rows(kOi, random_ids(n));
  const auto label = [](const Kind& k, const char* ids) { return std::string(k.name) + ", " + ids; };

  std::printf("decode rate, least of 3 rounds:\n");
  decode_rates();
  std::printf("decode + ring, no socket, %zu ids never announced, one tick each:\n", n);
  for (const Kind& k : kKinds) decode_to_ring(label(k, "ids from 200,000 up"), k, first_rows(k, counted), n);
  decode_to_ring(label(kOi, "random 32-bit ids"), kOi, random, n);

  Peer p;
  auto peer = quotarch::bench::start_strevo();
  if (!peer) {
    std::fprintf(stderr, "stand-in: %s\n", peer.error().c_str());
    return 1;
  }
  p.peer = std::move(*peer);

  std::printf("connected client, %zu ids never announced, one tick each:\n", n);
  for (const Kind& k : kKinds) through_client(p, label(k, "ids from 200,000 up"), k, first_rows(k, counted), n);
  through_client(p, label(kOi, "random 32-bit ids"), kOi, random, n);

  std::printf("connected client, contracts announced again:\n");
  reannouncements(p, 1000, 2000, false);
  reannouncements(p, 1000, 2000, true);

  if (g_failed != 0) {
    std::printf("%d run(s) did not complete or went over the bound\n", g_failed);
    return 1;
  }
  return 0;
}
