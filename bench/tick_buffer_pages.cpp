// The pages behind an answer's records: 400 MB of QuoteTick records written into a TickBuffer
// (huge pages from a few MiB on) beside the same records written into a block of 4 KiB pages
// grown the same way (the TickBuffer before huge pages), in the same run. Records are added as a
// decode adds them, one chunk's worth (10,000 rows) at a time, each written in full. The first
// round is shown apart: in a fresh process the kernel may first have to compact memory to find
// huge pages. Time is CPU time of this thread (user + system); faults are minor page faults.
//
//   bench_tick_buffer_pages [--mb=N] [--rounds=R]

#include <sys/mman.h>
#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "hadrim/tick_buffer.h"
#include "vexa/types/tick.h"

namespace {

using Tick = vexa::types::tick::QuoteTick;
constexpr std::size_t kChunkRows = 10'000;

struct Cost {
  double cpu = 0;
  long faults = 0;
};

double thread_cpu() {
  timespec t{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

long minor_faults() {
  rusage u{};
  ::getrusage(RUSAGE_THREAD, &u);
  return u.ru_minflt;
}

void fill(Tick* at, std::size_t n, std::size_t first) {
  for (std::size_t i = 0; i < n; ++i) {
    Tick& t = at[i];
    t.ms_of_day = static_cast<std::int32_t>(first + i);
    t.bid = 1.5;
    t.ask = 1.75;
    t.midpoint = 1.625;
  }
}

// The TickBuffer as it is.
Cost tick_buffer(std::size_t rows) {
  const double c0 = thread_cpu();
  const long f0 = minor_faults();
  {
    quotarch::hadrim::TickBuffer<Tick> b;
    for (std::size_t done = 0; done < rows; done += kChunkRows) {
      const std::size_t n = std::min(kChunkRows, rows - done);
      b.extend(n);
      fill(b.data() + done, n, done);
    }
    b.shrink_to_fit();
    if (b.size() != rows || b[rows - 1].ms_of_day != static_cast<std::int32_t>(rows - 1)) {
      std::fprintf(stderr, "records lost\n");
      std::exit(1);
    }
  }
  return Cost{thread_cpu() - c0, minor_faults() - f0};
}

// 4 KiB pages grown by half their size with mremap, as the TickBuffer did before.
Cost small_pages(std::size_t rows) {
  const double c0 = thread_cpu();
  const long f0 = minor_faults();
  const std::size_t page = 4096;
  std::size_t mapped = 0, size = 0;
  void* data = nullptr;
  for (std::size_t done = 0; done < rows; done += kChunkRows) {
    const std::size_t n = std::min(kChunkRows, rows - done);
    const std::size_t need = (size + n) * sizeof(Tick);
    if (need > mapped) {
      const std::size_t bytes = (std::max(need, mapped + mapped / 2) + page - 1) / page * page;
      data = data == nullptr
                 ? ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0)
                 : ::mremap(data, mapped, bytes, MREMAP_MAYMOVE);
      if (data == MAP_FAILED) {
        std::fprintf(stderr, "no memory\n");
        std::exit(1);
      }
      mapped = bytes;
    }
    fill(static_cast<Tick*>(data) + size, n, done);
    size += n;
  }
  ::munmap(data, mapped);
  return Cost{thread_cpu() - c0, minor_faults() - f0};
}

void line(const char* what, const Cost& c, double mb) {
  std::printf("  %-40s %7.1f ms CPU  %7.0f MB/s  %8ld faults\n", what, c.cpu * 1e3, mb / c.cpu,
              c.faults);
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t mb = 400, rounds = 3;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (a.starts_with("--mb=")) {
      mb = std::stoull(std::string(a.substr(5)));
    } else if (a.starts_with("--rounds=")) {
      rounds = std::max<std::size_t>(1, std::stoull(std::string(a.substr(9))));
    } else {
      std::fprintf(stderr, "unknown argument %s\n", argv[i]);
      return 1;
    }
  }
  const std::size_t rows = mb * 1'000'000 / sizeof(Tick);
  const double total = static_cast<double>(rows * sizeof(Tick)) / 1e6;
  std::printf("%zu records of %zu bytes (%.0f MB), %zu rows a chunk\n", rows, sizeof(Tick), total,
              kChunkRows);
  const Cost first = tick_buffer(rows);
  const Cost first_small = small_pages(rows);
  line("first round, TickBuffer", first, total);
  line("first round, 4 KiB pages", first_small, total);
  Cost best{1e9, 0}, best_small{1e9, 0};
  for (std::size_t r = 1; r < rounds; ++r) {
    const Cost a = tick_buffer(rows);
    const Cost b = small_pages(rows);
    if (a.cpu < best.cpu) best = a;
    if (b.cpu < best_small.cpu) best_small = b;
  }
  if (rounds > 1) {
    line("best later round, TickBuffer", best, total);
    line("best later round, 4 KiB pages", best_small, total);
    std::printf("  ratio TickBuffer / 4 KiB pages CPU time: first %.2f, best %.2f\n",
                first.cpu / first_small.cpu, best.cpu / best_small.cpu);
  } else {
    std::printf("  ratio TickBuffer / 4 KiB pages CPU time: first %.2f\n", first.cpu / first_small.cpu);
  }
  return 0;
}
