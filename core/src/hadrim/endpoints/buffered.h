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

// One attempt: the parameter message built from the parameters (a refused right ends it before
// a channel is taken), the request header from this attempt's session, a channel of the pool
// held until the response has been read, the call, and the response read to its end.
template <class B>
asio::awaitable<Result<stream::Converted<typename B::Tick>>> run_buffered_attempt(
    const HadrimClient& client, const typename B::Params& p, std::string session_id) {
  auto params = B::build_params(p);
  if (!params) co_return vexa::unexpected(std::move(params.error()));
  typename B::Request request;
  request.query_info = build_query_info(client.metadata(), client.client_type(), session_id);
  request.params = std::move(*params);
  // The channel's claim ends with the response, before the attempt is classified.
  std::optional<ChannelPool::Pick> pick(client.channel());
  auto call = co_await B::call(pick->channel, std::move(request));
  if (!call) co_return vexa::unexpected(Error::from(std::move(call).error()));
  auto read = stream::collect_records<typename B::Tick>(
      std::move(*call), client.config().hadrim.max_message_size, &B::parse);
  auto converted = co_await std::move(read);
  pick.reset();
  co_return converted;
}

// Everything after the date checks, bounded by the deadline when there is one.
template <class B>
asio::awaitable<Result<Records<typename B::Tick>>> run_buffered_body(
    std::shared_ptr<const HadrimClient> client, typename B::Params params) {
  namespace log = observability::log;
  namespace metrics = observability::metrics;
  const std::string_view endpoint = B::kEndpoint;
  log::debug(kEndpointsLogTarget, "gRPC request", {{"endpoint", endpoint}});
  metrics::increment_counter(metrics::kGrpcRequests, {{"endpoint", endpoint}});
  const auto started = std::chrono::steady_clock::now();
  auto permit = co_await client->request_semaphore().acquire();
  if (!permit) co_return vexa::unexpected(Error::config_internal("request semaphore closed"));
  const config::RetryPolicy policy = client->config().retry;
  auto loop = run_unary_retry_loop(
      client->session_token(), policy, endpoint, [&client, &params](std::string session_id) {
        return run_buffered_attempt<B>(*client, params, std::move(session_id));
      });
  auto converted = co_await std::move(loop);
  if (!converted) co_return vexa::unexpected(std::move(converted.error()));
  const std::chrono::duration<double, std::milli> elapsed = std::chrono::steady_clock::now() - started;
  metrics::record_histogram(metrics::kGrpcLatencyMs, elapsed.count(), {{"endpoint", endpoint}});
  auto& records = converted->records;
  if (!records) co_return vexa::unexpected(std::move(records.error()));
  warn_buffered_response_size(endpoint, records->size(), B::kBytesPerRow,
                              client->config().hadrim.warn_on_buffered_threshold_bytes);
  co_return std::move(*records);
}

}  // namespace quotarch::hadrim::macros

namespace quotarch::hadrim::endpoints {

template <class B>
asio::awaitable<Result<Records<typename B::Tick>>> run_buffered(
    std::shared_ptr<const HadrimClient> client, typename B::Params params) {
  try {
    if (auto ok = B::check_dates(params); !ok) co_return vexa::unexpected(std::move(ok.error()));
    const auto timeout = params.timeout;
    auto body = macros::run_buffered_body<B>(std::move(client), std::move(params));
    if (!timeout) co_return co_await std::move(body);
    const std::uint64_t ms = macros::deadline_ms(*timeout);
    const auto bound = std::chrono::milliseconds(
        static_cast<std::int64_t>(std::min<std::uint64_t>(ms, std::numeric_limits<std::int64_t>::max())));
    auto bounded = runtime::run_with_optional_deadline(bound, std::move(body));
    auto out = co_await std::move(bounded);
    if (!out) co_return vexa::unexpected(Error::timeout(ms));
    co_return std::move(*out);
  } catch (const std::bad_alloc&) {
    co_return vexa::unexpected(macros::out_of_memory());
  }
}

}  // namespace quotarch::hadrim::endpoints

#pragma GCC diagnostic pop
