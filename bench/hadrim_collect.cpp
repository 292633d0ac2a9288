// End-to-end collection of a large historical response: the historical client logs in at the
// Galdor stand-in, opens its channels to the historical stand-in (h2c), calls one method through
// its stub and collects the response into one DataTable, every chunk decompressed and decoded on
// the client's decode pipeline. Beside it, in the same run: the bare cost of zstd-decompressing
// and decoding the same chunks on one thread. The stand-in serves a few pre-built 4 MiB chunks,
// repeated, so that it is not the bottleneck.
//
//   bench_hadrim_collect [--mb=N] [--repetitions=R]
//
// With 1 channel one call carries the whole response; with 4 or 8 channels as many calls at once
// carry a share each. Throughput is in MB (10^6 bytes) of uncompressed payload per second; the best
// of R runs counts. The single-thread cost is shown twice: each table dropped at once, and every
// row appended to one table as the collection does (which pays for the memory of the result).
// Peak memory is the process's resident high-water mark after each phase.

#include <sys/resource.h>
#include <zstd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <iterator>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "../core/tests/proto/wire_builder.h"
#include "auth/galdor/login.h"
#include "hadrim/client.h"
#include "hadrim/decode/transport.h"
#include "hadrim/query_info.h"
#include "hadrim/stream.h"
#include "proto/beta_kestrium.h"
#include "proto/response.h"
#include "runtime/task.h"
#include "support/python_peer.h"

// GCC 12 sees asio's aligned coroutine-frame allocation and its matching delete as a mismatch
// once both are inlined; they are the same allocator.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {

using quotarch::proto::testing::Wire;
using quotarch::tests::support::PythonPeer;
using Clock = std::chrono::steady_clock;
namespace proto = quotarch::proto;
namespace hadrim = quotarch::hadrim;

constexpr const char* kAccessKey = "3f2b8c1e-9d4a-4e7b-8c6f-1a2b3c4d5e6f";
constexpr std::size_t kChunkBytes = 4u << 20;  // the largest payload a chunk may announce
constexpr std::size_t kDistinct = 6;           // distinct chunks; the response repeats them

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "bench_hadrim_collect: %s\n", what.c_str());
  std::exit(1);
}

// One ResponseData message: a quote table just under 4 MiB uncompressed, zstd level 3.
std::vector<std::uint8_t> make_message(std::uint64_t seed, std::size_t& payload) {
  Wire table;
  for (const char* h : {"ms_of_day", "bid_size", "bid_exchange", "bid", "bid_condition",
                        "ask_size", "ask_exchange", "ask", "ask_condition", "date"}) {
    table.bytes(1, h);
  }
  std::uint64_t state = seed * 0x9E3779B97F4A7C15ull + 1;
  auto next = [&state] {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    return state >> 33;
  };
  auto number = [](std::uint64_t v) { return Wire().uint(2, v); };
  auto price = [](std::uint64_t v) { return Wire().msg(3, Wire().uint(1, v).uint(2, 8)); };
  std::uint64_t ms = 34'200'000;
  while (table.size() < kChunkBytes - 512) {
    ms += next() % 50;
    const std::uint64_t bid = 18'000'000 + next() % 2000;
    Wire row;
    for (const Wire& cell :
         {number(ms), number(next() % 500), number(1 + next() % 60), price(bid), number(0),
          number(next() % 500), number(1 + next() % 60), price(bid + 100), number(0),
          number(20240102)}) {
      row.msg(1, cell);
    }
    table.msg(2, row);
  }
  payload = table.size();
  std::string frame(ZSTD_compressBound(table.size()), '\0');
  frame.resize(ZSTD_compress(frame.data(), frame.size(), table.vec().data(), table.size(), 3));
  Wire message;
  message.bytes(1, frame).msg(2, Wire().uint(1, 1).uint(2, 3)).uint(3, table.size());
  return message.vec();
}

struct Chunks {
  std::vector<std::vector<std::uint8_t>> messages;  // as the stand-in sends them
  std::vector<proto::ResponseData> decoded;         // the same, as the reader hands them on
  std::vector<std::size_t> payload;                 // uncompressed bytes of each
  std::size_t repeat = 0;                           // times the response repeats them
};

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

