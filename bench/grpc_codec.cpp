// Cutting gRPC frames out of a response body delivered in 16 KiB DATA chunks (the default
// HTTP/2 frame size), beside the bare cost of copying every byte once into a reused buffer of
// a frame's size.
// Small frames mostly lie inside one chunk and are handed out as views; large ones span chunks
// and are gathered into one buffer each.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "grpc/codec.h"
#include "ratio_reporter.h"

namespace {

using quotarch::grpc::Bytes;
using quotarch::grpc::codec::FrameAccumulator;

constexpr std::size_t kChunk = 16 * 1024;
constexpr std::size_t kBody = 64 * 1024 * 1024;

// A body of frames of `frame_len` bytes each, cut into chunks that share one buffer.
std::vector<Bytes> body_chunks(std::size_t frame_len) {
  std::vector<std::uint8_t> raw;
  raw.reserve(kBody + frame_len);
  while (raw.size() < kBody) {
    const auto n = static_cast<std::uint32_t>(frame_len - 5);
    raw.push_back(0);
    for (int shift = 24; shift >= 0; shift -= 8)
      raw.push_back(static_cast<std::uint8_t>(n >> shift));
    raw.resize(raw.size() + n, 0x5a);
  }
  Bytes all = Bytes::copy_of(raw);
  std::vector<Bytes> chunks;
  while (!all.empty()) chunks.push_back(all.split_to(std::min(kChunk, all.size())));
  return chunks;
}

const std::vector<Bytes>& chunks_for(std::size_t frame_len) {
  static std::vector<Bytes> small = body_chunks(1024);
  static std::vector<Bytes> large = body_chunks(256 * 1024);
  return frame_len == 1024 ? small : large;
}

void BM_CopyOnce(benchmark::State& state) {
  const auto& chunks = chunks_for(static_cast<std::size_t>(state.range(0)));
  // One buffer of a frame's size, reused: every byte copied once, in cache, nothing allocated.
  const auto frame_len = static_cast<std::size_t>(state.range(0));
  std::vector<std::uint8_t> frame(frame_len);
  for (auto _ : state) {
    std::size_t at = 0;
    for (const auto& c : chunks) {
      for (std::size_t done = 0; done < c.size();) {
        const std::size_t n = std::min(c.size() - done, frame_len - at);
        std::memcpy(frame.data() + at, c.data() + done, n);
        done += n;
        at = (at + n) % frame_len;
      }
      benchmark::DoNotOptimize(frame.data());
      benchmark::ClobberMemory();
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBody));
}
BENCHMARK(BM_CopyOnce)->Arg(1024)->Arg(256 * 1024)->Unit(benchmark::kMillisecond);

void BM_CutFrames(benchmark::State& state) {
  const auto& chunks = chunks_for(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    FrameAccumulator acc(4 << 20);
    std::size_t frames = 0;
    for (const auto& c : chunks) {
      acc.push(c);
      while (true) {
        auto f = acc.next_frame();
        if (!f || !f->has_value()) break;
        benchmark::DoNotOptimize((*f)->data());
        ++frames;
      }
    }
    benchmark::DoNotOptimize(frames);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBody));
}
BENCHMARK(BM_CutFrames)->Arg(1024)->Arg(256 * 1024)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  quotarch::bench::RatioReporter reporter;
  if (!quotarch::bench::run_benchmarks(reporter, argc, argv)) return 1;
  std::printf("\n");
  for (const char* arg : {"1024", "262144"}) {
    const std::string base = std::string("BM_CopyOnce/") + arg;
    const std::string cut = std::string("BM_CutFrames/") + arg;
    if (!reporter.has(base) || !reporter.has(cut)) continue;
    std::printf("frames of %s bytes in 16 KiB chunks: cutting %.0f MB/s, copying once %.0f MB/s, "
                "ratio cut/copy time %.2f\n",
                arg, kBody / reporter.ns(cut) * 1e3, kBody / reporter.ns(base) * 1e3,
                reporter.ns(cut) / reporter.ns(base));
  }
  return 0;
}
