#pragma once

// The buffered request of a builder endpoint: check the dates, run the attempt, collect the
// response, decode it into records. One coroutine frame per request; nothing runs before the
// first resume.

#include <asio/awaitable.hpp>
#include <memory>
#include <utility>
#include <vector>

#include "error/error.h"
#include "hadrim/client.h"
#include "hadrim/endpoints/request.h"
#include "hadrim/query_info.h"
#include "hadrim/stream.h"

// GCC 12 sees asio's aligned frame allocation and its matching delete as a mismatch once both
// are inlined here; they are the same allocator.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace quotarch::hadrim::endpoints {

// One attempt: a fresh session snapshot, the request built anew from the parameters, a channel
// of the pool held until the response has been read.
template <class B>
asio::awaitable<Result<proto::DataTable>> run_attempt(const HadrimClient& client,
                                                      const typename B::Params& p) {
  auto params = B::build_params(p);
  if (!params) co_return vexa::unexpected(std::move(params.error()));
  const auto session = co_await client.session_token().snapshot();
  typename B::Request request;
  request.query_info = build_query_info(client.metadata(), client.client_type(), session.session_id);
  request.params = std::move(*params);
  auto pick = client.channel();
  auto call = co_await B::call(pick.channel, std::move(request));
  if (!call) co_return vexa::unexpected(Error::from(std::move(call).error()));
  co_return co_await stream::collect_stream(std::move(*call), client.config().hadrim.max_message_size);
}

template <class B>
asio::awaitable<Result<std::vector<typename B::Tick>>> run_buffered(
    std::shared_ptr<const HadrimClient> client, typename B::Params params) {
  if (auto ok = B::check_dates(params); !ok) co_return vexa::unexpected(std::move(ok.error()));
  auto table = co_await run_attempt<B>(*client, params);
  if (!table) co_return vexa::unexpected(std::move(table.error()));
  co_return B::parse(*table);
}

}  // namespace quotarch::hadrim::endpoints

#pragma GCC diagnostic pop
