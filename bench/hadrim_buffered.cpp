// Buffered requests end to end: the historical client logs in at the Galdor stand-in, opens its
// channels to the historical stand-in (h2c) and awaits option_history_quote and
// option_history_greeks_all builders whose answers the stand-in serves from a few pre-built
// zstd chunks, repeated. Every chunk is decoded into tick records as it arrives. Beside it, in
// the same run: the bare cost of the same chunks in one thread (decompress, decode, parse into
// records, drop them).
//
//   bench_hadrim_buffered [--quote-rows=N] [--greeks-rows=N] [--repetitions=R]
//
// Through 1 channel one request carries the whole answer; through 4 channels four requests at
// once carry a quarter each, and all their records are held until the last is in. Rows/s is
// the best of R runs. Each measurement runs in a process of its own (this program, started
// again with --phase), so that its peak RSS owes nothing to what another one left in the
// allocator: the peak is the process's resident high-water mark, and its growth over the
// resident size just before the first request is shown as a ratio to the records' own size
// (n x sizeof record), which is what the requests must hold in the end.

#include <zstd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "../core/tests/proto/wire_builder.h"
#include "auth/galdor/login.h"
#include "hadrim/client.h"
#include "hadrim/decode/transport.h"
#include "hadrim/endpoints/parsed_endpoints_generated.h"
#include "proto/response.h"
#include "runtime/task.h"
#include "support/python_peer.h"
#include "hadrim_login.h"

namespace {

using quotarch::proto::testing::Wire;
using quotarch::tests::support::PythonPeer;
using Clock = std::chrono::steady_clock;
namespace proto = quotarch::proto;
namespace hadrim = quotarch::hadrim;
namespace endpoints = quotarch::hadrim::endpoints;

constexpr std::size_t kMaxChunk = 4u << 20;  // the largest payload a chunk may announce
constexpr std::size_t kDistinct = 4;         // distinct chunks; the answer repeats them
constexpr std::size_t kCalls = 4;            // requests at once through 4 channels

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "bench_hadrim_buffered: %s\n", what.c_str());
  std::exit(1);
}

// Resident size and its high-water mark (kB), and a reset of the mark.
std::size_t status_kb(std::string_view key) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(key)) return std::stoull(line.substr(key.size() + 1));
  }
  return 0;
}

// One cell of a row, from the row's random draws.
struct Column {
  const char* name;
  std::function<Wire(std::uint64_t ms, std::uint64_t draw)> cell;
};

Wire number(std::uint64_t v) { return Wire().uint(2, v); }
Wire price(std::int64_t v, std::uint64_t type) {
  return Wire().msg(3, Wire().uint(1, static_cast<std::uint64_t>(v)).uint(2, type));
}

// The columns of the stand-in's tables: ms_of_day, the kind's columns, date and the contract.
std::vector<Column> option_columns(std::vector<Column> kind) {
  std::vector<Column> cols{{"ms_of_day", [](std::uint64_t ms, std::uint64_t) { return number(ms); }}};
  cols.insert(cols.end(), kind.begin(), kind.end());
  cols.push_back({"date", [](std::uint64_t, std::uint64_t) { return number(20240102); }});
  cols.push_back({"expiration", [](std::uint64_t, std::uint64_t) { return number(20250117); }});
  cols.push_back({"strike", [](std::uint64_t, std::uint64_t d) {
                    return price(50000000 + static_cast<std::int64_t>(d % 10) * 100000, 8);
                  }});
  cols.push_back({"right", [](std::uint64_t, std::uint64_t d) {
                    return Wire().bytes(1, d % 2 ? "P" : "C");
                  }});
  return cols;
}

std::vector<Column> quote_columns() {
  auto n = [](std::uint64_t mod, std::uint64_t add) {
    return [=](std::uint64_t, std::uint64_t d) { return number(add + d % mod); };
  };
  auto p = [](std::int64_t base) {
    return [=](std::uint64_t, std::uint64_t d) { return price(base + static_cast<std::int64_t>(d % 2000), 8); };
  };
  return option_columns({{"bid_size", n(500, 0)},
                         {"bid_exchange", n(60, 1)},
                         {"bid", p(18000000)},
                         {"bid_condition", n(1, 0)},
                         {"ask_size", n(500, 0)},
                         {"ask_exchange", n(60, 1)},
                         {"ask", p(18000100)},
                         {"ask_condition", n(1, 0)}});
}

