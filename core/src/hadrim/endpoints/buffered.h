#pragma once

// The buffered request of every builder endpoint: await a builder, get all its records. One
// engine for every row of the endpoint table; what differs per endpoint is the builder's
// constants and static operations (label, dates checked, parameter message, call stub, parser,
// bytes per row).
//
// In order: the row's date checks (nothing else happens when one fails); the optional deadline
// around everything below; the DEBUG "gRPC request" event and the requests counter; the latency
// clock; one permit of the client's request semaphore, held to the end; the attempt loop (per
// attempt a fresh session snapshot, the parameter message built anew, a channel of the pool,
// the call, and the response decoded chunk by chunk into records); the latency sample; the
// answer's decode failure, if any; the large-response warning. Nothing runs before the first
// resume; dropping the request at any wait releases everything it holds.

#include <asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <system_error>
#include <type_traits>
#include <utility>

#include "error/error.h"
#include "hadrim/client.h"
#include "hadrim/endpoints/request.h"
#include "hadrim/macros.h"
#include "hadrim/query_info.h"
#include "hadrim/stream.h"
#include "observability/log.h"
#include "observability/metrics.h"
#include "proto/beta_kestrium.h"

namespace quotarch::hadrim::macros {

// Target of the request events ("gRPC request").
inline constexpr std::string_view kEndpointsLogTarget = "quotarch::hadrim::endpoints";

// A deadline in whole milliseconds, as the timeout error reports it (saturating).
std::uint64_t deadline_ms(const config::Duration& d) noexcept;


// One endpoint of a request, bound to the request's parameters: what the shared engine needs
// of the endpoint (bind_endpoint<E>). The parameters must outlive the request.
struct EndpointBinding {
  std::string_view endpoint;
  const void* params = nullptr;
  // The call of one attempt: the parameter message built from the parameters (a refused right
  // ends the attempt here, before a channel is taken), the request header from `session_id`, a
  // channel of the pool put in `pick`, and the endpoint's call stub on that channel.
  Result<asio::awaitable<proto::beta_kestrium::Call>> (*open)(const HadrimClient& client,
                                                               const void* params,
                                                               std::string session_id,
                                                               std::optional<ChannelPool::Pick>& pick) =
      nullptr;
};

template <class E>
Result<asio::awaitable<proto::beta_kestrium::Call>> open_call(const HadrimClient& client,
                                                               const void* params,
                                                               std::string session_id,
                                                               std::optional<ChannelPool::Pick>& pick) {
  auto built = E::build_params(*static_cast<const typename E::Params*>(params));
  if (!built) return vexa::unexpected(std::move(built.error()));
  typename E::Request request;
  request.query_info =
      build_query_info(client.metadata(), client.client_type(), std::move(session_id));
  request.params = std::move(*built);
  pick.emplace(client.channel());
  return E::call(pick->channel, std::move(request));
}

template <class E>
EndpointBinding bind_endpoint(const typename E::Params& params) {
  return EndpointBinding{E::kEndpoint, &params, &open_call<E>};
}

// The value of a unary attempt whose answer its reader has kept.
struct Answered {};

// How an attempt's response is read to its end: `read(state, stream, max_message_size)`; what
// the request's result needs of it stays in `state`. A unary request's reader yields Answered, a
// streamed one's void.
template <class T>
struct AnswerReader {
  void* state = nullptr;
  asio::awaitable<Result<T>> (*read)(void* state, grpc::stream::ServerStreaming stream,
                                     std::size_t max) = nullptr;
};

// A request's result as its loop made it.
struct KeepResult {
  template <class R>
  R operator()(R r) const {
    return r;
  }
};

// What every historical request does around its attempt loop: the DEBUG `event` ("gRPC
// request", "gRPC streaming request") and the requests counter; the latency clock; one permit of
// the client's request semaphore, held to the end; `loop()`; the latency sample of a success;
// then `finish(result)` of that success (the decode and size warning of a buffered answer),
// still under the permit.
template <class Loop, class Finish = KeepResult,
          class L = typename std::invoke_result_t<Loop&>::value_type,
          class R = std::invoke_result_t<Finish&, L>>
asio::awaitable<R> run_counted_request(const HadrimClient& client, std::string_view endpoint,
                                       observability::log::Text event, Loop loop, Finish finish = {}) {
  namespace log = observability::log;
  namespace metrics = observability::metrics;
  log::debug(kEndpointsLogTarget, event, {{"endpoint", error::ours(endpoint)}});
  metrics::increment_counter(metrics::kGrpcRequests, {{"endpoint", endpoint}});
  const auto started = std::chrono::steady_clock::now();
  // A free permit is taken at once, without the semaphore's wait.
  auto permit = client.request_semaphore().try_acquire();
  if (!permit) {
    auto waited = co_await client.request_semaphore().acquire();
    if (!waited) co_return vexa::unexpected(Error::config_internal("request semaphore closed"));
    permit = std::move(*waited);
  }
  auto run = loop();
  L value = co_await std::move(run);
  if (!value) co_return vexa::unexpected(std::move(value.error()));
  const std::chrono::duration<double, std::milli> elapsed = std::chrono::steady_clock::now() - started;
  metrics::record_histogram(metrics::kGrpcLatencyMs, elapsed.count(), {{"endpoint", endpoint}});
  co_return finish(std::move(value));
}

// `body` under the caller's deadline when there is one: an expiry drops the body wherever it
// stands and is a Timeout with the deadline in whole milliseconds. A zero deadline is a real one:
// it has passed before the body starts.
// A deadline past the end of the clock never comes: the body then runs unbounded. Memory running
// out anywhere in the body is Error::out_of_memory().
asio::awaitable<Result<void>> run_under_deadline(std::optional<config::Duration> timeout,
                                                 asio::awaitable<Result<void>> body);

// The request every unary endpoint shares, under the caller's deadline (run_under_deadline):
// run_counted_request over the unary attempt loop, each attempt's answer read by `reader`; then
// `finish(reader.state, client)`, still under the permit, the answer's own failure if it has one.
asio::awaitable<Result<void>> run_unary_request(std::shared_ptr<const HadrimClient> client,
                                                EndpointBinding endpoint,
                                                std::optional<config::Duration> timeout,
                                                AnswerReader<Answered> reader,
                                                Result<void> (*finish)(void* state,
                                                                       const HadrimClient& client));

// The answer of a buffered request: decoded chunk by chunk into records; once the attempts are
// over, the decode failure, if any, and the large-response warning.
template <class Tick>
struct BufferedAnswer {
  vexa::Expected<std::vector<Tick>, decode::error::DecodeError> (*parse)(const proto::DataTable&);
  std::string_view endpoint;
  std::uint64_t bytes_per_row;
  std::optional<stream::Converted<Tick>> converted;  // the successful attempt's

