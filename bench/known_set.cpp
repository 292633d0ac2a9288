// What the known set of secrets costs the threads that change it, and its memory.
//
// Adders: 1,000 accounts kept, then four threads each make 5,000 more (a Credentials with a
// 30-byte password, ASCII, Latin-1, Cyrillic and CJK in turn, and an e-mail) and drop them: the
// time until all four are done, each make's slowest (of its thread's CPU: at most 5 ms, a change
// builds no large automaton), and the adders' CPU against one build of each account's forms alone.
// The time is compared with an earlier build's beside it (tools/ab-bench.sh).
//
// Memory: 4,000 accounts, each a 30-byte Cyrillic or CJK password and an e-mail, made and dropped
// 10 rounds: each round's peak RSS above the process's before the first, against the memory of
// one automaton of the same accounts' forms (target: at most 1.5x, in every round). Beside it the
// process's own peak RSS (VmHWM) through the rounds, whole and with no trim, as a program that
// reads its peak sees it, against the same automaton. The rounds run before the automaton is
// built, so that its build's own peak is no part of the process's.

#include <benchmark/benchmark.h>

#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "accounts.h"
#include "auth/galdor/secret_forms.h"
#include "ratio_reporter.h"

namespace {

using quotarch::auth::creds::Credentials;
using quotarch::bench::thread_cpu_ms;

constexpr std::size_t kAdders = 4, kPerAdder = 5000;

struct AdderTimes {
  double seconds = 0, cpu_ms = 0, slowest_make_ms = 0, one_build_ms = 0;
};
AdderTimes& adder_times() {
  static AdderTimes t;
  return t;
}

void BM_Adders(benchmark::State& state) {
  for (auto _ : state) {
    std::vector<Credentials> kept;
    for (std::size_t i = 0; i < 1000; ++i) kept.push_back(quotarch::bench::account(500000 + i));
    std::vector<double> cpu(kAdders), slowest(kAdders);
    const auto t0 = std::chrono::steady_clock::now();
    std::vector<std::thread> adders;
    for (std::size_t a = 0; a < kAdders; ++a) {
      adders.emplace_back([&, a] {
        const double c0 = thread_cpu_ms();
        std::vector<Credentials> made;
        made.reserve(kPerAdder);
        for (std::size_t i = 0; i < kPerAdder; ++i) {
          const double m0 = thread_cpu_ms();
          made.push_back(quotarch::bench::account(600000 + a * kPerAdder + i));
          slowest[a] = std::max(slowest[a], thread_cpu_ms() - m0);
        }
        made.clear();
        cpu[a] = thread_cpu_ms() - c0;
      });
    }
    for (std::thread& t : adders) t.join();
    AdderTimes& t = adder_times();
    t.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    t.cpu_ms = 0;
    for (const double c : cpu) t.cpu_ms += c;
    t.slowest_make_ms = *std::max_element(slowest.begin(), slowest.end());
  }
  // The forms of each of the same accounts built alone, once.
  const double c0 = thread_cpu_ms();
  for (std::size_t a = 0; a < kAdders; ++a) {
    for (std::size_t i = 0; i < kPerAdder; ++i) {
      const std::size_t n = 600000 + a * kPerAdder + i;
      const auto texts = quotarch::bench::account_texts(n, quotarch::bench::kPasswordWords[n % 4]);
      const quotarch::auth::galdor::SecretForms forms({{texts.password}, {texts.email}});
      benchmark::DoNotOptimize(forms);
    }
  }
  adder_times().one_build_ms = thread_cpu_ms() - c0;
}

// The process's resident and peak resident memory, in bytes.
double status_bytes(const char* field) {
  std::ifstream in("/proc/self/status");
  const std::string key = std::string(field) + ":";
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(key, 0) == 0) return std::stod(line.substr(key.size())) * 1024;
  }
  return 0;
}
// Starts the peak over from the resident memory now.
bool reset_peak() {
  std::ofstream out("/proc/self/clear_refs");
  out << "5";
  out.flush();
  return out.good();
}

struct MemoryFigures {
  double automaton = 0, automaton_build_peak = 0;
  std::vector<double> peaks;
  double process_peak = 0;  // VmHWM through the rounds, whole
  bool resettable = true;
};
MemoryFigures& memory() {
  static MemoryFigures m;
  return m;
}

