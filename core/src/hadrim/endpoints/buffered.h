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
#include "runtime/time.h"

// GCC 12 sees asio's aligned frame allocation and its matching delete as a mismatch once both
// are inlined here; they are the same allocator.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace quotarch::hadrim::macros {

// Target of the request events ("gRPC request").
inline constexpr std::string_view kEndpointsLogTarget = "quotarch::hadrim::endpoints";

// A deadline in whole milliseconds, as the timeout error reports it (saturating).
std::uint64_t deadline_ms(const config::Duration& d) noexcept;

// The error of a request whose memory ran out: the system's "out of memory" as an I/O error.
Error out_of_memory();

// The value that `read(stream, max)` yields for one attempt: the T of its
// asio::awaitable<Result<T>>.
template <class Read>
using read_value_t = typename detail::AttemptValue<
    std::invoke_result_t<Read&, grpc::stream::ServerStreaming, std::size_t>>::type;

// One attempt of a request (unary or streamed): the parameter message built from the parameters (a refused
// right ends it before a channel is taken), the request header from this attempt's session, a
// channel of the pool held until the response has been read, the call, and the response read
// to its end by `read(stream, max_message_size)`.
template <class E, class Read, class T = read_value_t<Read>>
asio::awaitable<Result<T>> run_attempt(const HadrimClient& client,
                                             const typename E::Params& p,
                                             std::string session_id, Read& read) {
  auto params = E::build_params(p);
  if (!params) co_return vexa::unexpected(std::move(params.error()));
  typename E::Request request;
  request.query_info = build_query_info(client.metadata(), client.client_type(), session_id);
  request.params = std::move(*params);
  // The channel's claim ends with the response, before the attempt is classified.
  std::optional<ChannelPool::Pick> pick(client.channel());
  auto call = co_await E::call(pick->channel, std::move(request));
  if (!call) co_return vexa::unexpected(Error::from(std::move(call).error()));
  auto answer = read(std::move(*call), client.config().hadrim.max_message_size);
  auto out = co_await std::move(answer);
  pick.reset();
  co_return out;
}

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
                                       std::string_view event, Loop loop, Finish finish = {}) {
  namespace log = observability::log;
  namespace metrics = observability::metrics;
  log::debug(kEndpointsLogTarget, event, {{"endpoint", endpoint}});
  metrics::increment_counter(metrics::kGrpcRequests, {{"endpoint", endpoint}});
  const auto started = std::chrono::steady_clock::now();
  auto permit = co_await client.request_semaphore().acquire();
  if (!permit) co_return vexa::unexpected(Error::config_internal("request semaphore closed"));
  auto run = loop();
  L value = co_await std::move(run);
  if (!value) co_return vexa::unexpected(std::move(value.error()));
  const std::chrono::duration<double, std::milli> elapsed = std::chrono::steady_clock::now() - started;
  metrics::record_histogram(metrics::kGrpcLatencyMs, elapsed.count(), {{"endpoint", endpoint}});
  co_return finish(std::move(value));
}

// The request every unary endpoint shares: run_counted_request over the unary attempt loop,
// each attempt read by `read`; then `finish(client, value)`, still under the permit, makes the
// result.
template <class E, class Read, class Finish, class T = read_value_t<Read>,
          class R = std::invoke_result_t<Finish&, const HadrimClient&, T>>
asio::awaitable<R> run_unary_body(std::shared_ptr<const HadrimClient> client,
                                  typename E::Params params, Read read, Finish finish) {
  const config::RetryPolicy policy = client->config().retry;
  auto request = run_counted_request(
      *client, E::kEndpoint, "gRPC request",
      [&] {
        return run_unary_retry_loop(client->session_token(), policy, E::kEndpoint,
                                    [&client, &params, &read](std::string session_id) {
                                      return run_attempt<E>(*client, params,
                                                            std::move(session_id), read);
                                    });
      },
      [&](Result<T> value) -> R { return finish(*client, std::move(*value)); });
  co_return co_await std::move(request);
}

