// The streaming decode path on a pre-built buffer: frames read through the BufferedReader from
// memory, then decode_frame, beside a bare FIT read + delta of the same frames and a bare copy of
// the same bytes, in a few rounds. Prints ticks per second, the ratios to both of the least
// times, and the allocations per tick counted by a replaced operator new (0 is expected once
// every (code, contract) pair has been seen).

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <new>
#include <random>
#include <vector>

#include "../core/tests/strevo/fit_rows.h"
#include "ratio_reporter.h"
#include "strevo/decode/decode.h"
#include "strevo/framing/framing.h"
#include "strevo/protocol/be.h"
#include "vexa/codec/fit.h"

namespace {
std::atomic<std::uint64_t> g_allocations{0};
}  // namespace

void* operator new(std::size_t n) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}

namespace {

using namespace quotarch::strevo;
using quotarch::strevo::testing::fit_row;

constexpr int kContracts = 10000;
constexpr int kTicks = 2'000'000;

class MemorySource final : public framing::ByteSource {
 public:
  explicit MemorySource(const std::vector<std::uint8_t>& b) : bytes_(b) {}
  framing::IoRead read_some(std::span<std::uint8_t> into) override {
    const std::size_t n = std::min(into.size(), bytes_.size() - pos_);
    std::memcpy(into.data(), bytes_.data() + pos_, n);
    pos_ += n;
    return {n, {}};
  }
  void rewind() { pos_ = 0; }

 private:
  const std::vector<std::uint8_t>& bytes_;
  std::size_t pos_ = 0;
};

void append_frame(std::vector<std::uint8_t>& out, std::uint8_t code,
                  const std::vector<std::uint8_t>& payload) {
  out.push_back(static_cast<std::uint8_t>(payload.size()));
  out.push_back(code);
  out.insert(out.end(), payload.begin(), payload.end());
}

// CONTRACT frames for every id, then the first (absolute) row of every pair, then deltas.
struct Buffers {
  std::vector<std::uint8_t> warmup;
  std::vector<std::uint8_t> ticks;
};

const Buffers& buffers() {
  static const Buffers b = [] {
    Buffers out;
    for (int id = 0; id < kContracts; ++id) {
      std::vector<std::uint8_t> p;
      protocol::put_be32(p, id);
      protocol::Contract{"SYM" + std::to_string(id), vexa::types::enums::SecType::Stock, {}, {}, {}}
          .encode_unchecked_into(p);
      append_frame(out.warmup, 20, p);
      append_frame(out.warmup, 21, fit_row({id, 34200000, 10, 3, 15025, 0, 20, 4, 15030, 0, 8, 20240102}));
      append_frame(out.warmup, 22, fit_row({id, 34200000, 1, 0, 0, 0, 0, 5, 100, 12, 47000, 0, 0, 0, 0, 8, 20240102}));
      append_frame(out.warmup, 23, fit_row({id, 34200000, 500, 20240102}));
      append_frame(out.warmup, 24, fit_row({id, 34200000, 100, 110, 90, 105, 1000, 50, 10, 20240102}));
    }
    std::mt19937 rnd(7);
    for (int i = 0; i < kTicks; ++i) {
      const int id = static_cast<int>(rnd() % kContracts);
      switch (rnd() % 3) {
        case 0:
          append_frame(out.ticks, 21, fit_row({id, 5, 0, 0, 1, 0, -2, 0, 1}));
          break;
        case 1:
          append_frame(out.ticks, 22, fit_row({id, 7, 1, 0, 0, 0, 0, 0, 20, 0, -3}));
          break;
        default:
          append_frame(out.ticks, 23, fit_row({id, 9, 1}));
          break;
      }
    }
    return out;
  }();
  return b;
}

void run_frames(MemorySource& src, decode::DecodeContext& ctx, std::uint64_t& events) {
  framing::BufferedReader reader(src);
  std::vector<std::uint8_t> payload;
  payload.reserve(255);
  framing::FrameReadState state;
  for (;;) {
    auto r = framing::read_frame_into_with_stall_timeout(reader, payload, state,
                                                         std::chrono::milliseconds(10000));
    if (!r || !*r) break;
    auto d = decode::decode_frame((*r)->code.code(), {payload.data(), (*r)->payload_len}, 1, ctx);
    events += d.count;
    benchmark::DoNotOptimize(d);
  }
}

void BM_Decode(benchmark::State& state) {
  const Buffers& b = buffers();
  std::atomic<bool> auth{true}, shutdown{false};
  decode::DecodeContext ctx(auth, shutdown, true);
  std::uint64_t events = 0;
  MemorySource warm(b.warmup);
  run_frames(warm, ctx, events);
  MemorySource src(b.ticks);
  std::uint64_t allocations = 0;
  for (auto _ : state) {
    src.rewind();
    const auto before = g_allocations.load();
    run_frames(src, ctx, events);
    allocations += g_allocations.load() - before;
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * kTicks);
  state.counters["allocs_per_tick"] =
      static_cast<double>(allocations) / (static_cast<double>(state.iterations()) * kTicks);
}
BENCHMARK(BM_Decode)->Unit(benchmark::kMillisecond);

// The least the decode has to do with the same frames: walk them in the buffer, read each
// tick's FIT row and add it to its pair's last row (a dense array indexed by code and id). No
// frame reader, events, contracts or prices.
void BM_FitDelta(benchmark::State& state) {
  const Buffers& b = buffers();
  constexpr std::size_t kValues[4] = {11, 16, 3, 9};
  std::vector<std::int32_t> last(4 * kContracts * 16);
  std::uint64_t rows = 0;
  auto run = [&](const std::vector<std::uint8_t>& bytes) {
    for (std::size_t p = 0; p + 2 <= bytes.size();) {
      const std::size_t len = bytes[p];
      const std::uint8_t code = bytes[p + 1];
      const std::uint8_t* payload = bytes.data() + p + 2;
      p += 2 + len;
      if (code < 21 || code > 24) continue;
      const std::size_t n = kValues[code - 21];
      std::int32_t raw[17];
      std::fill_n(raw, n + 1, 0);
      vexa::codec::fit::FitReader reader{{payload, len}};
      const std::size_t c = reader.read_changes({raw, n + 1});
      if (c == 0 || raw[0] < 0 || raw[0] >= kContracts) continue;
      std::int32_t* row = &last[((code - 21) * std::size_t{kContracts} + static_cast<std::size_t>(raw[0])) * 16];
      const std::size_t present = std::min(n, c - 1);
      for (std::size_t i = 0; i < present; ++i) {
        row[i] = static_cast<std::int32_t>(static_cast<std::uint32_t>(row[i]) + static_cast<std::uint32_t>(raw[i + 1]));
      }
      ++rows;
    }
  };
  run(b.warmup);
  for (auto _ : state) {
    run(b.ticks);
    benchmark::DoNotOptimize(last.data());
    benchmark::ClobberMemory();
  }
  benchmark::DoNotOptimize(rows);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * kTicks);
}
BENCHMARK(BM_FitDelta)->Unit(benchmark::kMillisecond);

