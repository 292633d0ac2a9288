// Costs of the vexa hot paths, each printed as a ratio against a baseline measured in the same run:
// FIT row decoding against memcpy of the same bytes, the Greeks against one model evaluation (and
// that evaluation against the closed form with std::erfc), and the Eastern time-of-day conversion
// against the plain UTC day and millisecond split.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "ratio_reporter.h"
#include "vexa/codec/fit.h"
#include "vexa/greeks/greeks.h"
#include "vexa/time/eastern.h"

namespace {

// ---- FIT rows ----

constexpr std::size_t kRows = 65'536;
// The generator ends the last of these fields with a different nibble from the rest, and
// BM_FitDecode sizes its output array by the same constant, so the two stay in step.
constexpr std::size_t kFields = 8;

// Quote-like delta rows: a small time step, sizes, exchanges, price moves (some negative).
std::vector<std::uint8_t> make_fit_rows() {
  std::vector<std::uint8_t> nibbles;
  // A fixed seed gives the same rows in every run, so results can be compared between runs.
  std::uint64_t state = 0x9E3779B97F4A7C15ull;
  auto next = [&state] {
    // Keeps the top 31 bits of the state, because the low bits of such a generator repeat after
    // short periods.
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    return static_cast<std::uint32_t>(state >> 33);
  };
  for (std::size_t row = 0; row < kRows; ++row) {
    for (std::size_t f = 0; f < kFields; ++f) {
      const std::uint32_t r = next();
      // Fields 0, 3 and 6 stay below 1000, fields 1, 4 and 7 below 100, and fields 2 and 5 below
      // 100000.
      std::int64_t v = r % (f % 3 == 0 ? 1000 : f % 3 == 1 ? 100 : 100000);
      // Only fields 5 to 7 can turn negative. The moduli are even, so an odd r gives an odd v and
      // a negated value is never zero.
      if (f >= 5 && (r & 1)) v = -v;
      if (v < 0) nibbles.push_back(0xE);
      const std::string digits = std::to_string(v < 0 ? -v : v);
      for (char c : digits) nibbles.push_back(static_cast<std::uint8_t>(c - '0'));
      // 0xB separates fields and 0xD ends the row, so -57 in the last field becomes the nibbles E,
      // 5, 7, D.
      nibbles.push_back(f + 1 < kFields ? 0xB : 0xD);
    }
    if (nibbles.size() % 2 != 0) nibbles.push_back(0x0);  // a row ends on a byte boundary
  }
  std::vector<std::uint8_t> bytes(nibbles.size() / 2);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // The earlier nibble takes the high half: 0xE followed by 5 packs to 0xE5.
    bytes[i] = static_cast<std::uint8_t>(nibbles[2 * i] << 4 | nibbles[2 * i + 1]);
  }
  return bytes;
}

// Built on the first call and then shared, so both benchmarks and the summary in main work on the
// same bytes, and neither timed loop includes the generation.
const std::vector<std::uint8_t>& fit_rows() {
  static const std::vector<std::uint8_t> rows = make_fit_rows();
  return rows;
}

void BM_FitDecode(benchmark::State& state) {
  const auto& bytes = fit_rows();
  std::int32_t out[kFields];
  for (auto _ : state) {
    // A fresh reader starts at the first byte, so one iteration decodes the whole buffer and the
    // measured time is per buffer, not per row.
    vexa::codec::fit::FitReader reader{bytes};
    std::int64_t sum = 0;
    while (reader.pos < bytes.size()) {
      reader.read_changes(out);
      sum += out[kFields - 1];
    }
    benchmark::DoNotOptimize(sum);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kRows));
}
BENCHMARK(BM_FitDecode);

void BM_Memcpy(benchmark::State& state) {
  const auto& bytes = fit_rows();
  std::vector<std::uint8_t> copy(bytes.size());
  for (auto _ : state) {
    std::memcpy(copy.data(), bytes.data(), bytes.size());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_Memcpy);

// ---- Greeks ----

// The reference option; the volatility is passed through DoNotOptimize so nothing is hoisted.
constexpr double kS = 100, kK = 100, kR = 0.05, kQ = 0.0, kT = 1.0, kPrice = 10.45;

// Black-Scholes value of a call with a continuous yield q. It divides by sigma * sqrt(t), so both
// must be positive. For the reference option at sigma 0.2, d1 is 0.07 / 0.2 = 0.35, d2 is 0.15 and
// the value is about 10.45.
double erfc_call_value(double s, double k, double sigma, double r, double q, double t) {
  const double sig_sqrt_t = sigma * std::sqrt(t);
  const double d1 = (std::log(s / k) + (r - q + sigma * sigma / 2) * t) / sig_sqrt_t;
  const double d2 = d1 - sig_sqrt_t;
  // The normal distribution function written with erfc, which keeps its precision far into the
  // left tail where 1 + erf would cancel.
  auto n = [](double x) { return 0.5 * std::erfc(-x / std::sqrt(2.0)); };
  return s * std::exp(-q * t) * n(d1) - k * std::exp(-r * t) * n(d2);
}

// Runs f(x) once per iteration; x goes through DoNotOptimize so that nothing is hoisted.
template <class F>
void per_call(benchmark::State& state, double x, F f) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(x);
    auto result = f(x);
    benchmark::DoNotOptimize(result);
  }
}

void BM_Value(benchmark::State& state) {
  per_call(state, 0.2,
           [](double sigma) { return vexa::greeks::value(true, kS, kK, sigma, kR, kQ, kT); });
}
BENCHMARK(BM_Value);

void BM_ErfcClosedForm(benchmark::State& state) {
  per_call(state, 0.2, [](double sigma) { return erfc_call_value(kS, kK, sigma, kR, kQ, kT); });
}
BENCHMARK(BM_ErfcClosedForm);