std::size_t peak_rss_mib() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<std::size_t>(u.ru_maxrss) / 1024;
}

// The bare cost: every chunk of the response decompressed and decoded on this thread, each
// table dropped at once (`keep` false) or, as the collection does, appended to one table.
std::size_t decode_in_one_thread(const Chunks& c, bool keep) {
  std::size_t rows = 0;
  proto::DataTable all;
  for (std::size_t r = 0; r < c.repeat; ++r) {
    for (const auto& chunk : c.decoded) {
      proto::ResponseData copy = chunk;  // the reader hands each chunk over the same way
      auto table = hadrim::decode::transport::decode_data_table_with_max(copy, kChunkBytes);
      if (!table) die("decode: " + table.error().to_string());
      rows += table->data_table.size();
      if (keep) {
        all.data_table.insert(all.data_table.end(),
                              std::make_move_iterator(table->data_table.begin()),
                              std::make_move_iterator(table->data_table.end()));
      }
    }
  }
  return rows;
}

asio::awaitable<quotarch::Result<std::size_t>> collect_one(
    std::shared_ptr<hadrim::HadrimClient> client) {
  auto permit = co_await client->request_semaphore().acquire();
  if (!permit) die("request semaphore closed");
  const auto session = co_await client->session_token().snapshot();
  proto::StockHistoryQuoteRequest request;
  request.query_info =
      hadrim::build_query_info(client->metadata(), client->client_type(), session.session_id);
  request.params.emplace();
  auto pick = client->channel();
  auto call = co_await proto::beta_kestrium::get_stock_history_quote(pick.channel,
                                                                     std::move(request));
  if (!call) co_return vexa::unexpected(quotarch::Error::from(std::move(call).error()));
  auto table = co_await hadrim::stream::collect_stream(std::move(*call),
                                                       client->config().hadrim.max_message_size);
  if (!table) co_return vexa::unexpected(std::move(table).error());
  co_return table->data_table.size();
}

// `calls` collections at once; the rows of all of them.
std::size_t collect(const std::shared_ptr<hadrim::HadrimClient>& client, std::size_t calls) {
  std::vector<quotarch::runtime::JoinHandle<quotarch::Result<std::size_t>>> tasks;
  for (std::size_t i = 0; i < calls; ++i) {
    tasks.push_back(quotarch::runtime::spawn(collect_one(client)));
  }
  std::size_t rows = 0;
  for (auto& t : tasks) {
    auto r = t.join_blocking();
    if (!r) die("task: " + r.error().message);
    if (!*r) die("call: " + r->error().to_string());
    rows += **r;
  }
  return rows;
}

