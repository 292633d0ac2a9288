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

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace quotarch::hadrim::endpoints {

// The texts of `column`, in row order, moved out of the extraction.
std::vector<std::string> text_column(const proto::DataTable& table, std::string_view column);

template <class L>
asio::awaitable<Result<std::vector<std::string>>> run_list(
    std::shared_ptr<const HadrimClient> client, typename L::Params params,
    std::optional<std::uint64_t> timeout_ms) {
  auto read = [](grpc::stream::ServerStreaming stream, std::size_t max) {
    return stream::collect_stream(std::move(stream), max);
  };
  auto finish = [](const HadrimClient&, proto::DataTable table) -> Result<std::vector<std::string>> {
    return text_column(table, L::kColumn);
  };
  std::optional<config::Duration> timeout;
  if (timeout_ms) timeout = config::Duration::from_millis(*timeout_ms);
  return macros::run_under_deadline(
      timeout, macros::run_unary_body<L>(std::move(client), std::move(params), read, finish));
}

}  // namespace quotarch::hadrim::endpoints

#pragma GCC diagnostic pop
