// Throughput of the two-stage decoder pool on 4 MiB zstd chunks of quote-like rows, with 1, 2,
// 4 and 8 concurrent submitters (coroutines on the shared runtime, as the response readers
// are), beside the single-thread decode of the same chunks in the same run; the CPU the pool
// burns while it has no work, beside the process with no pool; and what a small chunk costs on
// the pool against its decode where it arrives: one chunk at a time with the pool idle (parked)
// in between, as the calls of a user who asks for small answers one after the other find it.
// The hand-off's own cost (wall time and process CPU beyond the decode) against the decode
// rate is the size below which an answer is cheaper decoded where it arrives
// (hadrim::stream::kDecodeHereBytes).
#include "grpc/decoder_pool.h"

#include <benchmark/benchmark.h>
#include <zstd.h>

#include <asio/co_spawn.hpp>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "../core/tests/proto/wire_builder.h"
#include "hadrim/decode/transport.h"
#include "ratio_reporter.h"
#include "runtime/task.h"

namespace {

using quotarch::proto::ResponseData;
using quotarch::proto::testing::Wire;
namespace decoder_pool = quotarch::grpc::decoder_pool;
namespace transport = quotarch::hadrim::decode::transport;

constexpr std::size_t kChunkBytes = 4u << 20;
constexpr std::size_t kChunks = 16;
constexpr std::size_t kCap = 8u << 20;

// One chunk: a quote-like DataTable just under 4 MiB, zstd level 3 (what the server sends).
ResponseData make_chunk(std::uint64_t seed, std::size_t bytes = kChunkBytes) {
  Wire table;
  const char* headers[] = {"ms_of_day", "bid_size",     "bid_exchange", "bid",
                           "ask_size",  "ask_exchange", "ask",          "date"};
  for (const char* h : headers) table.bytes(1, h);
  std::uint64_t state = seed * 0x9E3779B97F4A7C15ull + 1;
  auto next = [&state] {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    return state >> 33;
  };
  std::int64_t ms = 34'200'000;
  while (table.size() < bytes - 256) {
    Wire row;
    ms += static_cast<std::int64_t>(next() % 50);
    const std::int64_t bid = 15'000 + static_cast<std::int64_t>(next() % 200);
    const std::int64_t cells[] = {ms,
                                  static_cast<std::int64_t>(next() % 500),
                                  1 + static_cast<std::int64_t>(next() % 60),
                                  bid,
                                  static_cast<std::int64_t>(next() % 500),
                                  1 + static_cast<std::int64_t>(next() % 60),
                                  bid + 5,
                                  20240102};
    for (std::int64_t c : cells) row.msg(1, Wire().uint(2, static_cast<std::uint64_t>(c)));
    table.msg(2, row);
  }
  std::vector<std::uint8_t> frame(ZSTD_compressBound(table.size()));
  frame.resize(ZSTD_compress(frame.data(), frame.size(), table.vec().data(), table.size(), 3));
  return ResponseData{std::move(frame), quotarch::proto::CompressionDescription{1, 3},
                      static_cast<std::int32_t>(table.size())};
}

const std::vector<ResponseData>& chunks() {
  static const std::vector<ResponseData> all = [] {
    std::vector<ResponseData> v;
    for (std::size_t i = 0; i < kChunks; ++i) v.push_back(make_chunk(i));
    return v;
  }();
  return all;
}

double payload_bytes() {
  double n = 0;
  for (const auto& c : chunks()) n += c.original_size;
  return n;
}

void report(benchmark::State& state) {
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kChunks));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * payload_bytes()));
}

void BM_SingleThreadDecode(benchmark::State& state) {
  for (auto _ : state) {
    for (const auto& c : chunks()) {
      ResponseData chunk = c;  // the pool path takes each chunk over too
      auto table = transport::decode_data_table_with_max(chunk, kCap);
      benchmark::DoNotOptimize(table);
    }
  }
  report(state);
}
BENCHMARK(BM_SingleThreadDecode)->Unit(benchmark::kMillisecond)->UseRealTime();

decoder_pool::DecoderPool& pool() {
  static auto p = [] {
    const std::size_t cpus = std::max(1u, std::thread::hardware_concurrency());
    return std::move(*decoder_pool::DecoderPool::new_two_stage(
        decoder_pool::default_decoder_thread_count(), 256, cpus, 64 * 8));
  }();
  return p;
}

// `submitters` coroutines share the chunks between them; each submits a chunk, awaits its
// table and goes on, as a response reader does.
asio::awaitable<void> submitter(const decoder_pool::DecoderHandle& h, std::size_t first,
                                std::size_t step) {
  for (std::size_t i = first; i < kChunks; i += step) {
    ResponseData chunk = chunks()[i];
    auto op = h.submit(std::move(chunk), kCap);
    auto rx = co_await std::move(op);
    auto table = co_await rx.value().recv();
    benchmark::DoNotOptimize(table);
  }
}

