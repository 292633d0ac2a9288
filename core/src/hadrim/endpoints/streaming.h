#pragma once

// The streamed request of every streamable builder endpoint: the response is read one chunk at a
// time and each chunk's records go to the caller's handler before the next chunk is read. One
// engine for every streamable row of the endpoint table; the builder's constants and static
// operations bind it to its endpoint.
//
// In order: the row's date checks (nothing else happens when one fails); the optional deadline
// around everything below; the DEBUG "gRPC streaming request" event and the requests counter;
// the latency clock; one permit of the client's request semaphore, held to the end; the
// streaming retry loop (per attempt a fresh session snapshot, the parameter message built anew,
// a channel of the pool, the call, and the stream read chunk by chunk into the handler); the
// latency sample on success. Nothing runs before the first resume; dropping the request at any
// wait releases everything it holds. A drop during a handler call that the handler marks with its
// gate waits for the call's end and takes effect at the next wait (runtime/handler_gate.h), so
// the permit and the stream are held until the call has returned.

#include <asio/awaitable.hpp>
#include <asio/error.hpp>
#include <asio/system_error.hpp>
#include <chrono>
#include <cstdint>
#include <exception>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "error/error.h"
#include "hadrim/client.h"
#include "hadrim/endpoints/buffered.h"
#include "hadrim/endpoints/chunk_handler.h"
#include "hadrim/endpoints/request.h"
#include "hadrim/macros.h"
#include "hadrim/query_info.h"
#include "hadrim/stream.h"
#include "observability/log.h"
#include "observability/metrics.h"
#include "runtime/handler_gate.h"
#include "runtime/task.h"

namespace quotarch::hadrim::macros {

// Decode/Codec: rows that came before any header list cannot be parsed, so they are never
// delivered as records.
Error rows_without_headers(std::uint64_t chunk_index, std::size_t rows);

// Config/Internal: a handler call that ended with an exception (a memory shortage as the
// out-of-memory error).
Error handler_failed(std::uint64_t chunk_index, std::exception_ptr failure);

// The handler of one request, the same in every attempt. Its calls never overlap: the read
// waits for each one before it reads on.
template <class Tick>
struct HandlerSlot {
  std::shared_ptr<ChunkHandler<Tick>> handler;
};

// The records of one chunk to the handler, borrowed: they must stay as they are until the
// handler's call is over. A handler that throws ends the request with that failure: the read
// stops and the chunk is not counted as delivered. A cancelled wait inside the handler ends the
// request as cancelled. A call that the handler's gate refused because the request was dropped
// ends the request as dropped (its deadline's error, or cancelled), whatever the handler did
// then: the chunk never reached the caller.
template <class Tick>
asio::awaitable<Result<void>> deliver_borrowed_chunk(HandlerSlot<Tick>& slot,
                                                     std::uint64_t chunk_index,
                                                     std::span<const Tick> records) {
  const runtime::HandlerGate& gate = *slot.handler->gate();
  const std::uint64_t refused = gate.refusals();
  std::exception_ptr failure;
  try {
    auto call = slot.handler->on_chunk(records);
    co_await std::move(call);
  } catch (...) {
    if (runtime::is_cancellation(std::current_exception())) throw;
    failure = std::current_exception();
  }
  if (gate.refusals() != refused) throw asio::system_error(asio::error::operation_aborted);
  if (failure) co_return vexa::unexpected(handler_failed(chunk_index, std::move(failure)));
  co_return Result<void>();
}

// The same with records owned here until the handler's call is over.
template <class Tick>
asio::awaitable<Result<void>> deliver_chunk(HandlerSlot<Tick>& slot, std::uint64_t chunk_index,
                                            std::vector<Tick> records) {
  auto delivery = deliver_borrowed_chunk<Tick>(slot, chunk_index, std::span<const Tick>(records));
  co_return co_await std::move(delivery);
}

// A chunk that is passed over.
inline asio::awaitable<Result<void>> nothing_to_deliver() {
  co_return Result<void>();
}

// Reads `stream` to its end into the handler, chunk by chunk, with fresh state: each chunk
// that passes the header rule is parsed under its effective header list and its records go to
// the handler before the next chunk is read (also when it has none). The first chunk that fails
// to parse is kept as the result; rows that come before any header list fail that way too,
// since their columns cannot be named. The chunks after it are still read, decoded and held to
// the header rule, but neither parsed nor delivered. A stream, decode, drift or handler error
// stops the read and wins over the kept parse error.
// A chunk whose payload can be read in place (stream::detail::RecordSink) is read straight into
// one list of records kept for the whole read, which the handler borrows; the others are parsed
// from their table. Both give the handler the same records.
template <class Tick, stream::ResponseStream S, stream::TableParser<Tick> P>
asio::awaitable<Result<void>> deliver_stream(S stream, std::size_t max, P parse,
                                             HandlerSlot<Tick>& slot) {
  std::optional<Error> parse_error;
  const auto sink = std::make_shared<stream::detail::RecordSink<Tick>>();
  const auto converter = [&]() -> std::shared_ptr<decode::transport::PayloadConverter> {
    if (!stream::detail::WireReadable<Tick> || parse_error) return nullptr;
    truncate_records(sink->records, 0);
    return sink;
  };
  auto read = stream::for_each_chunk(
      std::move(stream), max,
      [&](stream::Chunk& chunk) -> asio::awaitable<Result<void>> {
        if (parse_error) return nothing_to_deliver();
        const proto::DataTable& table = chunk.table;
        sink->set_schema(table.headers);
        if (sink->take_converted() != 0) {
          return deliver_borrowed_chunk<Tick>(slot, chunk.index,
                                              std::span<const Tick>(sink->records));
        }
        if (table.headers.empty() && !table.data_table.empty()) {
          parse_error.emplace(rows_without_headers(chunk.index, table.data_table.size()));
          return nothing_to_deliver();
        }
        auto records = parse(table);
        if (!records) {
          parse_error.emplace(decode::error::to_error(records.error()));
          return nothing_to_deliver();
        }
        return deliver_chunk<Tick>(slot, chunk.index, std::move(*records));
      },
      converter);
  auto read_result = co_await std::move(read);
  if (!read_result) co_return read_result;
  if (parse_error) co_return vexa::unexpected(std::move(*parse_error));
  co_return Result<void>();
}

// The answer of a streamed request: each attempt's stream read into the handler.
template <class Tick>
struct StreamedAnswer {
  vexa::Expected<std::vector<Tick>, decode::error::DecodeError> (*parse)(const proto::DataTable&);
  HandlerSlot<Tick> slot;

