// Cost of turning a response table into tick records, against a plain loop that copies the same
// cells into the same records with the column positions known in advance and no checks (the data
// movement itself). Two 100k-row tables: option quotes and all-Greeks ticks. The ratio lines
// printed at the end are the parser's time over the plain loop's.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <variant>
#include <vector>

#include "hadrim/decode/cell/decode_generated.h"
#include "proto/response.h"
#include "ratio_reporter.h"
#include "vexa/types/price.h"

namespace {

namespace tick = vexa::types::tick;
namespace decode = quotarch::hadrim::decode::cell::decode_generated;
using quotarch::proto::DataTable;
using quotarch::proto::DataValue;
using quotarch::proto::Price;

constexpr std::size_t kRows = 100'000;

DataValue num(std::int64_t v) {
  return DataValue{quotarch::proto::data_value::DataType(v)};
}
DataValue price(std::int32_t value, std::int32_t type) {
  return DataValue{quotarch::proto::data_value::DataType(Price{value, type})};
}
DataValue text(const char* s) {
  return DataValue{quotarch::proto::data_value::DataType(std::string(s))};
}

// Each header is filled per row by `cell(row)`.
struct Column {
  const char* header;
  DataValue (*cell)(std::size_t row);
};

DataTable make_table(const std::vector<Column>& columns) {
  DataTable t;
  for (const auto& c : columns) t.headers.emplace_back(c.header);
  t.data_table.resize(kRows);
  for (std::size_t r = 0; r < kRows; ++r) {
    auto& cells = t.data_table[r].values;
    cells.reserve(columns.size());
    for (const auto& c : columns) cells.push_back(c.cell(r));
  }
  return t;
}

DataValue time_cell(std::size_t r) {
  return num(34'200'000 + static_cast<std::int64_t>(r) * 7);
}
DataValue small_cell(std::size_t r) {
  return num(static_cast<std::int64_t>(r % 100));
}
DataValue quote_price_cell(std::size_t r) {
  return price(static_cast<std::int32_t>(10'000 + r % 5'000), 8);
}
DataValue greek_cell(std::size_t r) {
  return price(static_cast<std::int32_t>(r % 100'000) - 50'000, 5);
}
DataValue date_cell(std::size_t) {
  return num(20240102);
}
DataValue expiration_cell(std::size_t) {
  return num(20240315);
}
DataValue strike_cell(std::size_t) {
  return price(450'000, 7);
}
DataValue right_cell(std::size_t r) {
  return text(r % 2 ? "C" : "P");
}

// An option quote table as the server sends it.
const DataTable& quote_table() {
  static const DataTable t = make_table({
      {"ms_of_day", time_cell},
      {"bid_size", small_cell},
      {"bid_exchange", small_cell},
      {"bid", quote_price_cell},
      {"bid_condition", small_cell},
      {"ask_size", small_cell},
      {"ask_exchange", small_cell},
      {"ask", quote_price_cell},
      {"ask_condition", small_cell},
      {"date", date_cell},
      {"expiration", expiration_cell},
      {"strike", strike_cell},
      {"right", right_cell},
  });
  return t;
}

const char* const kGreekHeaders[] = {"bid",     "ask",        "implied_volatility",
                                     "delta",   "gamma",      "theta",
                                     "vega",    "rho",        "iv_error",
                                     "vanna",   "charm",      "vomma",
                                     "veta",    "speed",      "zomma",
                                     "color",   "ultima",     "d1",
                                     "d2",      "dual_delta", "dual_gamma",
                                     "epsilon", "lambda",     "vera"};

const DataTable& greeks_table() {
  static const DataTable t = [] {
    std::vector<Column> columns = {{"ms_of_day", time_cell}};
    for (const char* h : kGreekHeaders) columns.push_back({h, greek_cell});
    columns.push_back({"underlying_ms_of_day", time_cell});
    columns.push_back({"underlying_price", quote_price_cell});
    columns.push_back({"date", date_cell});
    columns.push_back({"expiration", expiration_cell});
    columns.push_back({"strike", strike_cell});
    columns.push_back({"right", right_cell});
    return make_table(columns);
  }();
  return t;
}

// ---- the plain loops: fixed positions, no kind checks, the same conversions ----

namespace dv = quotarch::proto::data_value;

std::int32_t i32_at(const std::vector<DataValue>& row, std::size_t c) {
  return static_cast<std::int32_t>(*std::get_if<dv::kNumber>(&*row[c].data_type));
}
double price_at(const std::vector<DataValue>& row, std::size_t c) {
  const Price& p = *std::get_if<dv::kPrice>(&*row[c].data_type);
  const double v = p.value;
  return p.type < 10 ? v / vexa::types::price::POW10_F64[10 - p.type]
                     : v * vexa::types::price::POW10_F64[p.type - 10];
}
std::int32_t right_at(const std::vector<DataValue>& row, std::size_t c) {
  return (*std::get_if<dv::kText>(&*row[c].data_type))[0];
}

std::vector<tick::QuoteTick> copy_quotes(const DataTable& t) {
  std::vector<tick::QuoteTick> out;
  out.reserve(t.data_table.size());
  for (const auto& list : t.data_table) {
    const auto& row = list.values;
    auto& q = out.emplace_back();
    q.ms_of_day = i32_at(row, 0);
    q.bid_size = i32_at(row, 1);
    q.bid_exchange = i32_at(row, 2);
    q.bid = price_at(row, 3);
    q.bid_condition = i32_at(row, 4);
    q.ask_size = i32_at(row, 5);
    q.ask_exchange = i32_at(row, 6);
    q.ask = price_at(row, 7);
    q.ask_condition = i32_at(row, 8);
    q.date = i32_at(row, 9);
    q.expiration = i32_at(row, 10);
    q.strike = price_at(row, 11);
    q.right = right_at(row, 12);
    q.midpoint = (q.bid + q.ask) * 0.5;
  }
  return out;
}

std::vector<tick::GreeksAllTick> copy_greeks(const DataTable& t) {
  std::vector<tick::GreeksAllTick> out;
  out.reserve(t.data_table.size());
  for (const auto& list : t.data_table) {
    const auto& row = list.values;
    auto& g = out.emplace_back();
    g.ms_of_day = i32_at(row, 0);
    double* const greeks[] = {&g.bid,     &g.ask,        &g.implied_volatility,
                              &g.delta,   &g.gamma,      &g.theta,
                              &g.vega,    &g.rho,        &g.iv_error,
                              &g.vanna,   &g.charm,      &g.vomma,
                              &g.veta,    &g.speed,      &g.zomma,
                              &g.color,   &g.ultima,     &g.d1,
                              &g.d2,      &g.dual_delta, &g.dual_gamma,
                              &g.epsilon, &g.lambda,     &g.vera};
    for (std::size_t i = 0; i < std::size(greeks); ++i) *greeks[i] = price_at(row, 1 + i);
    g.underlying_ms_of_day = i32_at(row, 25);
    g.underlying_price = price_at(row, 26);
    g.date = i32_at(row, 27);
    g.expiration = i32_at(row, 28);
    g.strike = price_at(row, 29);
    g.right = right_at(row, 30);
  }
  return out;
}

template <class F>
void rows_per_second(benchmark::State& state, const DataTable& table, F f) {
  for (auto _ : state) {
    auto records = f(table);
    benchmark::DoNotOptimize(records);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kRows));
}

void BM_ParseQuoteTicks(benchmark::State& state) {
  rows_per_second(state, quote_table(),
                  [](const DataTable& t) { return decode::parse_quote_ticks(t); });
}
BENCHMARK(BM_ParseQuoteTicks)->Unit(benchmark::kMillisecond);

void BM_CopyQuoteCells(benchmark::State& state) {
  rows_per_second(state, quote_table(), copy_quotes);
}
BENCHMARK(BM_CopyQuoteCells)->Unit(benchmark::kMillisecond);

void BM_ParseGreeksAllTicks(benchmark::State& state) {
  rows_per_second(state, greeks_table(),
                  [](const DataTable& t) { return decode::parse_greeks_all_ticks(t); });
}
BENCHMARK(BM_ParseGreeksAllTicks)->Unit(benchmark::kMillisecond);

void BM_CopyGreeksAllCells(benchmark::State& state) {
  rows_per_second(state, greeks_table(), copy_greeks);
}
BENCHMARK(BM_CopyGreeksAllCells)->Unit(benchmark::kMillisecond);

void print_ratio(const quotarch::bench::RatioReporter& reporter, const char* label,
                 const std::string& parser, const std::string& copy, std::size_t columns) {
  if (!reporter.has(parser) || !reporter.has(copy)) return;
  const double p = reporter.ns(parser), c = reporter.ns(copy);
  std::printf(
      "ratio %s parser/plain_copy time: %.2f  (parser %.1f M rows/s, %.1f ns/row; plain copy "
      "%.1f M rows/s, %.1f ns/row; %zu rows of %zu cells)\n",
      label, p / c, kRows / p * 1e3, p / kRows, kRows / c * 1e3, c / kRows, kRows, columns);
}

}  // namespace

int main(int argc, char** argv) {
  quotarch::bench::RatioReporter reporter;
  if (!quotarch::bench::run_benchmarks(reporter, argc, argv)) return 1;
  std::printf("\n");
  print_ratio(reporter, "quote", "BM_ParseQuoteTicks", "BM_CopyQuoteCells",
              quote_table().headers.size());
  print_ratio(reporter, "greeks_all", "BM_ParseGreeksAllTicks", "BM_CopyGreeksAllCells",
              greeks_table().headers.size());
  return 0;
}
