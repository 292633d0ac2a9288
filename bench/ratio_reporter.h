#pragma once

// A console reporter that also keeps every benchmark's time per iteration, so that a bench's
// main can print ratios against a baseline measured in the same run.

#include <benchmark/benchmark.h>

#include <map>
#include <string>
#include <vector>

namespace quotarch::bench {

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& run : runs) {
      if (run.error_occurred) ++failed_;
      if (run.error_occurred || run.run_type != Run::RT_Iteration) continue;
      ns_[run.benchmark_name()] =
          run.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(run.time_unit) * 1e9;
      cpu_ns_[run.benchmark_name()] =
          run.GetAdjustedCPUTime() / benchmark::GetTimeUnitMultiplier(run.time_unit) * 1e9;
      for (const auto& [name, c] : run.counters) counters_[run.benchmark_name()][name] = c.value;
    }
  }
  bool has(const std::string& name) const { return ns_.count(name) != 0; }
  // Runs that ended with an error (skipped): they have no figure.
  int failed() const { return failed_; }
  // Nanoseconds per iteration of the named benchmark.
  double ns(const std::string& name) const { return ns_.at(name); }
  // The same in CPU time of the process: on a busy machine, without the time it waited to run.
  double cpu_ns(const std::string& name) const { return cpu_ns_.at(name); }
  // The named user counter of the named benchmark, as reported (0 when it has none).
  double counter(const std::string& name, const std::string& counter) const {
    auto it = counters_.find(name);
    if (it == counters_.end()) return 0;
    auto c = it->second.find(counter);
    return c == it->second.end() ? 0 : c->second;
  }

 private:
  std::map<std::string, double> ns_;
  std::map<std::string, double> cpu_ns_;
  std::map<std::string, std::map<std::string, double>> counters_;
  int failed_ = 0;
};

// Runs the benchmarks the command line selects through `reporter`; false on an unknown flag.
inline bool run_benchmarks(RatioReporter& reporter, int& argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return false;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return true;
}

}  // namespace quotarch::bench
