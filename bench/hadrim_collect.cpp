// A large historical answer, wire to tick records. The historical client logs in at the Galdor
// stand-in, opens its channels to the historical stand-in (h2c) and awaits stock_history_quote
// builders, whose answers the stand-in serves from a few pre-built 4 MiB zstd chunks, repeated
// (so that it is not the bottleneck); every chunk is read into QuoteTick records as it arrives,
// on the client's decode pipeline. Beside it, in the same run, on one thread and on the same
// bytes: zstd alone; decompress and read into records as a request does (in place, no table);
// the same through a DataTable and the table parser.
//
//   bench_hadrim_collect [--mb=N] [--repetitions=R]
//   bench_hadrim_collect --ceiling-of=PORT [--repetitions=R]
//
// `--phase=probe-N` (not part of the run) reads the answer as N buffered requests do, on bare
// channels and a decoder pool of the client's sizes, and tells on stderr how long each request's
// reading task spent waiting for the network and how long for its decodes.
//
// The second form measures only the one-channel "read + zstd" ceiling of a stand-in that is
// already running and scripted (TLS at localhost:PORT, trusted through VANTREL_HADRIM_CA_FILE),
// and prints the best seconds and the payload bytes; bench/python_baseline.py sets its figures
// against it.
//
// With 1 channel one request carries the whole answer; with 4 or 8 channels as many requests
// at once carry a share each, and all records are held until the last is in. Throughput is in
// MB (10^6 bytes) of uncompressed payload per second; the best of R runs counts. Each phase runs
// in a process of its own (this program, started again with --phase), so its peak RSS (the
// resident high-water mark) owes nothing to another phase; its growth over the resident size
// before the phase is set against the records' own size (n x 64 bytes) plus, per channel, 16 MiB
// and what its request's reader may hold read ahead (less than 4 MiB before its last read, plus
// that one message, of up to the 4 MiB message cap).
//
// The stand-in is reached at its gRPC server's own port: the TCP relay in front of it exists for
// the drop faults of tests and would be measured too. Beside each end-to-end figure, the
// stand-in's ceiling: the same requests over as many of the library's bare gRPC channels, one
// call on each, every chunk read off the network and dropped undecoded (or only decompressed on
// the reading task), so that the end-to-end figure can be read as a share of what the stand-in
// serves at most.

#include <zstd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "../core/tests/proto/wire_builder.h"
#include "auth/galdor/login.h"
#include "grpc/channel.h"
#include "hadrim/client.h"
#include "hadrim/decode/cell/decode_generated.h"
#include "hadrim/endpoints/parsed_endpoints_generated.h"
#include "hadrim/decode/transport.h"
#include "hadrim/query_info.h"
#include "hadrim/sizing.h"
#include "hadrim/stream.h"
#include "hadrim/tls_config.h"
#include "proto/beta_kestrium.h"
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

// Resident size or its high-water mark (kB).
std::size_t status_kb(std::string_view key) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(key)) return std::stoull(line.substr(key.size() + 1));
  }
  return 0;
}

using Tick = vexa::types::tick::QuoteTick;
using Sink = hadrim::stream::detail::RecordSink<Tick>;
using Channel = quotarch::grpc::channel::Channel;

// zstd alone: every chunk decompressed into one reused buffer.
std::size_t zstd_alone(const Chunks& c) {
  ZSTD_DCtx* ctx = ZSTD_createDCtx();
  std::vector<std::uint8_t> out(kChunkBytes);
  std::size_t bytes = 0;
  for (std::size_t r = 0; r < c.repeat; ++r) {
    for (const auto& chunk : c.decoded) {
      const std::size_t n = ZSTD_decompressDCtx(ctx, out.data(), out.size(),
                                                chunk.compressed_data.data(),
                                                chunk.compressed_data.size());
      if (ZSTD_isError(n)) die(ZSTD_getErrorName(n));
      bytes += n;
    }
  }
  ZSTD_freeDCtx(ctx);
  return bytes;
}

