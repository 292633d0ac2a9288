#pragma once

// A historical response, read one ResponseData chunk at a time: `decode_chunk` turns one chunk
// into a DataTable (on the decoder pool when the stream carries a handle, else on the calling
// task), `for_each_chunk` hands each decoded chunk on under the answer's header rule, and
// `collect_stream` reads a whole response into one table. `collect_stream` and the streamed
// road read the next chunk only after the previous one is handled, so a stream's chunks are
// decoded one at a time; a buffered answer's records (`collect_records`) may decode a few of its
// chunks at once, and still keep stream order.

#include <algorithm>
#include <asio/awaitable.hpp>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "common/small_fifo.h"
#include "error/error.h"
#include "grpc/decoder_pool.h"
#include "hadrim/decode/cell/decode_generated.h"
#include "hadrim/decode/cell/wire.h"
#include "hadrim/decode/dual_type_columns.h"
#include "hadrim/decode/error.h"
#include "hadrim/decode/transport.h"
#include "hadrim/ordered_records.h"
#include "hadrim/tick_buffer.h"
#include "proto/response.h"

namespace quotarch::hadrim::stream {

// The chunk as a DataTable, decoded under the cap `max`. With a handle the pool does the work
// (the wait for room in its intake and for its reply are the only suspensions); a refused
// submission is Transport/DecoderPoisoned, a reply dropped unanswered Transport/
// DecoderReplyDropped, and the pool's own result comes back unchanged. A `converter` is offered
// the decompressed payload first (transport::decode_payload).
asio::awaitable<Result<proto::DataTable>> decode_chunk(
    proto::ResponseData chunk, const grpc::decoder_pool::DecoderHandle* handle, std::size_t max,
    std::shared_ptr<decode::transport::PayloadConverter> converter = nullptr);

// decode_chunk on the pool in two halves, so that the reader can do other work while the chunk
// decodes: the chunk queued (or the refusal), then its reply awaited.
asio::awaitable<Result<grpc::decoder_pool::ReplyReceiver>> submit_chunk(
    proto::ResponseData chunk, const grpc::decoder_pool::DecoderHandle& handle, std::size_t max,
    std::shared_ptr<decode::transport::PayloadConverter> converter);
asio::awaitable<Result<proto::DataTable>> receive_chunk(grpc::decoder_pool::ReplyReceiver& reply);

// How much of an answer is decoded where it arrives instead of on the decoder pool: its first
// chunks, for as long as their payloads (the largest of what the chunk announces, what its
// frame states and its own bytes; a frame that states nothing is not small) come to at
// most this many bytes in all. A hand-off to the pool and back wakes two decode threads and
// the reader again: up to about this size the chunk is decoded here sooner, and for less CPU,
// than the pool answers it (bench_decoder_pool, small chunks one at a time: the two are level
// at about four times this); a larger answer spends that much here and goes on through the
// pool, which keeps its throughput and its bound on memory.
inline constexpr std::size_t kDecodeHereBytes = 64u << 10;

// The bytes of an answer still to be decoded where they arrive. Once a chunk goes to the pool,
// every later chunk of the answer does too.
class DecodeHere {
 public:
  explicit DecodeHere(std::size_t bytes = 0) noexcept : left_(bytes) {}
  // True when `chunk` is decoded here; its bytes are then spent.
  bool take(const proto::ResponseData& chunk) noexcept;