std::vector<Column> greeks_columns() {
  auto g = [](std::int64_t base) {
    return [=](std::uint64_t, std::uint64_t d) { return price(base + static_cast<std::int64_t>(d % 100000), 3); };
  };
  return option_columns(
      {{"bid", [](std::uint64_t, std::uint64_t d) { return price(250 + static_cast<std::int64_t>(d % 10), 8); }},
       {"ask", [](std::uint64_t, std::uint64_t d) { return price(260 + static_cast<std::int64_t>(d % 10), 8); }},
       {"delta", g(5000000)},
       {"gamma", g(120000)},
       {"theta", g(-300000)},
       {"vega", g(800000)},
       {"rho", g(40000)},
       {"implied_volatility", g(2500000)},
       {"iv_error", g(10)},
       {"underlying_timestamp",
        [](std::uint64_t ms, std::uint64_t) {
          return Wire().msg(4, Wire().uint(1, 1704171600000 + ms).uint(2, 0));
        }},
       {"underlying_price", [](std::uint64_t, std::uint64_t d) {
          return price(47500000 + static_cast<std::int64_t>(d % 5000), 8);
        }}});
}

// A pre-built answer: its distinct chunks (as sent and as read) and how often it repeats them.
struct Answer {
  std::vector<std::vector<std::uint8_t>> messages;
  std::vector<proto::ResponseData> decoded;
  std::size_t rows_per_chunk = 0;
  std::size_t repeat = 0;  // a multiple of kCalls
  std::size_t rows() const { return rows_per_chunk * kDistinct * repeat; }
  std::size_t payload = 0;     // uncompressed bytes of the distinct chunks
  std::size_t compressed = 0;  // their bytes on the wire
};

// About `rows` rows in chunks of just under 4 MiB.
Answer build_answer(const std::vector<Column>& cols, std::size_t rows) {
  std::uint64_t state = 1;
  auto draw = [&state] {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    return state >> 33;
  };
  auto row = [&](std::uint64_t& ms) {
    ms += draw() % 50;
    const std::uint64_t d = draw();
    Wire r;
    for (const auto& c : cols) r.msg(1, c.cell(ms, d));
    return r;
  };
  // The row count per chunk that keeps a chunk under the cap.
  std::uint64_t probe_ms = 34'200'000;
  const std::size_t row_bytes = row(probe_ms).size() + 4;
  const std::size_t fits = (kMaxChunk - 4096) / row_bytes;
  Answer a;
  a.repeat = kCalls * std::max<std::size_t>(1, (rows + kCalls * kDistinct * fits - 1) /
                                                   (kCalls * kDistinct * fits));
  a.rows_per_chunk = std::max<std::size_t>(1, rows / (kDistinct * a.repeat));
  for (std::size_t k = 0; k < kDistinct; ++k) {
    Wire table;
    for (const auto& c : cols) table.bytes(1, c.name);
    std::uint64_t ms = 34'200'000;
    for (std::size_t i = 0; i < a.rows_per_chunk; ++i) table.msg(2, row(ms));
    if (table.size() > kMaxChunk) die("a chunk is over the cap");
    std::string frame(ZSTD_compressBound(table.size()), '\0');
    frame.resize(ZSTD_compress(frame.data(), frame.size(), table.vec().data(), table.size(), 3));
    Wire message;
    message.bytes(1, frame).msg(2, Wire().uint(1, 1).uint(2, 3)).uint(3, table.size());
    a.messages.push_back(message.vec());
    auto decoded = proto::decode_response_data(a.messages.back());
    if (!decoded) die("own message does not decode");
    a.decoded.push_back(std::move(*decoded));
    a.payload += table.size();
    a.compressed += a.messages.back().size();
  }
  return a;
}

std::string hex(const std::vector<std::uint8_t>& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return out;
}

// The bare cost in one thread: every chunk decompressed, decoded and parsed into records,
// which are dropped.
template <class B>
std::size_t decode_in_one_thread(const Answer& a) {
  std::size_t rows = 0;
  for (std::size_t r = 0; r < a.repeat; ++r) {
    for (const auto& chunk : a.decoded) {
      proto::ResponseData copy = chunk;  // the reader hands each chunk over the same way
      auto table = hadrim::decode::transport::decode_data_table_with_max(copy, kMaxChunk);
      if (!table) die("decode: " + table.error().to_string());
      auto records = B::parse(*table);
      if (!records) die("parse: " + quotarch::hadrim::decode::error::to_error(records.error()).to_string());
      rows += records->size();
    }
  }
  return rows;
}

