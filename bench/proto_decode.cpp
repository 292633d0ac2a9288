// Decoding one 4 MiB DataTable of quotes: our in-place decoder against the parser that protoc
// generates for libprotobuf from the same .proto, parsing the same bytes. Printed as MB/s and
// rows/s for each, and as ratios (ours / theirs).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <google/protobuf/arena.h>
#include <string>

#include "beta_endpoints.pb.h"
#include "proto/response.h"
#include "ratio_reporter.h"

namespace {

constexpr std::size_t kTargetBytes = 4u << 20;

struct Fixture {
  std::string bytes;
  std::size_t rows = 0;
};

// Quote rows as the service sends them: time of day, sizes, exchanges and conditions as numbers,
// bid and ask as prices, the date as a number, and an option contract.
const Fixture& quotes() {
  static const Fixture f = [] {
    BetaEndpoints::DataTable t;
    for (const char* h : {"ms_of_day", "bid_size", "bid_exchange", "bid", "bid_condition", "ask_size",
                          "ask_exchange", "ask", "ask_condition", "date", "expiration", "strike",
                          "right"}) {
      t.add_headers(h);
    }
    Fixture out;
    while (out.rows % 1024 != 0 || t.ByteSizeLong() < kTargetBytes) {
      const auto i = static_cast<std::int64_t>(out.rows++);
      auto* row = t.add_data_table();
      auto num = [&](std::int64_t v) { row->add_values()->set_number(v); };
      auto price = [&](std::int32_t v, std::int32_t type) {
        auto* p = row->add_values()->mutable_price();
        p->set_value(v);
        p->set_type(type);
      };
      num(34200000 + i * 37);
      num(10 + i % 90);
      num(1 + i % 20);
      price(static_cast<std::int32_t>(4500 + i % 300), 8);
      num(i % 4);
      num(12 + i % 70);
      num(1 + (i + 3) % 20);
      price(static_cast<std::int32_t>(4510 + i % 300), 8);
      num(0);
      num(20240102);
      num(20250117);
      price(475000, 7);
      row->add_values()->set_text(i % 2 ? "C" : "P");
    }
    out.bytes = t.SerializeAsString();
    return out;
  }();
  return f;
}

void report(benchmark::State& state, const Fixture& f) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.bytes.size()));
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * f.rows));
}

void BM_Quotarch(benchmark::State& state) {
  const auto& f = quotes();
  for (auto _ : state) {
    auto t = quotarch::proto::decode_data_table(f.bytes);
    if (!t || t->data_table.size() != f.rows) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(t);
  }
  report(state, f);
}
BENCHMARK(BM_Quotarch)->Unit(benchmark::kMillisecond);

// A fresh message per chunk, as a decoder that hands each table on must do.
void BM_Libprotobuf(benchmark::State& state) {
  const auto& f = quotes();
  for (auto _ : state) {
    BetaEndpoints::DataTable t;
    if (!t.ParseFromString(f.bytes)) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(t);
  }
  report(state, f);
}
BENCHMARK(BM_Libprotobuf)->Unit(benchmark::kMillisecond);

// libprotobuf at its fastest: every message of the table on one arena, freed at once.
void BM_LibprotobufArena(benchmark::State& state) {
  const auto& f = quotes();
  for (auto _ : state) {
    google::protobuf::Arena arena;
    auto* t = google::protobuf::Arena::CreateMessage<BetaEndpoints::DataTable>(&arena);
    if (!t->ParseFromString(f.bytes)) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(t);
  }
  report(state, f);
}
BENCHMARK(BM_LibprotobufArena)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  quotarch::bench::RatioReporter reporter;
  if (!quotarch::bench::run_benchmarks(reporter, argc, argv)) return 1;

  const auto& f = quotes();
  const double mib = static_cast<double>(f.bytes.size()) / (1u << 20);
  std::printf("\nDataTable of quotes: %.2f MiB, %zu rows, %zu cells a row\n", mib, f.rows,
              std::size_t{13});
  for (const char* name : {"BM_Quotarch", "BM_Libprotobuf", "BM_LibprotobufArena"}) {
    if (!reporter.has(name)) continue;
    const double s = reporter.ns(name) * 1e-9;
    std::printf("%-20s %8.1f MB/s  %7.2f M rows/s\n", name, f.bytes.size() / s / 1e6,
                f.rows / s / 1e6);
  }
  for (const char* base : {"BM_Libprotobuf", "BM_LibprotobufArena"}) {
    if (reporter.has("BM_Quotarch") && reporter.has(base)) {
      std::printf("ratio quotarch/%s speed: %.2f\n", base + 3,
                  reporter.ns(base) / reporter.ns("BM_Quotarch"));
    }
  }
  return 0;
}