 private:
  std::size_t left_;
};

// A response stream as the collection reads it: `next()` yields each chunk, then at most one
// error, then nothing; `decoder()` is the decode handle of its channel, if any.
template <class S>
concept ResponseStream = requires(S& s) {
  {s.next()};
  { s.decoder() } -> std::convertible_to<std::shared_ptr<const grpc::decoder_pool::DecoderHandle>>;
};

namespace detail {

// The core error of whatever a stream reports (a channel error, or already an Error).
template <class E>
Error stream_error(E&& e) {
  if constexpr (std::same_as<std::remove_cvref_t<E>, Error>) {
    return std::forward<E>(e);
  } else {
    return Error::from(std::forward<E>(e));
  }
}

// Decode/Codec: "chunk {} headers drifted from first-chunk schema; first: [{}]; chunk: [{}]".
Error header_drift(std::uint64_t chunk_index, const std::vector<std::string>& first,
                   const std::vector<std::string>& chunk);

// One row per 64 bytes of announced payload, bounded by the cap; 0 when nothing is announced.
std::size_t announced_rows(std::int32_t original_size, std::size_t max) noexcept;

// How many chunks of one buffered answer are decoding at once on the pool, and the bound on the
// further chunks its reader reads ahead meanwhile (the largest message of the production preset;
// one message more may be held, read_ahead_held_at_most), so that the server's window keeps
// moving while the decoders are busy.
inline constexpr std::size_t kChunksInFlight = 3;
inline constexpr std::size_t kReadAheadBytes = 4u << 20;

}  // namespace detail

// Reads `stream` to its end and returns every chunk's rows in order under one schema: the first
// non-empty header list. Header-less chunks are accepted; any other list must equal the schema
// byte for byte, else the collection fails with the header-drift error. The first failure
// discards everything collected; a stream with no chunks gives an empty table. The first
// `here_bytes` of the answer are decoded where they arrive (DecodeHere).
template <ResponseStream S>
asio::awaitable<Result<proto::DataTable>> collect_stream(S stream, std::size_t max,
                                                         std::size_t here_bytes = 0) {
  // Our own reference: the handle stays valid while a decode is awaited.
  const std::shared_ptr<const grpc::decoder_pool::DecoderHandle> handle = stream.decoder();
  DecodeHere here(handle == nullptr ? 0 : here_bytes);
  proto::DataTable out;
  std::uint64_t accepted = 0;
  for (;;) {
    auto item = co_await stream.next();
    if (!item) co_return out;
    if (!*item) co_return vexa::unexpected(detail::stream_error(std::move(item->error())));
    proto::ResponseData& chunk = **item;
    if (out.data_table.empty()) {
      const std::size_t need = detail::announced_rows(chunk.original_size, max);
      if (need > out.data_table.capacity()) out.data_table.reserve(need);
    }
    const auto* pool = here.take(chunk) ? nullptr : handle.get();
    auto table = co_await decode_chunk(std::move(chunk), pool, max);
    if (!table) co_return vexa::unexpected(std::move(table.error()));
    if (out.headers.empty()) {
      out.headers = std::move(table->headers);
    } else if (!table->headers.empty() && table->headers != out.headers) {
      co_return vexa::unexpected(detail::header_drift(accepted, out.headers, table->headers));
    }
    auto& rows = table->data_table;
    if (out.data_table.empty() && out.data_table.capacity() < rows.size()) {
      out.data_table = std::move(rows);
    } else {
      out.data_table.insert(out.data_table.end(), std::make_move_iterator(rows.begin()),
                            std::make_move_iterator(rows.end()));
    }
    ++accepted;
  }
}

// What a chunk read ahead counts against the bound: its compressed bytes as they came, and the
// message itself, so that chunks without a payload count too.
inline constexpr std::size_t held_size(std::size_t compressed_bytes) noexcept {
  return sizeof(proto::ResponseData) + compressed_bytes;
}
inline std::size_t held_size(const proto::ResponseData& chunk) noexcept {
  return held_size(chunk.compressed_data.size());
}

// The most that for_each_chunk holds read ahead: less than `read_ahead` before its last read,
// plus that one message, of up to `max_message` bytes.
inline constexpr std::size_t read_ahead_held_at_most(std::size_t read_ahead,
                                                     std::size_t max_message) noexcept {
  return read_ahead == 0 ? held_size(max_message) : read_ahead - 1 + held_size(max_message);
}

// One decoded chunk as `for_each_chunk` hands it on. `table.headers` is the chunk's effective
// header list: its own when it has one, else the answer's schema, else empty (no schema yet).
// The rows are the visitor's to take; the header list must be left as it is.
struct Chunk {
  std::uint64_t index;  // among the chunks of this read that passed the header rule, from 0
  proto::DataTable& table;
};

// No converter for any chunk: every chunk is decoded as a table.
struct TablesOnly {
  std::shared_ptr<decode::transport::PayloadConverter> operator()() const noexcept { return {}; }
};

// Reads `stream` to its end and hands each chunk on in stream order: each chunk is decoded, held
// to the header rule and handed to `visit(Chunk&)`. The schema is the first non-empty header
// list; a header-less chunk is read under it; any other list must equal it byte for byte, else
// the read stops with the header-drift error. `visit` returns Result<void>, or an awaitable of
// it that the read waits for before it goes on: an error stops the read with it. The result is
// the first stream, decode, drift or visitor error in stream order, else success; the stream is
// released before the read completes. `converter()` gives, just before each chunk is queued for
// decoding, the converter offered that chunk's payload (decode_chunk).
// With `depth` 1 the next chunk is read only once the last one is visited, so a read holds one
// chunk. With a decoder pool and a larger `depth`, up to `depth` chunks are decoding at once, the
// visits still in stream order: the converters must then not depend on the visits of the chunks
// before theirs. While they decode, the read goes on for as long as the chunks read and not yet
// queued hold less than `read_ahead` bytes (each counted by held_size), so that the network is
// not left idle; those wait, in order, for a free place in the pool. The size of a message is
// known only once it is read, so the last one read may pass the bound: at most
// read_ahead_held_at_most bytes are held. A read ahead of 0 reads only into a free place.
// The first `here_bytes` of the answer are decoded on the reading task (DecodeHere), the rest
// on the pool.
template <ResponseStream S, class Visit, class Converter = TablesOnly>
asio::awaitable<Result<void>> for_each_chunk(S stream, std::size_t max, Visit visit,
                                             Converter converter = {}, std::size_t depth = 1,
                                             std::size_t read_ahead = 0,
                                             std::size_t here_bytes = 0) {
  using Next = typename decltype(stream.next())::value_type;
  // Our own reference: the handle stays valid while a decode is awaited.
  const std::shared_ptr<const grpc::decoder_pool::DecoderHandle> handle = stream.decoder();
  std::vector<std::string> schema;
  std::uint64_t index = 0;
  // In order: a chunk queued on the pool, or one decoded here already.
  using Decoding = std::variant<grpc::decoder_pool::ReplyReceiver, grpc::decoder_pool::DecodeReply>;
  // Inside the frame: as many as a buffered answer decodes at once, and two chunks read ahead.
  common::SmallFifo<Decoding, detail::kChunksInFlight> decoding;
  common::SmallFifo<proto::ResponseData, 2> held;  // read ahead, in order, waiting for a place
  const auto reply_in = [](const Decoding& d) {
    return d.index() == 1 || std::get<0>(d).is_ready();
  };
  std::size_t held_bytes = 0;
  std::optional<Error> ended_with;  // what ended the reading, once the chunks before it are done
  bool ended = false;
  DecodeHere here(handle == nullptr ? 0 : here_bytes);
  for (;;) {
    Result<proto::DataTable> table = proto::DataTable{};
    if (handle == nullptr || depth <= 1) {
      auto reading = stream.next();
      Next item = co_await std::move(reading);
      if (!item) co_return Result<void>();
      if (!*item) co_return vexa::unexpected(detail::stream_error(std::move(item->error())));
      const auto* pool = here.take(**item) ? nullptr : handle.get();
      auto decoded = decode_chunk(std::move(**item), pool, max, converter());
      table = co_await std::move(decoded);
    } else {
      for (;;) {
        // The chunks held go first into every free place.
        while (!held.empty() && decoding.size() < depth) {
          held_bytes -= held_size(held.front());
          if (here.take(held.front())) {
            const auto offered = converter();
            decoding.push_back(Decoding(
                std::in_place_index<1>,
                decode::transport::decode_response(held.front(), max, offered.get())));
            held.pop_front();
            continue;
          }
          auto submitting = submit_chunk(std::move(held.front()), *handle, max, converter());
          held.pop_front();
          Result<grpc::decoder_pool::ReplyReceiver> reply = co_await std::move(submitting);
          if (!reply) {
            // Nothing after a refused chunk is decoded.
            ended_with.emplace(std::move(reply.error()));
            ended = true;
            held.clear();
            held_bytes = 0;
            break;
          }
          decoding.push_back(Decoding(std::in_place_index<0>, std::move(*reply)));
        }
        // Read on while there is a place or room to hold, unless the first reply is in.
        if (ended || (!decoding.empty() && reply_in(decoding.front()))) break;
        if (decoding.size() >= depth && held_bytes >= read_ahead) break;
        auto reading = stream.next();
        Next item = co_await std::move(reading);
        if (!item || !*item) {
          if (item) ended_with.emplace(detail::stream_error(std::move(item->error())));
          ended = true;
          continue;  // the chunks held before the end still take their places
        }
        held_bytes += held_size(**item);
        held.push_back(std::move(**item));
      }
      if (decoding.empty()) {
        if (ended_with) co_return vexa::unexpected(std::move(*ended_with));
        co_return Result<void>();
      }
      if (auto* decoded = std::get_if<1>(&decoding.front())) {
        table = std::move(*decoded);
      } else {
        auto receiving = receive_chunk(std::get<0>(decoding.front()));
        table = co_await std::move(receiving);
      }
      decoding.pop_front();
    }
    if (!table) co_return vexa::unexpected(std::move(table.error()));
    // A header-less chunk borrows the schema for the visit; the first list becomes the schema
    // once its chunk is visited.
    const bool lent = table->headers.empty() && !schema.empty();
    const bool first = schema.empty();
    if (lent) {
      table->headers.swap(schema);
    } else if (!first && table->headers != schema) {
      co_return vexa::unexpected(detail::header_drift(index, schema, table->headers));
    }
    Chunk chunk{index, *table};
    Result<void> visited;
    if constexpr (std::is_same_v<std::invoke_result_t<Visit&, Chunk&>,
                                 asio::awaitable<Result<void>>>) {
      auto op = visit(chunk);  // named: GCC 12 destroys an awaited temporary twice
      visited = co_await std::move(op);
    } else {
      visited = visit(chunk);
    }
    if (lent) table->headers.swap(schema);
    if (!visited) co_return visited;
    if (first) schema = std::move(table->headers);
    ++index;
  }
}

// A parser of one table into records (the tick parsers of hadrim/decode).
template <class P, class Tick>
concept TableParser = requires(P& p, const proto::DataTable& t) {
  { p(t) } -> std::same_as<vexa::Expected<std::vector<Tick>, decode::error::DecodeError>>;
};

// Reads `stream` to its end and decodes it into records chunk by chunk: each chunk's rows are
// parsed under the answer's schema (the first non-empty header list) as soon as the chunk is
// in, and the chunk is dropped. The outcome is exactly that of collect_stream followed by
// `parse` of the whole table: a stream, decode or header-drift error wins over a parse error
// of an earlier chunk (after a parse failure the stream is still read to its end, converting
// nothing), the first failing row's error is the one reported, and a missing required column
// names the rows of the whole answer. Rows that arrive before any header list wait, as
// tables, for the schema.
//
// The outer result is the read's (what would fail the attempt); `records` the parse's, which
// the request reports once its attempts are over.
template <class Tick>
struct Converted {
  Result<Records<Tick>> records;
};

namespace detail {

// The readings in place of the records that have one, one overload per record type.
using decode::cell::decode_generated::parse_wire_rows;
using decode::dual_type_columns::parse_wire_rows;

// Whether the records have a reading in place.
template <class Tick>
concept WireReadable = requires(std::span<const std::uint8_t> payload,
                                std::span<const std::string_view> headers,
                                std::vector<decode::cell::WireCell>& cells, Records<Tick>& out) {
  { parse_wire_rows(payload, headers, std::size_t{}, cells, out) } -> std::same_as<bool>;
};

// The records of one answer, and the reading of its payloads straight into them. The reader
// sets the schema once it is known; a payload is taken only when every one of its rows can be
// read in place under its own header list, or under the schema when it has none, and its own
// list (if any) equals the schema (if any). Anything else is left to the table path, which
// then gives the same records or the error, in its own order.
template <class Tick>
class RecordSink final : public decode::transport::PayloadConverter {
 public:
  Records<Tick> records;