struct Phase {
  double seconds = 1e300;  // best of the repetitions
  std::size_t start_kb = 0;
};

Phase measure(std::size_t repetitions, std::size_t expected_rows,
              const std::function<std::size_t()>& run) {
  Phase p;
  p.start_kb = status_kb("VmRSS:");
  for (std::size_t i = 0; i < repetitions; ++i) {
    const auto t0 = Clock::now();
    const std::size_t rows = run();
    p.seconds = std::min(p.seconds, std::chrono::duration<double>(Clock::now() - t0).count());
    if (rows != expected_rows) die("got " + std::to_string(rows) + " rows of " + std::to_string(expected_rows));
  }
  return p;
}

// `calls` requests at once, each for answer / calls; the records of all of them are held
// until every one is in.
template <class B, class Make>
std::size_t request(const std::shared_ptr<hadrim::HadrimClient>& client, std::size_t calls,
                    Make make) {
  using Records = quotarch::Result<hadrim::Records<typename B::Tick>>;
  std::vector<quotarch::runtime::JoinHandle<Records>> tasks;
  for (std::size_t i = 0; i < calls; ++i) {
    tasks.push_back(quotarch::runtime::spawn(make(client).into_future()));
  }
  std::vector<hadrim::Records<typename B::Tick>> held;
  std::size_t rows = 0;
  for (auto& t : tasks) {
    auto r = t.join_blocking();
    if (!r) die("task: " + r.error().message.str());
    if (!*r) die("request: " + r->error().to_string());
    rows += (*r)->size();
    held.push_back(std::move(**r));
  }
  return rows;
}


// One measurement: `channels` 0 is the single-thread decode. Prints one line for the parent:
// rows, seconds, peak RSS and RSS at the start (kB).
template <class B, class Make>
void run_phase(const Answer& answer, std::size_t channels, std::size_t repetitions, Make make) {
  const std::size_t n = answer.rows();
  Phase p;
  if (channels == 0) {
    p = measure(repetitions, n, [&] { return decode_in_one_thread<B>(answer); });
  } else {
    auto galdor = quotarch::bench::start_galdor(std::chrono::seconds(600));
    if (!galdor) die(galdor.error());
    auto stand_in =
        PythonPeer::start({.script = "hadrim/server.py", .lifetime = std::chrono::seconds(600)});
    if (!stand_in) die(stand_in.error());
    quotarch::config::DirectConfig config = quotarch::bench::logging_in_at(**galdor);
    config.hadrim.host = "127.0.0.1";
    config.hadrim.port = (*stand_in)->port();
    config.hadrim.tls = false;
    config.hadrim.concurrent_requests = channels;
    config.hadrim.override_tier_clamp = true;
    auto connected = quotarch::bench::connect_historical(config);
    if (!connected) die(connected.error());
    const std::shared_ptr<hadrim::HadrimClient> client = std::move(*connected);
    const std::size_t calls = channels;
    nlohmann::json messages = nlohmann::json::array();
    for (const auto& m : answer.messages) messages.push_back(hex(m));
    const nlohmann::json plan = {{"messages_hex", messages}, {"repeat", answer.repeat / calls}};
    auto r = (*stand_in)->command("script", {{"script", {{"default", plan}}}}, std::chrono::seconds(120));
    if (!r) die(r.error());
    p = measure(repetitions, n, [&] { return request<B>(client, calls, make); });
  }
  std::printf("%zu %.6f %zu %zu\n", n, p.seconds, status_kb("VmHWM:"), p.start_kb);
}

struct Result {
  std::size_t rows = 0;
  double seconds = 0;
  std::size_t peak_kb = 0;
  std::size_t start_kb = 0;
};

}  // namespace