// One thread, as a request without a decoder pool reads its chunks: each decompressed into the
// thread's buffer and read there in place into one answer's records, which are held to the end.
std::size_t records_in_place(const Chunks& c) {
  Sink sink;
  for (std::size_t r = 0; r < c.repeat; ++r) {
    for (const auto& chunk : c.decoded) {
      proto::ResponseData copy = chunk;  // the reader hands each chunk over the same way
      auto table = hadrim::decode::transport::decode_response(copy, kChunkBytes, &sink);
      if (!table) die("decode: " + table.error().to_string());
      if (sink.take_converted() == 0) die("a chunk was not read in place");
      sink.set_schema(table->headers);
    }
  }
  return sink.records.size();
}

// One thread, the table path: each chunk decompressed, decoded into a DataTable and parsed
// into records, appended to one answer's records.
std::size_t records_through_tables(const Chunks& c) {
  hadrim::Records<Tick> all;
  for (std::size_t r = 0; r < c.repeat; ++r) {
    for (const auto& chunk : c.decoded) {
      proto::ResponseData copy = chunk;
      auto table = hadrim::decode::transport::decode_data_table_with_max(copy, kChunkBytes);
      if (!table) die("decode: " + table.error().to_string());
      auto records = hadrim::decode::cell::decode_generated::parse_quote_ticks(*table);
      if (!records) die("parse failed");
      hadrim::append_records<Tick>(all, std::move(*records));
    }
  }
  return all.size();
}

