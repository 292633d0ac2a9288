#pragma once

// The client of the local terminal's REST interface: one per base URL, built by the
// historical client's cache and shared read-only by every request routed there. `fetch_csv`
// performs one GET and returns the body as text; the endpoint builders (generated from the
// endpoint table) send their query through it and decode the CSV answer into tick records.
//
// Transfers run on the runtime's blocking pool with libcurl. Each client keeps a pool of idle
// curl handles, so concurrent requests run side by side and later requests reuse the
// connections of earlier ones. A dropped request ends its transfer at curl's next progress
// call (about once a second when idle).

#include <asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "common/pages.h"
#include "hadrim/tick_buffer.h"
#include "rest/error.h"
#include "rest/rest_endpoint_names_generated.h"
#include "vexa/error/expected.h"
#include "vexa/types/tick.h"

namespace quotarch::rest::client {

template <class T>
using RestResult = vexa::Expected<T, RestError>;

inline constexpr std::string_view kTarget = "quotarch::rest";

namespace detail {
class HandlePool;
}  // namespace detail

class RestClient {
 public:
  static constexpr std::chrono::seconds kConnectTimeout{5};
  static constexpr std::chrono::seconds kRequestTimeout{60};
  static constexpr std::uint64_t kMaxBodyBytes = 268435456;

  // A client for `base_url`, used verbatim as the prefix of every request URL. Fails only when
  // the HTTP library cannot make a handle.
  static RestResult<RestClient> create(std::string_view base_url);

  const std::string& base_url() const noexcept { return base_url_; }
  std::uint64_t max_body_bytes() const noexcept { return max_body_bytes_; }

  // The option-history requests this interface answers; each returns its builder.
#include "rest/rest_client_methods_generated.inc"

 private:
  friend asio::awaitable<RestResult<common::pages::Text>> fetch_csv(
      const RestClient& client, std::string_view path,
      std::span<const std::pair<std::string_view, std::string_view>> query);

  RestClient(std::string base_url, std::shared_ptr<detail::HandlePool> http)
      : base_url_(std::move(base_url)), http_(std::move(http)) {}

  std::string base_url_;
  std::shared_ptr<detail::HandlePool> http_;
  std::uint64_t max_body_bytes_ = kMaxBodyBytes;
};

using QueryPair = std::pair<std::string_view, std::string_view>;

// One GET of base_url + path (plain concatenation) with the pairs whose value is not empty as
// its form-encoded query, in order. Returns the whole body of a 2xx answer as text (strict
// UTF-8, at most max_body_bytes); any other final status is RestError::Http with the first
// 4,096 characters of its body. A large body is a block of common/pages.h: it goes back to the
// cache every thread takes from once decoded, not to the heap of the thread that read it.
asio::awaitable<RestResult<common::pages::Text>> fetch_csv(const RestClient& client, std::string_view path,
                                                            std::span<const QueryPair> query);

// The query string of the kept pairs: key=value joined by "&", both form-encoded (A-Z a-z 0-9
// and "*-._" as they are, space as "+", every other byte as %XX).
std::string form_query(std::span<const QueryPair> query);

// Whether a final status is a success.
constexpr bool is_success_status(long status) noexcept { return status >= 200 && status <= 299; }

// The first bad sequence of `bytes`: where it starts and why it is not UTF-8 ("invalid utf-8
// sequence of N bytes from index I" or "incomplete utf-8 byte sequence from index I"), or nullopt
// when the bytes are UTF-8.
struct Utf8Fault {
  std::size_t index;
  std::string description;
};
std::optional<Utf8Fault> find_utf8_fault(std::string_view bytes) noexcept;
// Only the description of find_utf8_fault.
std::optional<std::string> utf8_fault(std::string_view bytes) noexcept;

// Keeps SIGPIPE from this thread while it lives, so that a write to a connection the peer has
// closed fails with EPIPE instead of ending the process; a SIGPIPE raised meanwhile is
// discarded before the old mask comes back.
class SigpipeBlock {
 public:
  SigpipeBlock() noexcept;
  ~SigpipeBlock();
  SigpipeBlock(const SigpipeBlock&) = delete;
  SigpipeBlock& operator=(const SigpipeBlock&) = delete;

 private:
  bool was_blocked_ = false;
};

// The CSV decoders: one record per data row; contract fields are 0.
using vexa::types::tick::GreeksFirstOrderTick;
using vexa::types::tick::IvTick;
using vexa::types::tick::QuoteTick;
using vexa::types::tick::TradeQuoteTick;
RestResult<hadrim::Records<QuoteTick>> decode_quote_csv(std::string_view text);
RestResult<hadrim::Records<TradeQuoteTick>> decode_trade_quote_csv(std::string_view text);
RestResult<hadrim::Records<GreeksFirstOrderTick>> decode_greeks_first_order_csv(
    std::string_view text);
RestResult<hadrim::Records<IvTick>> decode_iv_csv(std::string_view text);

}  // namespace quotarch::rest::client

namespace quotarch::rest {
using client::RestClient;
}  // namespace quotarch::rest
