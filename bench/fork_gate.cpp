// How long a fork waits at the fork gate while threads open sections in a loop, against a fork
// with no section opened (the same run). A pending fork holds new sections off, so it waits
// only for those open when it came: about one section, whatever the number of threads.
//
//   bench_fork_gate [FORKS] [SECTION_US]   (defaults 200 and 50)

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "common/fork_gate.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Figures {
  double p50_ms, p99_ms, max_ms;
};

// Forks `forks` children (each ends at once) while `openers` threads open sections of
// `section` each, one after another.
Figures measure(int openers, int forks, std::chrono::microseconds section) {
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int i = 0; i < openers; ++i) {
    threads.emplace_back([&] {
      while (!stop.load(std::memory_order_relaxed)) {
        const quotarch::common::ForkQuiet quiet;
        const auto until = Clock::now() + section;
        while (Clock::now() < until) {
        }
      }
    });
  }
  std::vector<double> ms;
  for (int i = 0; i < forks; ++i) {
    const auto began = Clock::now();
    const pid_t child = fork();
    if (child == 0) std::_Exit(0);
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - began).count());
    if (child > 0) waitpid(child, nullptr, 0);
  }
  stop = true;
  for (auto& t : threads) t.join();
  std::sort(ms.begin(), ms.end());
  const auto at = [&](double q) { return ms[std::min(ms.size() - 1, static_cast<std::size_t>(q * ms.size()))]; };
  return {at(0.5), at(0.99), ms.back()};
}

}  // namespace

int main(int argc, char** argv) {
  const int forks = argc > 1 ? std::atoi(argv[1]) : 200;
  const std::chrono::microseconds section(argc > 2 ? std::atoi(argv[2]) : 50);
  const Figures base = measure(0, forks, section);
  std::printf("%d forks a row, sections of %lld us\n", forks, static_cast<long long>(section.count()));
  std::printf("%-12s %9s %9s %9s %14s\n", "openers", "p50 ms", "p99 ms", "max ms", "p99 / no one");
  std::printf("%-12d %9.3f %9.3f %9.3f %14.2f\n", 0, base.p50_ms, base.p99_ms, base.max_ms, 1.0);
  for (const int openers : {2, 4, 8}) {
    const Figures f = measure(openers, forks, section);
    std::printf("%-12d %9.3f %9.3f %9.3f %14.2f\n", openers, f.p50_ms, f.p99_ms, f.max_ms,
                f.p99_ms / base.p99_ms);
  }
  return 0;
}
