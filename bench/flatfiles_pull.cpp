// Flat-file pulls over loopback TLS against the stand-in: a ~5M-row OPTION quote day pulled
// decoded into rows, to CSV and to JSON lines, and decode_to_memory of the raw file. Each is
// reported in rows/s and as a ratio to the bare cost of reading the same DATA blocks (FIT rows
// plus the delta addition, nothing kept), measured in the same run. Then the peak RSS growth
// of a decoded pull against the blob's size.
//
//   bench_flatfiles_pull [--rows=N] [google benchmark flags]

#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "auth/creds/credentials.h"
#include "flatfiles/blob_builder.h"
#include "flatfiles/decoded.h"
#include "flatfiles/index.h"
#include "flatfiles/pulls.h"
#include "ratio_reporter.h"
#include "runtime/task.h"
#include "support/python_peer.h"
#include "vexa/codec/fit.h"

namespace {

using namespace quotarch;
using flatfiles::testing::BlobBuilder;
using flatfiles::testing::Bytes;

// main may replace this before build_blob runs. The blob holds g_rows / 2500 rows per contract, so
// 6000 becomes 2 x 2500 = 5000 rows, and pull_to and the final report repeat that rounding.
std::size_t g_rows = 5'000'000;
std::filesystem::path g_dir;
std::filesystem::path g_blob;
std::size_t g_blob_size = 0;

auth::creds::Credentials creds() {
  return auth::creds::Credentials::make("user@example.com", auth::creds::WipedString("pw"));
}

config::FlatFilesConfig one_attempt() {
  config::FlatFilesConfig c;
  c.max_attempts = 1;
  return c;
}

// Packs one row as nibbles, high half first: decimal digits, 0xB between values, 0xE before a
// negative and 0xD at the end. {12, -3} gives 1 2 B E 3 D, that is bytes 12 BE 3D.
void append_fit(Bytes& out, const std::int32_t* v, std::size_t n) {
  std::uint8_t pending = 0;
  bool half = false;
  auto nib = [&](std::uint8_t x) {
    if (half) {
      out.push_back(static_cast<std::uint8_t>(pending | x));
    } else {
      pending = static_cast<std::uint8_t>(x << 4);
    }
    half = !half;
  };
  for (std::size_t i = 0; i < n; ++i) {
    if (i) nib(0xB);
    // Widened to 64 bits so that negating the smallest int32 cannot overflow.
    std::int64_t x = v[i];
    if (x < 0) {
      nib(0xE);
      x = -x;
    }
    char d[24];
    const int len = std::snprintf(d, sizeof d, "%lld", static_cast<long long>(x));
    for (int k = 0; k < len; ++k) nib(static_cast<std::uint8_t>(d[k] - '0'));
  }
  nib(0xD);
  // An odd nibble count leaves a half byte in pending. The zero pushes it out, so the next row
  // starts on a byte boundary: {12} ends as 12 D0.
  if (half) nib(0);
}

// An OPTION quote day: 2,500 contracts, the rows split evenly; columns as the vendor's quotes.
void build_blob() {
  const std::vector<std::int32_t> cols = {1, 101, 102, 103, 104, 105, 106, 107, 108, 4, 0};
  BlobBuilder b(cols);
  // The fixed seed yields the same rows for a given row count, which keeps runs comparable.
  std::mt19937 rnd(7);
  const std::size_t contracts = 2500;
  const std::size_t per = g_rows / contracts;
  std::vector<std::int32_t> prev(cols.size()), cur(cols.size()), diff(cols.size());
  for (std::size_t c = 0; c < contracts; ++c) {
    Bytes block;
    std::int32_t ms = 34'200'000, bid = 1000 + static_cast<std::int32_t>(rnd() % 50'000);
    for (std::size_t r = 0; r < per; ++r) {
      ms += 1 + static_cast<std::int32_t>(rnd() % 100);
      bid = std::max<std::int32_t>(1, bid + static_cast<std::int32_t>(rnd() % 21) - 10);
      // A braced list is evaluated left to right, so the rnd() draws keep a fixed order. It must
      // hold as many values as cols, since diff and the loops below are sized by that count.
      cur = {ms, static_cast<std::int32_t>(rnd() % 500), static_cast<std::int32_t>(rnd() % 70), bid,
             static_cast<std::int32_t>(rnd() % 60), static_cast<std::int32_t>(rnd() % 500),
             static_cast<std::int32_t>(rnd() % 70), bid + 1 + static_cast<std::int32_t>(rnd() % 50),
             static_cast<std::int32_t>(rnd() % 60), 8, 20240315};
      if (r == 0) {
        append_fit(block, cur.data(), cur.size());
      } else {
        // Trailing zero differences are left out of the row. The last two columns are constant, so
        // k is at most 9 here, and a reader must take the missing columns from the previous row.
        // ms rises by at least 1 per row, so the first difference is never zero.
        std::size_t k = cur.size();
        for (std::size_t i = 0; i < cur.size(); ++i) diff[i] = cur[i] - prev[i];
        while (k > 1 && diff[k - 1] == 0) --k;
        append_fit(block, diff.data(), k);
      }
      // Keeps the absolute row, not the differences, because the next row is subtracted from it.
      prev = cur;
    }
    const std::string root = c % 2 ? "SPXW" : "SPY";
    b.entry(flatfiles::testing::option_record(root, 20240419, c % 2 ? 'P' : 'C',
                                              static_cast<std::int32_t>(400'000 + 1000 * c)),
            block);
  }
  const Bytes blob = b.build();
  g_blob_size = blob.size();
  // The temporary stream is closed at the end of this statement, so the file is flushed before
  // anything reads it.
  std::ofstream(g_blob, std::ios::binary)
      .write(reinterpret_cast<const char*>(blob.data()), static_cast<std::streamsize>(blob.size()));
}

Bytes read_all(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Reading the file, parsing the header and walking the index happen before the timed loop, which
// leaves just the row reads and additions in the figure.
void BM_BareFitAndDelta(benchmark::State& state) {
  const Bytes blob = read_all(g_blob);
  auto header = flatfiles::parse_header(blob);
  if (!header) {
    state.SkipWithError(header.error().to_string().c_str());
    return;
  }
  const std::size_t n = header->column_types.size();
  const auto index = std::span<const std::uint8_t>(blob).subspan(
      header->index_offset, static_cast<std::size_t>(header->index_byte_len));
  // Block offsets count from the end of the index, not from the start of the blob.
  const auto data = std::span<const std::uint8_t>(blob).subspan(
      header->index_offset + static_cast<std::size_t>(header->index_byte_len));
  std::vector<std::pair<std::size_t, std::size_t>> blocks;
  flatfiles::IndexIter it(index, flatfiles::SecType::OPTION);
  for (;;) {
    // Two levels of result: an empty e is an error, while an empty *e is the normal end of the
    // index.
    auto e = it.next();
    if (!e) {  // a baseline over fewer blocks than the pulls decode would be no baseline
      state.SkipWithError(("index: " + e.error().to_string()).c_str());
      return;
    }
    if (!*e) break;
    blocks.emplace_back(static_cast<std::size_t>((*e)->block_start),
                        static_cast<std::size_t>((*e)->block_end));
  }
  std::size_t rows = 0;
  std::vector<std::int32_t> prev(n), cur(n);
  for (auto _ : state) {
    rows = 0;
    std::int64_t sum = 0;
    for (auto [s, e] : blocks) {
      vexa::codec::fit::FitReader r{data.subspan(s, e - s)};
      bool first = true;
      while (r.pos < r.data.size()) {
        // After the swap below, cur still holds an older row. Clearing it leaves zeros, not stale
        // values, in columns that a short first row does not set.
        std::fill(cur.begin(), cur.end(), 0);
        const std::size_t k = r.read_changes(cur);
        // Empty and marker rows are neither counted nor stored in prev, so the next difference
        // still applies to the last real row.
        if (k == 0 || r.marker) continue;
        if (!first) {
          for (std::size_t i = 0; i < n; ++i) {
            // The unsigned addition wraps where a signed one would be undefined on overflow. With
            // prev 1007 and a difference of -7 the column becomes 1000; columns from k on repeat
            // prev.
            cur[i] = i < k ? static_cast<std::int32_t>(static_cast<std::uint32_t>(cur[i]) +
                                                       static_cast<std::uint32_t>(prev[i]))
                           : prev[i];
          }
        }
        first = false;
        prev.swap(cur);
        sum += prev[0];
        ++rows;
      }
    }
    // Makes sum observable, so the compiler cannot drop the decoding as unused work.
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * rows));
}

void BM_DecodeToMemory(benchmark::State& state) {
  std::size_t rows = 0;
  for (auto _ : state) {
    // The result lives inside the loop body, so freeing the rows is timed along with decoding
    // them.
    auto r = flatfiles::decode_to_memory(g_blob, flatfiles::SecType::OPTION);
    if (!r) {
      state.SkipWithError(r.error().to_string().c_str());
      return;
    }
    rows = r->size();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * rows));
}

void BM_PullDecoded(benchmark::State& state) {
  std::size_t rows = 0;
  for (auto _ : state) {
    auto r = runtime::block_on(flatfiles::flatfile_request_decoded_with_config(
        creds(), flatfiles::SecType::OPTION, flatfiles::ReqType::QUOTE, "20240315", one_attempt()));
    // r carries a failure of block_on itself, *r one reported by the pull, hence the two sources
    // for the message.
    if (!r || !*r) {
      state.SkipWithError(r ? r->error().to_string().c_str() : r.error().message.str().c_str());
      return;
    }
    rows = (*r)->size();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * rows));
}

void pull_to(benchmark::State& state, flatfiles::FlatFileFormat format) {
  for (auto _ : state) {
    auto r = runtime::block_on(flatfiles::flatfile_request_with_config(
        creds(), flatfiles::SecType::OPTION, flatfiles::ReqType::QUOTE, "20240315", g_dir / "day",
        format, one_attempt()));
    if (!r || !*r) {
      state.SkipWithError(r ? r->error().to_string().c_str() : r.error().message.str().c_str());
      return;
    }
  }
  // The row count is computed from g_rows, as build_blob rounds it, and not taken from the pull's
  // result.
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * (g_rows / 2500 * 2500)));
}
void BM_PullCsv(benchmark::State& state) { pull_to(state, flatfiles::FlatFileFormat::Csv); }
void BM_PullJsonl(benchmark::State& state) { pull_to(state, flatfiles::FlatFileFormat::Jsonl); }