// `calls` requests at once, each for a share of the answer; their records are held until the
// last is in.
std::size_t request(const std::shared_ptr<hadrim::HadrimClient>& client, std::size_t calls) {
  using Answer = quotarch::Result<hadrim::Records<Tick>>;
  std::vector<quotarch::runtime::JoinHandle<Answer>> tasks;
  for (std::size_t i = 0; i < calls; ++i) {
    tasks.push_back(
        quotarch::runtime::spawn(client->stock_history_quote("SPY", "20240102").into_future()));
  }
  std::vector<hadrim::Records<Tick>> held;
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

// The stand-in's ceiling: one call of the same request on `channel`, every chunk read (the
// channel parses only its outer message) and dropped, its announced payload counted, or, with
// `inflate`, decompressed on this task into one reused buffer; the payload bytes it carried.
asio::awaitable<std::size_t> read_call(std::shared_ptr<Channel> channel, bool inflate) {
  proto::StockHistoryQuoteRequest request;
  request.query_info = hadrim::build_query_info({}, "bench", "bench-session");
  request.params.emplace();
  request.params->symbol = "SPY";
  request.params->date = "20240102";
  // Named first: GCC 12 mishandles by-value arguments of a coroutine inside co_await.
  auto opening =
      proto::beta_kestrium::get_stock_history_quote(std::move(channel), std::move(request));
  auto call = co_await std::move(opening);
  if (!call) die("call: " + call.error().to_string().str());
  const std::unique_ptr<ZSTD_DCtx, decltype(&ZSTD_freeDCtx)> ctx(
      inflate ? ZSTD_createDCtx() : nullptr, &ZSTD_freeDCtx);
  std::vector<std::uint8_t> out(inflate ? kChunkBytes : 0);
  std::size_t bytes = 0;
  while (auto item = co_await call->next()) {
    if (!*item) die("read: " + item->error().to_string().str());
    const proto::ResponseData& chunk = **item;
    if (!inflate) {
      bytes += static_cast<std::size_t>(std::max(0, chunk.original_size));
      continue;
    }
    const std::size_t n = ZSTD_decompressDCtx(ctx.get(), out.data(), out.size(),
                                              chunk.compressed_data.data(),
                                              chunk.compressed_data.size());
    if (ZSTD_isError(n)) die(ZSTD_getErrorName(n));
    bytes += n;
  }
  co_return bytes;
}

// Where the reading task of one request spends its time: in the stream's next() (waiting for the
// network and framing) or outside it (waiting for decode replies, visiting the chunks).
struct ReaderClock {
  double in_next = 0;
  std::size_t chunks = 0;
};

// A response stream that times its next().
class TimedStream {
 public:
  TimedStream(quotarch::grpc::stream::ServerStreaming s, ReaderClock& clock)
      : s_(std::move(s)), clock_(&clock) {}
  asio::awaitable<std::optional<quotarch::grpc::stream::ServerStreaming::Item>> next() {
    const auto t0 = Clock::now();
    auto reading = s_.next();
    auto item = co_await std::move(reading);
    clock_->in_next += std::chrono::duration<double>(Clock::now() - t0).count();
    if (item && *item) ++clock_->chunks;
    co_return item;
  }
  std::shared_ptr<const quotarch::grpc::decoder_pool::DecoderHandle> decoder() const {
    return s_.decoder();
  }

 private:
  quotarch::grpc::stream::ServerStreaming s_;
  ReaderClock* clock_;
};

// One request's answer read into records on `decoder`, as a buffered request reads it, with its
// reader's time split; the records.
asio::awaitable<std::size_t> probe_call(std::shared_ptr<Channel> channel,
                                        quotarch::grpc::decoder_pool::DecoderHandle decoder,
                                        ReaderClock& clock) {
  proto::StockHistoryQuoteRequest request;
  request.query_info = hadrim::build_query_info({}, "bench", "bench-session");
  request.params.emplace();
  request.params->symbol = "SPY";
  request.params->date = "20240102";
  const std::size_t max = channel->max_message_size();
  auto opening =
      proto::beta_kestrium::get_stock_history_quote(std::move(channel), std::move(request));
  auto call = co_await std::move(opening);
  if (!call) die("call: " + call.error().to_string().str());
  auto stream = std::move(*call).with_decoder(
      std::make_shared<const quotarch::grpc::decoder_pool::DecoderHandle>(std::move(decoder)));
  auto reading = hadrim::stream::collect_records<Tick>(
      TimedStream(std::move(stream), clock), max,
      [](const proto::DataTable& t) {
        return hadrim::decode::cell::decode_generated::parse_quote_ticks(t);
      });
  auto got = co_await std::move(reading);
  if (!got) die("read: " + got.error().to_string());
  if (!got->records) die("records: " + got->records.error().to_string());
  co_return got->records->size();
}

// The sum of what the tasks give, once all have ended.
std::size_t sum_of(std::vector<quotarch::runtime::JoinHandle<std::size_t>>& tasks) {
  std::size_t sum = 0;
  for (auto& t : tasks) {
    auto r = t.join_blocking();
    if (!r) die("task: " + r.error().message.str());
    sum += *r;
  }
  return sum;
}

// One call on each channel at once; the payload bytes of all.
std::size_t read_calls(const std::vector<std::shared_ptr<Channel>>& channels, bool inflate) {
  std::vector<quotarch::runtime::JoinHandle<std::size_t>> tasks;
  for (const auto& ch : channels) tasks.push_back(quotarch::runtime::spawn(read_call(ch, inflate)));
  return sum_of(tasks);
}

struct Phase {
  double seconds = 1e300;  // best of the repetitions
  std::size_t peak_kb = 0;
  std::size_t start_kb = 0;
};

Phase measure(std::size_t repetitions, std::size_t expected,
              const std::function<std::size_t()>& run) {
  Phase p;
  p.start_kb = status_kb("VmRSS:");
  for (std::size_t i = 0; i < repetitions; ++i) {
    const auto t0 = Clock::now();
    const std::size_t got = run();
    p.seconds = std::min(p.seconds, std::chrono::duration<double>(Clock::now() - t0).count());
    if (got != expected) {
      die("got " + std::to_string(got) + " of " + std::to_string(expected));
    }
  }
  p.peak_kb = status_kb("VmHWM:");
  return p;
}

// The historical stand-in, serving each call a 1/`channels` share of the answer; its gRPC port.
std::uint16_t start_stand_in(std::unique_ptr<PythonPeer>& peer, const Chunks& chunks,
                             std::size_t channels) {
  auto stand_in =
      PythonPeer::start({.script = "hadrim/server.py", .lifetime = std::chrono::seconds(600)});
  if (!stand_in) die(stand_in.error());
  peer = std::move(*stand_in);
  nlohmann::json messages = nlohmann::json::array();
  for (const auto& m : chunks.messages) messages.push_back(hex(m));
  const nlohmann::json plan = {{"messages_hex", messages}, {"repeat", chunks.repeat / channels}};
  auto scripted =
      peer->command("script", {{"script", {{"default", plan}}}}, std::chrono::seconds(120));
  if (!scripted) die(scripted.error());
  return peer->info().at("grpc_port").get<std::uint16_t>();
}

// The one-channel "read + zstd" ceiling of the running TLS stand-in at localhost:`port`: the
// best seconds of `repetitions` calls and the payload bytes of one.
std::pair<double, std::size_t> external_ceiling(std::uint16_t port, std::size_t repetitions) {
  auto tls = hadrim::build_tls_config();
  if (!tls) die(tls.error().to_string());
  auto ch = quotarch::runtime::block_on(Channel::connect_tls_with_max_message_size(
      "localhost", port, *tls, quotarch::config::DirectConfig{}.hadrim.max_message_size));
  if (!ch) die(ch.error().message.str());
  if (!*ch) die(ch->error().to_string().str());
  const std::vector<std::shared_ptr<Channel>> opened{Channel::into_shared(std::move(**ch))};
  const std::size_t bytes = read_calls(opened, true);  // warm: the first call's allocations
  double best = 1e300;
  for (std::size_t i = 0; i < repetitions; ++i) {
    const auto t0 = Clock::now();
    if (read_calls(opened, true) != bytes) die("the stand-in's answer changed size");
    best = std::min(best, std::chrono::duration<double>(Clock::now() - t0).count());
  }
  return {best, bytes};
}

// `channels` of the library's bare cleartext channels to the stand-in's gRPC `port`.
std::vector<std::shared_ptr<Channel>> open_bare_channels(std::uint16_t port, std::size_t channels) {
  std::vector<std::shared_ptr<Channel>> opened;
  for (std::size_t i = 0; i < channels; ++i) {
    auto ch = quotarch::runtime::block_on(Channel::connect_h2c_with_max_message_size(
        "127.0.0.1", port, quotarch::config::DirectConfig{}.hadrim.max_message_size));
    if (!ch) die(ch.error().message.str());
    if (!*ch) die(ch->error().to_string().str());
    opened.push_back(Channel::into_shared(std::move(**ch)));
  }
  return opened;
}

// One phase, in this process: "zstd", "records", "tables", the channel count, or
// "ceiling-N" / "inflate-N" (the stand-in's ceiling through N channels).
Phase run_phase(const std::string& phase, const Chunks& chunks, std::size_t rows,
                std::size_t repetitions) {
  std::size_t bytes = 0;
  for (auto n : chunks.payload) bytes += n;
  bytes *= chunks.repeat;
  if (phase == "zstd") return measure(repetitions, bytes, [&] { return zstd_alone(chunks); });
  if (phase == "records") return measure(repetitions, rows, [&] { return records_in_place(chunks); });
  if (phase == "tables") {
    return measure(repetitions, rows, [&] { return records_through_tables(chunks); });
  }
  std::unique_ptr<PythonPeer> stand_in;
  if (phase.starts_with("ceiling-") || phase.starts_with("inflate-")) {
    const bool inflate = phase.starts_with("inflate-");
    const std::size_t channels = std::stoull(phase.substr(8));
    const std::uint16_t port = start_stand_in(stand_in, chunks, channels);
    const std::vector<std::shared_ptr<Channel>> opened = open_bare_channels(port, channels);
    return measure(repetitions, bytes, [&] { return read_calls(opened, inflate); });
  }
  if (phase.starts_with("probe-")) {
    const std::size_t channels = std::stoull(phase.substr(6));
    const std::uint16_t port = start_stand_in(stand_in, chunks, channels);
    const std::vector<std::shared_ptr<Channel>> opened = open_bare_channels(port, channels);
    const auto sizes = hadrim::decoder_sizes(quotarch::config::DirectConfig{}, channels);
    auto pool = quotarch::grpc::decoder_pool::DecoderPool::new_two_stage(
        sizes.stage1_threads, sizes.ring_size, sizes.stage2_threads, sizes.queue_depth);
    if (!pool) die(pool.error().to_string().str());
    std::vector<ReaderClock> clocks(channels);
    const Phase p = measure(repetitions, rows, [&] {
      clocks.assign(channels, ReaderClock{});
      std::vector<quotarch::runtime::JoinHandle<std::size_t>> tasks;
      for (std::size_t i = 0; i < channels; ++i) {
        const auto& handle = pool->handles()[i % pool->handles().size()];
        tasks.push_back(quotarch::runtime::spawn(probe_call(opened[i], handle, clocks[i])));
      }
      return sum_of(tasks);
    });
    for (std::size_t i = 0; i < channels; ++i) {
      std::fprintf(stderr, "reader %zu: %zu chunks, %.3f s of %.3f s in next() (%.1f ms a chunk), "
                   "%.1f ms a chunk outside it\n",
                   i, clocks[i].chunks, clocks[i].in_next, p.seconds,
                   1e3 * clocks[i].in_next / std::max<std::size_t>(1, clocks[i].chunks),
                   1e3 * (p.seconds - clocks[i].in_next) /
                       std::max<std::size_t>(1, clocks[i].chunks));
    }
    return p;
  }
  const std::size_t channels = std::stoull(phase);
  auto galdor = quotarch::bench::start_galdor(std::chrono::seconds(600));
  if (!galdor) die(galdor.error());
  const std::uint16_t port = start_stand_in(stand_in, chunks, channels);

  quotarch::config::DirectConfig config = quotarch::bench::logging_in_at(**galdor);
  config.hadrim.host = "127.0.0.1";
  config.hadrim.port = port;
  config.hadrim.tls = false;
  config.hadrim.concurrent_requests = channels;
  config.hadrim.override_tier_clamp = true;
  auto connected = quotarch::bench::connect_historical(config);
  if (!connected) die(connected.error());
  const std::shared_ptr<hadrim::HadrimClient> client = std::move(*connected);
  return measure(repetitions, rows, [&] { return request(client, channels); });
}

Chunks build_chunks(std::size_t mb) {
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
  return chunks;
}

std::size_t rows_of(const Chunks& chunks) {
  Chunks once = chunks;
  once.repeat = 1;
  return records_in_place(once) * chunks.repeat;
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t mb = 200;
  std::size_t repetitions = 3;
  std::string phase;
  std::uint16_t ceiling_of = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (a.starts_with("--ceiling-of=")) {
      ceiling_of = static_cast<std::uint16_t>(std::stoul(std::string(a.substr(13))));
    } else if (a.starts_with("--mb=")) {
      mb = std::stoull(std::string(a.substr(5)));
    } else if (a.starts_with("--repetitions=")) {
      repetitions = std::max<std::size_t>(1, std::stoull(std::string(a.substr(14))));
    } else if (a.starts_with("--phase=")) {
      phase = std::string(a.substr(8));
    } else {
      die("unknown argument " + std::string(a));
    }
  }
  if (ceiling_of != 0) {
    const auto [seconds, bytes] = external_ceiling(ceiling_of, repetitions);
    std::printf("%.6f %zu\n", seconds, bytes);
    return 0;
  }
  const Chunks chunks = build_chunks(mb);
  const std::size_t rows = rows_of(chunks);
  if (!phase.empty()) {
    const Phase p = run_phase(phase, chunks, rows, repetitions);
    std::printf("%.6f %zu %zu\n", p.seconds, p.peak_kb, p.start_kb);
    return 0;
  }

  std::size_t distinct_payload = 0;
  for (auto n : chunks.payload) distinct_payload += n;
  std::size_t compressed = 0;
  for (const auto& m : chunks.messages) compressed += m.size();
  const double total = static_cast<double>(distinct_payload) * chunks.repeat;
  const double record_mib = static_cast<double>(rows * sizeof(Tick)) / (1 << 20);
  std::printf("answer: %zu chunks, %.1f MB uncompressed (%.2f MiB each), %.1f MB on the wire; "
              "%zu QuoteTick records (%.1f MiB)\n",
              kDistinct * chunks.repeat, total / 1e6,
              static_cast<double>(distinct_payload) / kDistinct / (1 << 20),
              static_cast<double>(compressed) * chunks.repeat / 1e6, rows, record_mib);

  auto child = [&](const std::string& name) {
    const std::string cmd = std::string(argv[0]) + " --phase=" + name + " --mb=" +
                            std::to_string(mb) + " --repetitions=" + std::to_string(repetitions);
    FILE* out = ::popen(cmd.c_str(), "r");
    if (out == nullptr) die("cannot start " + cmd);
    Phase p;
    const int got = std::fscanf(out, "%lf %zu %zu", &p.seconds, &p.peak_kb, &p.start_kb);
    if (::pclose(out) != 0 || got != 3) die(cmd + " failed");
    return p;
  };
  auto line = [&](const char* what, const Phase& p) {
    const double grown = static_cast<double>(p.peak_kb - std::min(p.peak_kb, p.start_kb)) / 1024;
    std::printf("  %-48s %8.1f MB/s   peak RSS %5zu MiB (+%5.0f MiB)\n", what, total / p.seconds / 1e6,
                p.peak_kb / 1024, grown);
    return grown;
  };
  const Phase zstd = child("zstd");
  line("zstd alone, one thread", zstd);
  const Phase base = child("records");
  line("one thread: decompress + read into records", base);
  const Phase tables = child("tables");
  line("one thread: decompress + DataTable + parse", tables);
  std::printf("  ratio one-thread decode / zstd alone: %.2f; in place / through tables: %.2f\n",
              zstd.seconds / base.seconds, tables.seconds / base.seconds);
  const double per_channel_mib =
      16.0 + static_cast<double>(quotarch::hadrim::stream::read_ahead_held_at_most(
                 quotarch::hadrim::stream::detail::kReadAheadBytes,
                 quotarch::config::DirectConfig{}.hadrim.max_message_size)) /
                 (1 << 20);
  for (std::size_t channels : {1, 4, 8}) {
    const Phase p = child(std::to_string(channels));
    const std::string what = "end to end, " + std::to_string(channels) + " channel(s), " +
                             std::to_string(channels) + " request(s)";
    const double grown = line(what.c_str(), p);
    const double bound = record_mib + per_channel_mib * static_cast<double>(channels);
    std::printf("    ratio to one-thread decode: %.2f; peak growth / (records + %.1f MiB x %zu): "
                "%.2f (target <= 1)\n",
                base.seconds / p.seconds, per_channel_mib, channels, grown / bound);
    const std::string n = std::to_string(channels);
    const Phase dropped = child("ceiling-" + n);
    line(("stand-in ceiling, " + n + " channel(s): read, dropped").c_str(), dropped);
    const Phase inflated = child("inflate-" + n);
    line(("stand-in ceiling, " + n + " channel(s): read + zstd").c_str(), inflated);
    std::printf("    end to end / ceiling: %.2f (read, dropped), %.2f (read + zstd; target >= 0.9)\n",
                dropped.seconds / p.seconds, inflated.seconds / p.seconds);
  }
  return 0;
}