constexpr std::size_t kHeavy = 4000, kMemoryRounds = 10;

void BM_HeavyAccountsMemory(benchmark::State& state) {
  MemoryFigures& m = memory();
  for (auto _ : state) {
    malloc_trim(0);
    const double base = status_bytes("VmRSS");
    m.process_peak = status_bytes("VmHWM");
    for (std::size_t r = 0; r < kMemoryRounds; ++r) {
      m.resettable = reset_peak() && m.resettable;
      {
        std::vector<Credentials> made;
        made.reserve(kHeavy);
        for (std::size_t i = 0; i < kHeavy; ++i) made.push_back(quotarch::bench::heavy_account(i));
      }
      const double hwm = status_bytes("VmHWM");
      m.process_peak = std::max(m.process_peak, hwm);
      m.peaks.push_back(std::max(hwm, status_bytes("VmRSS")) - base);
    }
    // The worker lets go of the last round's layers within a moment of the drop.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    std::vector<quotarch::bench::AccountTexts> texts;
    quotarch::auth::galdor::Secrets set;
    for (std::size_t i = 0; i < kHeavy; ++i) {
      texts.push_back(quotarch::bench::account_texts(i, quotarch::bench::heavy_word(i)));
    }
    for (const auto& t : texts) {
      set.hidden.push_back(t.password);
      set.emails.push_back(t.email);
    }
    malloc_trim(0);
    const double before = status_bytes("VmRSS");
    m.resettable = reset_peak() && m.resettable;
    const quotarch::auth::galdor::SecretForms one(set);
    m.automaton_build_peak = status_bytes("VmHWM") - before;
    malloc_trim(0);  // what the build let go of is no part of the automaton
    m.automaton = status_bytes("VmRSS") - before;
    benchmark::DoNotOptimize(one);
  }
}
BENCHMARK(BM_HeavyAccountsMemory)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
// After the memory, which it would leave the worker busy with.
BENCHMARK(BM_Adders)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  quotarch::bench::RatioReporter reporter;
  if (!quotarch::bench::run_benchmarks(reporter, argc, argv)) return 1;
  if (adder_times().seconds != 0) {
    const AdderTimes& t = adder_times();
    const bool ok = t.slowest_make_ms <= 5;
    std::printf("\nFour adders making and dropping %zu accounts each, 1,000 kept (target: the time"
                " level with an earlier build's beside it; each make within 5 ms):\n"
                "  %.2f s; adders' CPU %.0f ms (%.1fx one build of each account's forms alone);"
                " slowest make %.3f ms  %s\n",
                kPerAdder, t.seconds, t.cpu_ms, t.cpu_ms / t.one_build_ms, t.slowest_make_ms,
                ok ? "within target" : "OUTSIDE target");
  }
  if (!memory().peaks.empty()) {
    const MemoryFigures& m = memory();
    const double worst = m.peaks.empty() ? 0 : *std::max_element(m.peaks.begin(), m.peaks.end());
    const double best = m.peaks.empty() ? 0 : *std::min_element(m.peaks.begin(), m.peaks.end());
    const bool ok = m.resettable && worst <= 1.5 * m.automaton;
    const bool process_ok = m.process_peak <= 1.5 * m.automaton;
    std::printf("\n%zu accounts of Cyrillic and CJK passwords made and dropped, %zu rounds (target:"
                " each round's peak RSS within 1.5x one automaton of them):\n"
                "  one automaton %.1f MB (its build peaks at %.2fx it)\n"
                "  peak per round %.1f-%.1f MB: %.2fx-%.2fx  %s\n"
                "  the process's peak RSS through the rounds, whole, no trim: %.1f MB: %.2fx  %s\n",
                kHeavy, kMemoryRounds, m.automaton / 1e6, m.automaton_build_peak / m.automaton,
                best / 1e6, worst / 1e6, best / m.automaton, worst / m.automaton,
                !m.resettable ? "(the peak could not be reset: no figure)"
                : ok          ? "within target"
                              : "OUTSIDE target",
                m.process_peak / 1e6, m.process_peak / m.automaton,
                process_ok ? "within 1.5x" : "OUTSIDE 1.5x");
  }
  return reporter.failed() == 0 ? 0 : 1;
}