  AnswerReader<Answered> reader() { return {this, &read}; }

  static asio::awaitable<Result<Answered>> read(void* self, grpc::stream::ServerStreaming stream,
                                                std::size_t max) {
    auto& answer = *static_cast<BufferedAnswer*>(self);
    auto collect = stream::collect_records<Tick>(std::move(stream), max, answer.parse);
    auto converted = co_await std::move(collect);
    if (!converted) co_return vexa::unexpected(std::move(converted.error()));
    answer.converted.emplace(std::move(*converted));
    co_return Answered{};
  }

  static Result<void> finish(void* self, const HadrimClient& client) {
    auto& answer = *static_cast<BufferedAnswer*>(self);
    auto& records = answer.converted->records;
    if (!records) return vexa::unexpected(std::move(records.error()));
    warn_buffered_response_size(answer.endpoint, records->size(), answer.bytes_per_row,
                                client.config().hadrim.warn_on_buffered_threshold_bytes);
    return {};
  }
};

}  // namespace quotarch::hadrim::macros

namespace quotarch::hadrim::endpoints {

// The row's date checks (a failure ends the request before anything is logged, counted or
// permitted), then the shared unary request. Memory running out anywhere is Error::out_of_memory().
template <class B>
asio::awaitable<Result<Records<typename B::Tick>>> run_buffered(
    std::shared_ptr<const HadrimClient> client, typename B::Params params) {
  try {
    if (auto ok = B::check_dates(params); !ok) co_return vexa::unexpected(std::move(ok.error()));
    using Answer = macros::BufferedAnswer<typename B::Tick>;
    Answer answer{&B::parse, B::kEndpoint, B::kBytesPerRow, std::nullopt};
    auto request = macros::run_unary_request(std::move(client), macros::bind_endpoint<B>(params),
                                             params.timeout, answer.reader(), &Answer::finish);
    auto done = co_await std::move(request);
    if (!done) co_return vexa::unexpected(std::move(done.error()));
    co_return std::move(*answer.converted->records);
  } catch (const std::bad_alloc&) {
    co_return vexa::unexpected(Error::out_of_memory());
  }
}

}  // namespace quotarch::hadrim::endpoints
