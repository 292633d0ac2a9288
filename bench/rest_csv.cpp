// The REST fallback's CSV road: 1M-row quote and first-order Greeks bodies parsed and decoded into
// tick records, beside pandas.read_csv and pyarrow.csv.read_csv reading the same bytes into a
// frame or a table (timed by the test Python in a child process of this run). The ratio lines at
// the end are rows per second of ours over theirs: above 1 means ours is faster.
//
// End to end, through the Python method and the REST stand-in against urllib plus pandas:
// bench/rest_csv.py.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "ratio_reporter.h"
#include "rest/client.h"
#include "rest/csv.h"

namespace {

namespace rc = quotarch::rest::client;
constexpr std::size_t kRows = 1'000'000;

// A body in the terminal's layout: integers for the counts and times, short decimals for the
// prices and Greeks, the contract columns at the end.
std::string make_body(const std::vector<std::string>& columns) {
  std::string out;
  for (const auto& c : columns) out += c + ",";
  out += "symbol,expiration,strike,right\n";
  out.reserve(kRows * (columns.size() * 8 + 24));
  char cell[32];
  for (std::size_t r = 0; r < kRows; ++r) {
    for (const auto& c : columns) {
      int n;
      if (c.ends_with("ms_of_day")) {
        n = std::snprintf(cell, sizeof cell, "%zu,", 34'200'000 + r);
      } else if (c == "date") {
        n = std::snprintf(cell, sizeof cell, "20240102,");
      } else if (c.ends_with("size") || c.ends_with("exchange") || c.ends_with("condition")) {
        n = std::snprintf(cell, sizeof cell, "%zu,", r % 97);
      } else {
        n = std::snprintf(cell, sizeof cell, "%.4f,", static_cast<double>(r % 4096) / 16.0 + 0.0625);
      }
      out.append(cell, static_cast<std::size_t>(n));
    }
    out += "SPY,20240119,480.0,C\n";
  }
  return out;
}

const std::string& quote_body() {
  static const std::string body = make_body({"ms_of_day", "bid_size", "bid_exchange", "bid",
                                             "bid_condition", "ask_size", "ask_exchange", "ask",
                                             "ask_condition", "date"});
  return body;
}

const std::string& first_order_body() {
  static const std::string body = make_body(
      {"ms_of_day", "bid", "ask", "delta", "theta", "vega", "rho", "epsilon", "lambda",
       "implied_volatility", "iv_error", "underlying_ms_of_day", "underlying_price", "date"});
  return body;
}

template <class Decode>
void run_decode(benchmark::State& state, const std::string& body, Decode decode) {
  for (auto _ : state) {
    auto records = decode(body);
    if (!records || records->size() != kRows) {
      state.SkipWithError("decode failed");
      return;
    }
    benchmark::DoNotOptimize(records->data());
  }
  state.counters["rows/s"] = benchmark::Counter(static_cast<double>(kRows) * state.iterations(),
                                                benchmark::Counter::kIsRate);
}

void BM_QuoteCsv(benchmark::State& s) { run_decode(s, quote_body(), rc::decode_quote_csv); }
void BM_FirstOrderCsv(benchmark::State& s) {
  run_decode(s, first_order_body(), rc::decode_greeks_first_order_csv);
}
void BM_QuoteTableOnly(benchmark::State& state) {
  const std::string& body = quote_body();
  for (auto _ : state) {
    auto t = quotarch::rest::csv::Table::parse(body);
    benchmark::DoNotOptimize(t->row_count());
  }
}
BENCHMARK(BM_QuoteTableOnly)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_QuoteCsv)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FirstOrderCsv)->Unit(benchmark::kMillisecond)->UseRealTime();

// Best of three seconds of pandas.read_csv and of pyarrow.csv.read_csv over the file's bytes.
constexpr const char* kBaseline = R"(
import io, sys, time
import pandas, pyarrow.csv
data = open(sys.argv[1], "rb").read()
def best(f):
    out = []
    for _ in range(3):
        t = time.perf_counter(); f(); out.append(time.perf_counter() - t)
    return min(out)
print(best(lambda: pandas.read_csv(io.BytesIO(data))),
      best(lambda: pyarrow.csv.read_csv(io.BytesIO(data))))
)";

bool baseline(const std::string& body, const std::string& name, double& pandas, double& arrow) {
  const auto dir = std::filesystem::temp_directory_path();
  const auto csv = dir / ("quotarch_bench_" + name + ".csv");
  const auto py = dir / "quotarch_bench_rest_csv.py";
  std::ofstream(csv, std::ios::binary) << body;
  std::ofstream(py) << kBaseline;
  const std::string cmd = std::string(QUOTARCH_TEST_PYTHON) + " " + py.string() + " " + csv.string();
  FILE* p = ::popen(cmd.c_str(), "r");
  bool ok = p && std::fscanf(p, "%lf %lf", &pandas, &arrow) == 2;
  if (p) ok = ::pclose(p) == 0 && ok;
  std::filesystem::remove(csv);
  std::filesystem::remove(py);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  quotarch::bench::RatioReporter reporter;
  if (!quotarch::bench::run_benchmarks(reporter, argc, argv)) return 1;
  struct Row {
    const char* bench;
    const char* name;
    const std::string& body;
  };
  const Row rows[] = {{"BM_QuoteCsv", "quote", quote_body()},
                      {"BM_FirstOrderCsv", "first_order", first_order_body()}};
  std::printf("\nrows/s of the parse and decode over the baseline's (same bytes, %zu rows)\n", kRows);
  for (const auto& r : rows) {
    const std::string name = std::string(r.bench) + "/real_time";
    if (!reporter.has(name)) continue;
    const double ours = reporter.ns(name) / 1e9;
    double pandas = 0, arrow = 0;
    if (!baseline(r.body, r.name, pandas, arrow)) {
      std::printf("  %-12s no baseline (pandas and pyarrow needed in %s)\n", r.name,
                  QUOTARCH_TEST_PYTHON);
      continue;
    }
    std::printf("  %-12s %6.1f MB  vs pandas.read_csv %5.2fx  vs pyarrow.csv.read_csv %5.2fx\n",
                r.name, static_cast<double>(r.body.size()) / 1e6, pandas / ours, arrow / ours);
  }
  return 0;
}