  bool convert(std::span<const std::uint8_t> payload, std::vector<std::string>& headers) override {
    converted_ = 0;
    if constexpr (WireReadable<Tick>) {
      if (!decode::cell::wire::scan_table(payload, shape_)) return false;
      std::span<const std::string_view> own(shape_.headers);
      std::span<const std::string_view> under = own;
      if (own.empty()) {
        if (shape_.rows != 0 && schema_views_.empty()) return false;  // they wait as a table
        under = schema_views_;
      } else if (!schema_views_.empty() && !std::ranges::equal(own, schema_views_)) {
        return false;  // drift: reported by the table path after the decoder's own checks
      }
      const std::size_t before = records.size();
      try {
        if (!parse_wire_rows(payload, under, shape_.rows, cells_, records)) return false;
        headers.assign(own.begin(), own.end());
      } catch (const std::bad_alloc&) {
        // Left to the table path, whose request reports the memory it could not have.
        truncate_records(records, before);
        headers.clear();
        return false;
      }
      converted_ = shape_.rows;
      return true;
    } else {
      (void)payload;
      (void)headers;
      return false;
    }
  }

  // The schema of the answer, once: the first non-empty header list.
  void set_schema(const std::vector<std::string>& schema) {
    if (!schema_.empty() || schema.empty()) return;
    schema_ = schema;
    schema_views_.assign(schema_.begin(), schema_.end());
  }