double best_seconds(std::size_t repetitions, std::size_t expected_rows,
                    const std::function<std::size_t()>& run) {
  double best = 1e300;
  for (std::size_t i = 0; i < repetitions; ++i) {
    const auto t0 = Clock::now();
    const std::size_t rows = run();
    const double s = std::chrono::duration<double>(Clock::now() - t0).count();
    if (rows != expected_rows) die("got " + std::to_string(rows) + " rows");
    best = std::min(best, s);
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t mb = 200;
  std::size_t repetitions = 3;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (a.starts_with("--mb=")) {
      mb = std::stoull(std::string(a.substr(5)));
    } else if (a.starts_with("--repetitions=")) {
      repetitions = std::max<std::size_t>(1, std::stoull(std::string(a.substr(14))));
    } else {
      die("unknown argument " + std::string(a));
    }
  }

  Chunks chunks;
  std::size_t distinct_payload = 0;
  for (std::size_t i = 0; i < kDistinct; ++i) {
    std::size_t payload = 0;
    chunks.messages.push_back(make_message(i, payload));
    auto decoded = proto::decode_response_data(chunks.messages.back());
    if (!decoded) die("own message does not decode");
    chunks.decoded.push_back(std::move(*decoded));
    chunks.payload.push_back(payload);
    distinct_payload += payload;
  }
  // The distinct chunks repeated a multiple of 8 times, so that 8 calls carry equal shares.
  const double per_repeat = static_cast<double>(distinct_payload);
  chunks.repeat = 8 * std::max<std::size_t>(
                          1, static_cast<std::size_t>(mb * 1e6 / per_repeat / 8 + 0.5));
  const double total_bytes = static_cast<double>(distinct_payload) * chunks.repeat;
  std::size_t compressed = 0;
  for (const auto& m : chunks.messages) compressed += m.size();

  auto galdor = PythonPeer::start({.script = "galdor/server.py",
                                   .args = {"--access-key", kAccessKey},
                                   .lifetime = std::chrono::seconds(3600)});
  if (!galdor) die(galdor.error());
  auto stand_in = PythonPeer::start(
      {.script = "hadrim/server.py", .lifetime = std::chrono::seconds(3600)});
  if (!stand_in) die(stand_in.error());
  ::setenv(std::string(quotarch::auth::galdor::kCaFileVariable).c_str(),
           (*galdor)->ca_path().c_str(), 1);
  ::setenv(std::string(quotarch::auth::galdor::kAccessKeyVariable).c_str(), kAccessKey, 1);
  nlohmann::json messages = nlohmann::json::array();
  for (const auto& m : chunks.messages) messages.push_back(hex(m));
  auto script = [&](std::size_t calls) {
    const nlohmann::json plan = {{"messages_hex", messages}, {"repeat", chunks.repeat / calls}};
    auto r = (*stand_in)->command("script", {{"script", {{"default", plan}}}},
                                  std::chrono::seconds(120));
    if (!r) die(r.error());
  };

  const auto creds = quotarch::auth::creds::Credentials::make(
      "user@example.com", quotarch::auth::creds::WipedString("secret"));
  auto connect = [&](std::size_t channels) {
    quotarch::config::DirectConfig config;
    config.auth.galdor_url = "https://localhost:" + std::to_string((*galdor)->port()) +
                             "/identity/terminal/auth_user";
    config.hadrim.host = "127.0.0.1";
    config.hadrim.port = (*stand_in)->port();
    config.hadrim.tls = false;
    config.hadrim.concurrent_requests = channels;
    config.hadrim.override_tier_clamp = true;
    auto client = quotarch::runtime::block_on(hadrim::HadrimClient::connect(creds, config));
    if (!client) die(client.error().message);
    if (!*client) die(client->error().to_string());
    return std::move(**client);
  };

  const std::size_t rows_per_round = [&] {
    Chunks once = chunks;
    once.repeat = 1;
    return decode_in_one_thread(once, false);
  }();
  const std::size_t expected_rows = rows_per_round * chunks.repeat;

  std::printf("response: %zu chunks, %.1f MB uncompressed (%.2f MiB each), %.1f MB on the wire\n",
              kDistinct * chunks.repeat, total_bytes / 1e6,
              static_cast<double>(distinct_payload) / kDistinct / (1 << 20),
              static_cast<double>(compressed) * chunks.repeat / 1e6);

  const double base = best_seconds(repetitions, expected_rows, [&] {
    return decode_in_one_thread(chunks, false);
  });
  std::printf("single-thread decompress + decode:            %8.1f MB/s   peak RSS %zu MiB\n",
              total_bytes / base / 1e6, peak_rss_mib());
  const double kept = best_seconds(repetitions, expected_rows, [&] {
    return decode_in_one_thread(chunks, true);
  });
  std::printf("single-thread decompress + decode, one table: %8.1f MB/s   peak RSS %zu MiB\n",
              total_bytes / kept / 1e6, peak_rss_mib());

  for (std::size_t channels : {1, 4, 8}) {
    auto client = connect(channels);
    script(channels);
    const double s =
        best_seconds(repetitions, expected_rows, [&] { return collect(client, channels); });
    std::printf("end to end, %zu channel(s), %zu call(s):        %8.1f MB/s   peak RSS %zu MiB\n",
                channels, channels, total_bytes / s / 1e6, peak_rss_mib());
    std::printf("  ratio end to end / single-thread decode: %.2f; / single-thread into one "
                "table: %.2f\n",
                base / s, kept / s);
  }
  return 0;
}