void BM_Copy(benchmark::State& state) {
  const Buffers& b = buffers();
  std::vector<std::uint8_t> dst(b.ticks.size());
  for (auto _ : state) {
    std::memcpy(dst.data(), b.ticks.data(), b.ticks.size());
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * kTicks);
}
BENCHMARK(BM_Copy)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // The benchmarks run in a few rounds and each keeps its least time, wall and CPU: on a busy
  // machine a round of one may be slowed where the other's was not, and the least times are the
  // ones alike. The CPU times leave out the time the process waited to run.
  constexpr int kRounds = 3;
  constexpr int kBenchmarks = 3;
  const char* const names[kBenchmarks] = {"BM_Decode", "BM_FitDelta", "BM_Copy"};
  double wall[kBenchmarks] = {};
  double cpu[kBenchmarks] = {};
  double allocs_per_tick = 0;
  bool all = true;
  for (int round = 0; round < kRounds; ++round) {
    quotarch::bench::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    for (int i = 0; i < kBenchmarks; ++i) {
      if (!reporter.has(names[i])) {
        all = false;
        continue;
      }
      wall[i] = round == 0 ? reporter.ns(names[i]) : std::min(wall[i], reporter.ns(names[i]));
      cpu[i] = round == 0 ? reporter.cpu_ns(names[i]) : std::min(cpu[i], reporter.cpu_ns(names[i]));
    }
    if (reporter.has("BM_Decode")) {
      allocs_per_tick = std::max(allocs_per_tick, reporter.counter("BM_Decode", "allocs_per_tick"));
    }
  }
  if (all) {
    std::printf("decode (least of %d rounds): %.2f M ticks/s; bare FIT read + delta of the same frames %.2f M rows/s, "
                "the decode at %.2fx its time (%.2fx in CPU time); %.1fx the time of a bare copy; %.4f allocations "
                "per tick\n",
                kRounds, kTicks / wall[0] * 1e3, kTicks / wall[1] * 1e3, wall[0] / wall[1], cpu[0] / cpu[1],
                wall[0] / wall[2], allocs_per_tick);
  }
  benchmark::Shutdown();
  return 0;
}
