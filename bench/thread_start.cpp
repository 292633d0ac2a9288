// A pool's threads started together (one wait for them all to be scheduled) against the same
// threads started one after another (a wait for each), in the same run, alternated. Each start
// returns once its threads have their runtime data; the threads end at once and are joined
// outside the timing. Beside busy loops the waits to be scheduled dominate, and the ratio shows.
//
//   bench_thread_start [ROUNDS] [THREADS]   (defaults 200 and 45, the runtime's pool on 15 cores)

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "common/fork_gate.h"

namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

double one_by_one(std::size_t n) {
  std::vector<std::thread> threads;
  threads.reserve(n);
  const auto t0 = Clock::now();
  for (std::size_t i = 0; i < n; ++i) threads.push_back(quotarch::common::start_thread([] {}));
  const double ms = ms_since(t0);
  for (auto& t : threads) t.join();
  return ms;
}

double together(std::size_t n) {
  const auto t0 = Clock::now();
  auto started = quotarch::common::start_threads(n, [](std::size_t) { return [] {}; });
  const double ms = ms_since(t0);
  if (started.error) std::abort();
  for (auto& t : started.threads) t.join();
  return ms;
}

double p50(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 200;
  const std::size_t threads = argc > 2 ? static_cast<std::size_t>(std::atoi(argv[2])) : 45;
  std::vector<double> a, b;
  for (int r = 0; r < rounds; ++r) {
    a.push_back(one_by_one(threads));
    b.push_back(together(threads));
  }
  std::printf("%zu threads started, %d rounds: one by one p50 = %.3f ms, together p50 = %.3f ms; "
              "ratio together / one by one %.2f\n",
              threads, rounds, p50(a), p50(b), p50(b) / p50(a));
  return 0;
}