int main(int argc, char** argv) {
  std::size_t quote_rows = 5'000'000;
  std::size_t greeks_rows = 1'000'000;
  std::size_t repetitions = 1;
  std::string phase;  // "<endpoint>:<channels>", run by the child processes
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    auto value = [&](std::string_view flag) { return std::stoull(std::string(a.substr(flag.size()))); };
    if (a.starts_with("--quote-rows=")) {
      quote_rows = value("--quote-rows=");
    } else if (a.starts_with("--greeks-rows=")) {
      greeks_rows = value("--greeks-rows=");
    } else if (a.starts_with("--repetitions=")) {
      repetitions = std::max<std::size_t>(1, value("--repetitions="));
    } else if (a.starts_with("--phase=")) {
      phase = std::string(a.substr(8));
    } else {
      die("unknown argument " + std::string(a));
    }
  }
  const auto greeks = [](const std::shared_ptr<hadrim::HadrimClient>& c) {
    return c->option_history_greeks_all("SPY", "20250117", "20240102");
  };
  const auto quotes = [](const std::shared_ptr<hadrim::HadrimClient>& c) {
    return c->option_history_quote("SPY", "20250117", "20240102");
  };

  if (!phase.empty()) {
    const auto colon = phase.find(':');
    const std::string endpoint = phase.substr(0, colon);
    const std::size_t channels = std::stoull(phase.substr(colon + 1));
    if (endpoint == "option_history_greeks_all") {
      run_phase<endpoints::OptionHistoryGreeksAllBuilder>(build_answer(greeks_columns(), greeks_rows),
                                                          channels, repetitions, greeks);
    } else {
      run_phase<endpoints::OptionHistoryQuoteBuilder>(build_answer(quote_columns(), quote_rows),
                                                      channels, repetitions, quotes);
    }
    return 0;
  }

  auto child = [&](const std::string& endpoint, std::size_t channels) {
    const std::string cmd = std::string(argv[0]) + " --phase=" + endpoint + ":" +
                            std::to_string(channels) + " --quote-rows=" + std::to_string(quote_rows) +
                            " --greeks-rows=" + std::to_string(greeks_rows) +
                            " --repetitions=" + std::to_string(repetitions);
    FILE* out = ::popen(cmd.c_str(), "r");
    if (out == nullptr) die("cannot start " + cmd);
    Result r;
    const int got = std::fscanf(out, "%zu %lf %zu %zu", &r.rows, &r.seconds, &r.peak_kb, &r.start_kb);
    if (::pclose(out) != 0 || got != 4) die(cmd + " failed");
    return r;
  };
  auto report = [&](const char* endpoint, std::size_t rows, std::size_t record_bytes,
                    const std::vector<Column>& cols) {
    const Answer answer = build_answer(cols, rows);
    const double record_mib = static_cast<double>(answer.rows() * record_bytes) / (1 << 20);
    std::printf("\n%s: %zu rows in %zu chunks of %zu rows (%.2f MiB each, %.2f MiB zstd), "
                "records %zu B each, %.1f MiB in all\n",
                endpoint, answer.rows(), kDistinct * answer.repeat, answer.rows_per_chunk,
                static_cast<double>(answer.payload) / kDistinct / (1 << 20),
                static_cast<double>(answer.compressed) / kDistinct / (1 << 20), record_bytes,
                record_mib);
    const Result base = child(endpoint, 0);
    std::printf("  single-thread decompress + decode + parse: %6.2f M rows/s   peak RSS %5zu MiB\n",
                base.rows / base.seconds / 1e6, base.peak_kb / 1024);
    for (std::size_t channels : {std::size_t{1}, kCalls}) {
      const Result r = child(endpoint, channels);
      const double grown = static_cast<double>(r.peak_kb - std::min(r.peak_kb, r.start_kb)) / 1024;
      std::printf("  buffered, %zu channel(s), %zu request(s):     %6.2f M rows/s   peak RSS %5zu MiB"
                  "   ratio to one-thread decode %.2f; peak growth %.0f MiB = %.2f x records\n",
                  channels, channels, r.rows / r.seconds / 1e6, r.peak_kb / 1024,
                  base.seconds / r.seconds, grown, grown / record_mib);
    }
  };
  report("option_history_greeks_all", greeks_rows,
         sizeof(endpoints::OptionHistoryGreeksAllBuilder::Tick), greeks_columns());
  report("option_history_quote", quote_rows, sizeof(endpoints::OptionHistoryQuoteBuilder::Tick),
         quote_columns());
  return 0;
}
