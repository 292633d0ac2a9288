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
      if (run.error_occurred || run.run_type != Run::RT_Iteration) continue;
      ns_[run.benchmark_name()] =
          run.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(run.time_unit) * 1e9;
    }
  }
  bool has(const std::string& name) const { return ns_.count(name) != 0; }
  // Nanoseconds per iteration of the named benchmark.
  double ns(const std::string& name) const { return ns_.at(name); }

 private:
  std::map<std::string, double> ns_;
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