  AnswerReader<void> reader() { return {this, &read}; }

  static asio::awaitable<Result<void>> read(void* self, grpc::stream::ServerStreaming stream,
                                            std::size_t max) {
    auto& answer = *static_cast<StreamedAnswer*>(self);
    return deliver_stream<Tick>(std::move(stream), max, answer.parse, answer.slot);
  }
};

// The request every streamed endpoint shares, under the caller's deadline (run_under_deadline)
// and with its drops going through `gate` (inside the deadline: an expiry or a cancel during a
// handler call waits for its end): run_counted_request over the streaming attempt loop, each
// attempt's stream read by `reader`.
asio::awaitable<Result<void>> run_streaming_request(std::shared_ptr<const HadrimClient> client,
                                                    EndpointBinding endpoint,
                                                    std::optional<config::Duration> timeout,
                                                    AnswerReader<void> reader,
                                                    std::shared_ptr<runtime::HandlerGate> gate);

}  // namespace quotarch::hadrim::macros

namespace quotarch::hadrim::endpoints {

// The handler claimed for the request, the row's date checks (a failure ends the request
// before anything is logged, counted or permitted), then the shared streamed request. Memory
// running out anywhere is Error::out_of_memory().
template <class B>
asio::awaitable<Result<void>> run_streaming(
    std::shared_ptr<const HadrimClient> client, typename B::Params params,
    std::shared_ptr<macros::ChunkHandler<typename B::Tick>> handler) {
  if (!handler) co_return vexa::unexpected(Error::config_internal("stream needs a chunk handler"));
  // Held until the request has ended: no call of it reaches the handler after that.
  const auto claim = macros::ChunkHandler<typename B::Tick>::claim(handler);
  if (!claim) {
    co_return vexa::unexpected(Error::config_internal(
        "chunk handler is already serving a request: a handler serves one request at a time"));
  }
  try {
    if (auto ok = B::check_dates(params); !ok) co_return vexa::unexpected(std::move(ok.error()));
    macros::StreamedAnswer<typename B::Tick> answer{&B::parse, {handler}};
    auto request = macros::run_streaming_request(std::move(client), macros::bind_endpoint<B>(params),
                                                 params.timeout, answer.reader(), handler->gate());
    co_return co_await std::move(request);
  } catch (const std::bad_alloc&) {
    co_return vexa::unexpected(Error::out_of_memory());
  }
}

}  // namespace quotarch::hadrim::endpoints