  // Rows the last payload offered gave straight into the records (0 when it took the table
  // path), read once after its decode completed.
  std::size_t take_converted() noexcept { return std::exchange(converted_, 0); }

 private:
  std::vector<std::string> schema_;
  std::vector<std::string_view> schema_views_;
  decode::cell::wire::TableShape shape_;
  std::vector<decode::cell::WireCell> cells_;
  std::size_t converted_ = 0;
};

}  // namespace detail

namespace detail {

// The reading in place of any record type that has one.
struct ReadWireRows {
  template <class Out>
  bool operator()(std::span<const std::uint8_t> payload, std::span<const std::string_view> headers,
                  std::size_t rows, std::vector<decode::cell::WireCell>& cells, Out& out) const {
    return parse_wire_rows(payload, headers, rows, cells, out);
  }
};

// Whether an answer's chunks can be read in place by several decode threads at once: records
// held as bytes that have a reading in place.
template <class Tick>
concept OrderedReadable = WireReadable<Tick> && std::is_same_v<Records<Tick>, TickBuffer<Tick>>;

// The table side of collect_records, in stream order: the rows of the chunks that come through
// their tables, parsed under the answer's schema into `add(records)`, and the one decode failure.
template <class Tick, class P>
struct TableRows {
  P parse;
  std::vector<proto::DataTable> waiting;  // rows that came before any header list
  std::optional<decode::error::DecodeError> failed;
  std::uint64_t rows = 0;                 // of the whole answer, for a missing column