void BM_Bundle(benchmark::State& state) {
  per_call(state, 0.2, [](double sigma) {
    return vexa::greeks::compute_full_bundle_with_iv(true, kS, kK, sigma, kR, kQ, kT);
  });
}
BENCHMARK(BM_Bundle);

// Starts from a price instead of a volatility. 10.45 is the closed form at 0.2 rounded to cents,
// so the solution lies close to the volatility the other benchmarks pass in.
void BM_ImpliedVolatility(benchmark::State& state) {
  per_call(state, kPrice, [](double price) {
    return vexa::greeks::implied_volatility(kS, kK, kR, kQ, kT, price, "C");
  });
}
BENCHMARK(BM_ImpliedVolatility);

void BM_AllGreeks(benchmark::State& state) {
  per_call(state, kPrice,
           [](double price) { return vexa::greeks::all_greeks(kS, kK, kR, kQ, kT, price, "C"); });
}
BENCHMARK(BM_AllGreeks);

// ---- Eastern date and time of day (the decoders convert every timestamp cell) ----

constexpr std::int64_t kInstants = 4096;

// Converts kInstants instants about two hours apart (a year in all), from 2024-01-02.
template <class F>
void per_instant(benchmark::State& state, F f) {
  // 2024-01-02 14:30 UTC, which is 09:30 Eastern standard time.
  std::int64_t base = 1'704'205'800'000;
  for (auto _ : state) {
    benchmark::DoNotOptimize(base);
    std::int64_t sum = 0;
    // A step is 2 h 9 min 37.777 s, so 4096 of them span about 368.7 days. The instants therefore
    // fall on both sides of both daylight saving changes and at varied times of day.
    for (std::int64_t i = 0; i < kInstants; ++i) sum += f(base + i * 7'777'777);
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * kInstants);
}

void BM_EasternDateAndTime(benchmark::State& state) {
  per_instant(state, [](std::int64_t t) -> std::int64_t {
    // Adding the two results makes the loop depend on both conversions, so neither can be dropped.
    return vexa::time::timestamp_to_ms_of_day(t) + vexa::time::timestamp_to_date(t);
  });
}
BENCHMARK(BM_EasternDateAndTime);

void BM_UtcDayAndTime(benchmark::State& state) {
  per_instant(state, [](std::int64_t t) {
    return vexa::time::detail::floor_mod(t, vexa::time::MS_PER_DAY) +
           vexa::time::detail::floor_div(t, vexa::time::MS_PER_DAY);
  });
}
BENCHMARK(BM_UtcDayAndTime);

using quotarch::bench::RatioReporter;

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  // A benchmark filter on the command line can leave some benchmarks out, so a ratio is printed
  // only when both of its sides were measured.
  auto both = [&](const char* a, const char* b) { return reporter.has(a) && reporter.has(b); };
  std::printf("\n");
  if (both("BM_FitDecode", "BM_Memcpy")) {
    // One byte per nanosecond is 1000 MB/s, hence the factor 1e3, which likewise turns rows per
    // nanosecond into millions per second. Both benchmarks handle the same bytes, so the speed
    // ratio is the inverse time ratio: 100 ns against 2000 ns prints 0.05.
    const double bytes = static_cast<double>(fit_rows().size());
    const double fit_ns = reporter.ns("BM_FitDecode");
    const double copy_ns = reporter.ns("BM_Memcpy");
    std::printf(
        "ratio fit_decode/memcpy bytes per second: %.4f  (FIT %.0f MB/s, %.1f M rows/s, %.1f "
        "ns/row; memcpy %.0f MB/s; %zu rows of %zu fields, %.1f bytes/row)\n",
        copy_ns / fit_ns, bytes / fit_ns * 1e3, kRows / fit_ns * 1e3, fit_ns / kRows,
        bytes / copy_ns * 1e3, kRows, kFields, bytes / kRows);
  }
  if (both("BM_Value", "BM_ErfcClosedForm")) {
    std::printf("ratio value/erfc_closed_form time: %.2f  (value %.1f ns, erfc form %.1f ns)\n",
                reporter.ns("BM_Value") / reporter.ns("BM_ErfcClosedForm"), reporter.ns("BM_Value"),
                reporter.ns("BM_ErfcClosedForm"));
  }
  const struct {
    const char* bench;
    const char* label;
  } greeks[] = {{"BM_Bundle", "compute_full_bundle_with_iv"},
                {"BM_ImpliedVolatility", "implied_volatility"},
                {"BM_AllGreeks", "all_greeks"}};
  for (const auto& g : greeks) {
    if (!both(g.bench, "BM_Value")) continue;
    const double ratio = reporter.ns(g.bench) / reporter.ns("BM_Value");
    std::printf("ratio %s/value time: %.1f  (%s %.1f ns, the cost of %.1f value evaluations)\n",
                g.label, ratio, g.label, reporter.ns(g.bench), ratio);
  }
  // Each measured time covers 4096 instants. The ratio cancels that count, while the per-instant
  // figures have to divide by it.
  if (both("BM_EasternDateAndTime", "BM_UtcDayAndTime")) {
    std::printf(
        "ratio eastern_date_and_ms_of_day/utc_day_and_ms time: %.1f  (eastern %.2f ns, utc %.2f ns "
        "per instant)\n",
        reporter.ns("BM_EasternDateAndTime") / reporter.ns("BM_UtcDayAndTime"),
        reporter.ns("BM_EasternDateAndTime") / kInstants,
        reporter.ns("BM_UtcDayAndTime") / kInstants);
  }
  return 0;
}
