#pragma once

// The list request of every list endpoint (dates, symbols, strikes, expirations): the shared
// unary request of buffered.h with the whole answer collected into one table, then the
// endpoint's one text column in row order, rows without a text left out. What differs per
// endpoint is the list's constants and static operations (label, parameter message, call stub,
// column). No date checks and no large-response warning: the answer is a list of short texts.
//
// The caller's optional timeout bounds everything, the permit wait and the extraction
// included; a zero timeout is a real, immediate deadline.

#include <asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "config/duration.h"
#include "error/error.h"
#include "hadrim/client.h"
#include "hadrim/decode/extract.h"
#include "hadrim/endpoints/buffered.h"
#include "hadrim/stream.h"
#include "proto/response.h"

namespace quotarch::hadrim::endpoints {

// The texts of `column`, in row order, moved out of the extraction.
std::vector<std::string> text_column(const proto::DataTable& table, std::string_view column);

// The answer of a list request: the whole answer collected into one table, then, still under
// the permit, its one text column.
struct ListAnswer {
  std::string_view column;
  std::optional<proto::DataTable> table;  // the successful attempt's
  std::vector<std::string> texts;

  macros::AnswerReader<macros::Answered> reader() { return {this, &read}; }
  static asio::awaitable<Result<macros::Answered>> read(void* self,
                                                        grpc::stream::ServerStreaming stream,
                                                        std::size_t max);
  static Result<void> finish(void* self, const HadrimClient& client);
};

template <class L>
asio::awaitable<Result<std::vector<std::string>>> run_list(
    std::shared_ptr<const HadrimClient> client, typename L::Params params,
    std::optional<std::uint64_t> timeout_ms) {
  std::optional<config::Duration> timeout;
  if (timeout_ms) timeout = config::Duration::from_millis(*timeout_ms);
  ListAnswer answer{L::kColumn, std::nullopt, {}};
  auto request = macros::run_unary_request(std::move(client), macros::bind_endpoint<L>(params),
                                           timeout, answer.reader(), &ListAnswer::finish);
  auto done = co_await std::move(request);
  if (!done) co_return vexa::unexpected(std::move(done.error()));
  co_return std::move(answer.texts);
}

}  // namespace quotarch::hadrim::endpoints