void BM_PoolDecode(benchmark::State& state) {
  const auto submitters = static_cast<std::size_t>(state.range(0));
  auto& p = pool();
  for (auto _ : state) {
    std::vector<quotarch::runtime::JoinHandle<void>> tasks;
    for (std::size_t s = 0; s < submitters; ++s) {
      const auto& h = p.handles()[s % p.handles().size()];  // channel s's ring
      tasks.push_back(quotarch::runtime::spawn(submitter(h, s, submitters)));
    }
    for (auto& t : tasks) (void)t.join_blocking();
  }
  report(state);
}
BENCHMARK(BM_PoolDecode)
    ->Arg(1)
    ->Arg(2)
    ->Arg(4)
    ->Arg(8)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

using quotarch::bench::RatioReporter;

double process_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// CPU of the whole process over `window` of wall time, as a share of one core.
double idle_cpu_share(std::chrono::milliseconds window) {
  const double before = process_cpu_seconds();
  std::this_thread::sleep_for(window);
  return (process_cpu_seconds() - before) / (static_cast<double>(window.count()) / 1e3);
}

// One chunk of `bytes` decoded `n` times, each time after a pause long enough for the pool's
// threads to park: per chunk, the wall time to its table and the process CPU.
struct PerChunk {
  double wall_us;
  double cpu_us;
};

template <class Decode>
PerChunk paced(std::size_t n, Decode decode) {
  double wall = 0;
  double cpu = 0;
  for (std::size_t i = 0; i < n; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    const double c0 = process_cpu_seconds();
    const auto t0 = std::chrono::steady_clock::now();
    decode();
    wall += std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count();
    cpu += (process_cpu_seconds() - c0) * 1e6;
  }
  return {wall / static_cast<double>(n), cpu / static_cast<double>(n)};
}

void small_chunks_here_and_on_the_pool() {
  auto& p = pool();
  const auto& h = p.handles()[0];
  std::printf("\nsmall chunks one at a time (pool parked in between), here vs on the pool:\n");
  for (std::size_t kib : {1, 4, 16, 64, 256}) {
    const ResponseData chunk = make_chunk(99, kib << 10);
    constexpr std::size_t kRounds = 300;
    const PerChunk here = paced(kRounds, [&] {
      (void)quotarch::runtime::block_on([](ResponseData c) -> asio::awaitable<void> {
        ResponseData mine = std::move(c);
        auto table = transport::decode_response(mine, kCap, nullptr);
        benchmark::DoNotOptimize(table);
        co_return;
      }(chunk));
    });
    const PerChunk pooled = paced(kRounds, [&] {
      (void)quotarch::runtime::block_on([](ResponseData c, const decoder_pool::DecoderHandle& hd)
                                            -> asio::awaitable<void> {
        auto op = hd.submit(std::move(c), kCap);
        auto rx = co_await std::move(op);
        auto table = co_await rx.value().recv();
        benchmark::DoNotOptimize(table);
      }(chunk, h));
    });
    std::printf(
        "  %4zu KiB: here %.1f us wall, %.1f us CPU; pool %.1f us wall, %.1f us CPU; "
        "ratio CPU here/pool %.2f, wall %.2f\n",
        kib, here.wall_us, here.cpu_us, pooled.wall_us, pooled.cpu_us, here.cpu_us / pooled.cpu_us,
        here.wall_us / pooled.wall_us);
  }
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  (void)quotarch::runtime::Runtime::shared();
  const double without_pool = idle_cpu_share(std::chrono::milliseconds(1000));
  (void)chunks();
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  std::printf("\n%zu chunks of %.2f MiB decompressed (%.2f MiB compressed in all)\n", kChunks,
              payload_bytes() / kChunks / (1 << 20), [] {
                double n = 0;
                for (const auto& c : chunks()) n += static_cast<double>(c.compressed_data.size());
                return n / (1 << 20);
              }());
  const std::string base = "BM_SingleThreadDecode/real_time";
  if (reporter.has(base)) {
    const double base_ns = reporter.ns(base);
    std::printf("single thread: %.1f chunks/s, %.0f MB/s\n", kChunks / base_ns * 1e9,
                payload_bytes() / base_ns * 1e3);
    for (int s : {1, 2, 4, 8}) {
      const std::string name = "BM_PoolDecode/" + std::to_string(s) + "/real_time";
      if (!reporter.has(name)) continue;
      const double ns = reporter.ns(name);
      std::printf(
          "ratio pool/single_thread throughput, %d submitter(s): %.2f  (%.1f chunks/s, %.0f "
          "MB/s)\n",
          s, base_ns / ns, kChunks / ns * 1e9, payload_bytes() / ns * 1e3);
    }
  }
  small_chunks_here_and_on_the_pool();
  auto& p = pool();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // let the last replies settle
  const double with_pool = idle_cpu_share(std::chrono::milliseconds(1000));
  std::printf(
      "idle CPU with the pool (%zu stage-1 threads): %.1f%% of one core; without it: %.1f%%; "
      "%.2f%% per stage-1 thread\n",
      p.thread_count(), with_pool * 100, without_pool * 100,
      (with_pool - without_pool) * 100 / static_cast<double>(p.thread_count()));
  return 0;
}