// `body` under the caller's deadline when there is one: an expiry drops the body wherever it
// stands and is a Timeout with the deadline in whole milliseconds. A zero deadline is a real one:
// it has passed before the body starts.
// A deadline past the end of the clock never comes: the body then runs unbounded. Memory running
// out anywhere in the body is out_of_memory().
template <class T>
asio::awaitable<Result<T>> run_under_deadline(std::optional<config::Duration> timeout,
                                              asio::awaitable<Result<T>> body) {
  try {
    using Clock = std::chrono::steady_clock;
    if (timeout && timeout->to_chrono() >= Clock::time_point::max() - Clock::now()) timeout.reset();
    if (!timeout) co_return co_await std::move(body);
    // A zero deadline has passed before the body could start: it never runs, nothing is sent.
    if (timeout->secs == 0 && timeout->nanos == 0) co_return vexa::unexpected(Error::timeout(0));
    const std::uint64_t ms = deadline_ms(*timeout);
    const auto bound = std::chrono::milliseconds(static_cast<std::int64_t>(ms));  // fits: see above
    auto bounded = runtime::run_with_optional_deadline(bound, std::move(body));
    auto out = co_await std::move(bounded);
    if (!out) co_return vexa::unexpected(Error::timeout(ms));
    co_return std::move(*out);
  } catch (const std::bad_alloc&) {
    co_return vexa::unexpected(out_of_memory());
  }
}

// The entry of every builder request: the row's date checks (a failure ends it before anything
// is logged, counted or permitted), then `make_body(params)` under the request's deadline.
// Memory running out anywhere, the body's frame included, is out_of_memory().
template <class B, class MakeBody,
          class T = typename detail::AttemptValue<std::invoke_result_t<MakeBody&, typename B::Params>>::type>
asio::awaitable<Result<T>> run_entry(typename B::Params params, MakeBody make_body) {
  try {
    if (auto ok = B::check_dates(params); !ok) co_return vexa::unexpected(std::move(ok.error()));
    const auto timeout = params.timeout;
    auto body = make_body(std::move(params));
    auto bounded = run_under_deadline(timeout, std::move(body));
    co_return co_await std::move(bounded);
  } catch (const std::bad_alloc&) {
    co_return vexa::unexpected(out_of_memory());
  }
}

// Everything after the date checks: the answer decoded chunk by chunk into records, then the
// decode failure, if any, and the large-response warning.
template <class B>
asio::awaitable<Result<Records<typename B::Tick>>> run_buffered_body(
    std::shared_ptr<const HadrimClient> client, typename B::Params params) {
  using Tick = typename B::Tick;
  auto read = [](grpc::stream::ServerStreaming stream, std::size_t max) {
    return stream::collect_records<Tick>(std::move(stream), max, &B::parse);
  };
  auto finish = [](const HadrimClient& c, stream::Converted<Tick> converted) -> Result<Records<Tick>> {
    auto& records = converted.records;
    if (!records) return vexa::unexpected(std::move(records.error()));
    warn_buffered_response_size(B::kEndpoint, records->size(), B::kBytesPerRow,
                                c.config().hadrim.warn_on_buffered_threshold_bytes);
    return std::move(*records);
  };
  return run_unary_body<B>(std::move(client), std::move(params), read, finish);
}

}  // namespace quotarch::hadrim::macros

namespace quotarch::hadrim::endpoints {

template <class B>
asio::awaitable<Result<Records<typename B::Tick>>> run_buffered(
    std::shared_ptr<const HadrimClient> client, typename B::Params params) {
  return macros::run_entry<B>(std::move(params), [client = std::move(client)](typename B::Params p) {
    return macros::run_buffered_body<B>(client, std::move(p));
  });
}

}  // namespace quotarch::hadrim::endpoints

#pragma GCC diagnostic pop