BENCHMARK(BM_BareFitAndDelta)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DecodeToMemory)->Unit(benchmark::kMillisecond)->UseRealTime();
// Iterations(2) and UseRealTime() add "/iterations:2" and "/real_time" to the reported name. main
// looks results up by those full names, so change both together.
BENCHMARK(BM_PullDecoded)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
BENCHMARK(BM_PullCsv)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
BENCHMARK(BM_PullJsonl)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

// ru_maxrss is in KiB on Linux and is a high-water mark that does not fall when memory is freed.
// Two readings therefore differ by the rise of the peak, not by memory in use.
long max_rss_kib() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--rows=", 7) == 0) {
      g_rows = std::strtoull(argv[i] + 7, nullptr, 10);
      // Removes the flag so that the benchmark library does not see it. The next argument slides
      // into slot i, and --i makes the loop examine that slot too.
      for (int k = i; k + 1 < argc; ++k) argv[k] = argv[k + 1];
      --argc;
      --i;
    }
  }
  // mkdtemp overwrites the X characters in place, so this must be a writable array.
  char tmpl[] = "/tmp/bench-flatfiles-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return 1;
  g_dir = tmpl;
  g_blob = g_dir / "day.blob";
  build_blob();

  // peer has to outlive the benchmarks, since their pulls connect to it.
  auto peer = tests::support::PythonPeer::start({.script = "flatfiles/server.py"});
  if (!peer) {
    std::fprintf(stderr, "stand-in: %s\n", peer.error().c_str());
    return 1;
  }
  auto served = (*peer)->command("serve_file", {{"path", g_blob.string()}});
  (void)(*peer)->command("default", {{"script", {{"chunk_size", 1 << 20}}}});
  if (!served) return 1;
  // The pin and port come from the running peer, so these are set after it starts and before the
  // first pull.
  setenv("VANTREL_FLATFILES_PIN", ("localhost=" + std::string((*peer)->info()["spki_sha256"])).c_str(), 1);
  setenv("VANTREL_FLATFILES_ENDPOINTS", ("localhost:" + std::to_string((*peer)->port())).c_str(), 1);
  setenv("TMPDIR", g_dir.c_str(), 1);

  // Peak memory first, while nothing else has grown the process.
  const long before = max_rss_kib();
  {
    auto r = runtime::block_on(flatfiles::flatfile_request_decoded_with_config(
        creds(), flatfiles::SecType::OPTION, flatfiles::ReqType::QUOTE, "20240315", one_attempt()));
    if (!r || !*r) {
      std::fprintf(stderr, "decoded pull failed\n");
      return 1;
    }
  }
  const long growth = max_rss_kib() - before;

  quotarch::bench::RatioReporter reporter;
  if (!quotarch::bench::run_benchmarks(reporter, argc, argv)) return 1;
  const std::string base = "BM_BareFitAndDelta/real_time";
  std::printf("\nblob: %zu rows, %.1f MiB\n", g_rows / 2500 * 2500, g_blob_size / 1048576.0);
  if (reporter.has(base)) {
    const double b = reporter.ns(base);
    for (const char* name :
         {"BM_DecodeToMemory/real_time", "BM_PullDecoded/iterations:2/real_time",
          "BM_PullCsv/iterations:2/real_time", "BM_PullJsonl/iterations:2/real_time"}) {
      // A benchmark left out by a filter has no result to divide.
      if (!reporter.has(name)) continue;
      // At 100 ms for the baseline and 250 ms for a pull this prints 0.400 and 2.50x. Times can
      // stand in for rates because both cover the same rows per iteration.
      std::printf("%-40s rows/s = %.3f x the bare FIT read + delta (%.2fx its time)\n", name,
                  b / reporter.ns(name), reporter.ns(name) / b);
    }
  }
  // growth is in KiB: dividing by 1024 gives MiB, multiplying by 1024 gives bytes to set against
  // g_blob_size.
  std::printf("decoded pull peak RSS growth: %.1f MiB = %.2fx the blob\n", growth / 1024.0,
              static_cast<double>(growth) * 1024.0 / static_cast<double>(g_blob_size));
  // With an error_code, a failed removal does not throw and leaves the exit status alone.
  std::error_code ec;
  std::filesystem::remove_all(g_dir, ec);
  if (reporter.failed() != 0) {
    std::printf("%d benchmark(s) did not complete; no figure printed for them\n", reporter.failed());
    return 1;
  }
  return 0;
}