  // Parses a table's rows into `add`, unless a parse has failed already (which keeps nothing).
  template <class Add>
  void convert(const proto::DataTable& table, Add& add) {
    if (failed || table.data_table.empty()) return;
    auto records = parse(table);
    if (!records) {
      failed.emplace(std::move(records.error()));
      return;
    }
    add(std::move(*records));
  }

  // A chunk that came through its table.
  template <class Add>
  void chunk(proto::DataTable& table, Add& add) {
    rows += table.data_table.size();
    if (table.headers.empty()) {
      if (!table.data_table.empty()) waiting.push_back(std::move(table));
      return;
    }
    for (auto& w : waiting) {
      w.headers = table.headers;
      convert(w, add);
    }
    waiting.clear();
    convert(table, add);
  }

  // The answer once the read is over: the records `take()` gives once the rows still waiting
  // are added, or the failure.
  template <class Add, class Take>
  Converted<Tick> finish(Add& add, Take take) {
    for (auto& w : waiting) convert(w, add);
    if (failed) {
      if (auto* missing = failed->get_if<decode::error::MissingColumn>()) {
        auto whole = *missing;
        whole.rows = rows;
        return Converted<Tick>{vexa::unexpected(decode::error::to_error(whole))};
      }
      return Converted<Tick>{vexa::unexpected(decode::error::to_error(*failed))};
    }
    Records<Tick> records = take();
    if constexpr (!std::is_same_v<Records<Tick>, std::vector<Tick>>) records.shrink_to_fit();
    return Converted<Tick>{std::move(records)};
  }
};

// One chunk at a time: a payload that can be read in place (RecordSink) goes straight onto the
// records, the others through their tables.
template <class Tick, ResponseStream S, class P>
asio::awaitable<Result<Converted<Tick>>> collect_records_in_turn(S stream, std::size_t max, P parse,
                                                                 std::size_t here_bytes) {
  const auto sink = std::make_shared<RecordSink<Tick>>();
  Records<Tick>& out = sink->records;
  TableRows<Tick, P> tables{std::move(parse)};
  auto add = [&](std::vector<Tick>&& records) { append_records<Tick>(out, std::move(records)); };
  // Rows read in place land behind what is converted already, so not while rows wait for the
  // schema (they come first), and not after a failure (which keeps nothing).
  const auto converter = [&]() -> std::shared_ptr<decode::transport::PayloadConverter> {
    if (!WireReadable<Tick> || tables.failed || !tables.waiting.empty()) return nullptr;
    return sink;
  };
  auto read = for_each_chunk(
      std::move(stream), max,
      [&](Chunk& chunk) -> Result<void> {
        tables.rows += sink->take_converted();
        sink->set_schema(chunk.table.headers);
        tables.chunk(chunk.table, add);
        if (tables.failed) out = Records<Tick>();
        return {};
      },
      converter, 1, 0, here_bytes);
  if (auto ok = co_await std::move(read); !ok) co_return vexa::unexpected(std::move(ok.error()));
  co_return tables.finish(add, [&] { return std::move(out); });
}

// Several chunks at once on the decoder pool, each read in place into its own rows of the
// answer (OrderedRecords); what is not read in place comes through its table in stream order.
template <class Tick, ResponseStream S, class P>
asio::awaitable<Result<Converted<Tick>>> collect_records_at_once(S stream, std::size_t max, P parse,
                                                                 std::size_t here_bytes) {
  using Answer = OrderedRecords<Tick, ReadWireRows>;
  const auto answer = std::make_shared<Answer>();
  // In stream order: those of the chunks decoding, and of the one being visited.
  common::SmallFifo<std::shared_ptr<typename Answer::ChunkPlacement>, kChunksInFlight + 1>
      placements;
  TableRows<Tick, P> tables{std::move(parse)};
  auto add = [&](std::vector<Tick>&& records) { answer->append(records); };
  const auto converter = [&]() -> std::shared_ptr<decode::transport::PayloadConverter> {
    auto placement = answer->next_placement();
    placements.push_back(placement);
    return placement;
  };
  auto read = for_each_chunk(
      std::move(stream), max,
      [&](Chunk& chunk) -> Result<void> {
        const Placement placed = placements.front()->placement();
        placements.pop_front();
        switch (placed.kind) {
          case Placement::Kind::Placed:
            tables.rows += placed.rows;
            break;
          case Placement::Kind::Hole: {
            tables.rows += placed.rows;
            if (tables.failed) break;
            auto records = tables.parse(chunk.table);
            if (!records) {
              tables.failed.emplace(std::move(records.error()));
            } else if (!answer->fill(placed, *records)) {
              return vexa::unexpected(Error::config_internal(
                  {"chunk ", chunk.index, " gave ", records->size(), " records for ", placed.rows,
                   " rows"}));
            }
            break;
          }
          case Placement::Kind::Table:
            tables.chunk(chunk.table, add);
            break;
        }
        if (tables.failed) answer->stop_in_place();
        return {};
      },
      converter, kChunksInFlight, kReadAheadBytes, here_bytes);
  if (auto ok = co_await std::move(read); !ok) co_return vexa::unexpected(std::move(ok.error()));
  co_return tables.finish(add, [&] { return answer->take(); });
}

}  // namespace detail

// Reads a buffered answer into its records (see Converted). With a decoder pool, records held as
// bytes are read several chunks at once, each chunk in place into its own rows of the answer
// while the network is read on; other records, or an answer without a pool, one chunk at a
// time. The answer's first `here_bytes` are decoded where they arrive (DecodeHere), the rest
// on the pool. Every way gives the same records and errors. The way is chosen here, before the
// read starts, and the read is that way's own coroutine.
template <class Tick, ResponseStream S, TableParser<Tick> P>
asio::awaitable<Result<Converted<Tick>>> collect_records(S stream, std::size_t max, P parse,
                                                         std::size_t here_bytes = kDecodeHereBytes) {
  if constexpr (detail::OrderedReadable<Tick>) {
    if (stream.decoder() != nullptr) {
      return detail::collect_records_at_once<Tick>(std::move(stream), max, std::move(parse),
                                                   here_bytes);
    }
  }
  return detail::collect_records_in_turn<Tick>(std::move(stream), max, std::move(parse),
                                               here_bytes);
}

}  // namespace quotarch::hadrim::stream
