#pragma once

// The REST fallback of the historical client: the per-client cache of REST clients and the one
// routing body of the option-history requests that can be served by the local terminal.
//
// The per-client cache of REST clients, one per base URL (compared byte for byte, never
// normalised). The map is made on first use; lookups of known URLs run in parallel under the
// shared lock, and a missing client is built under the write lock after a second lookup, so
// at most one client is ever built and stored per URL. Entries are never replaced or removed.

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>

#include <asio/awaitable.hpp>

#include "error/error.h"
#include "hadrim/tick_buffer.h"
#include "observability/log.h"
#include "rest/client.h"

namespace quotarch::hadrim::fallback {

using rest::RestClient;
using rest::RestError;
using SharedRestClient = std::shared_ptr<const RestClient>;

class RestClientCache {
 public:
  RestClientCache() = default;
  RestClientCache(const RestClientCache&) = delete;
  RestClientCache& operator=(const RestClientCache&) = delete;

  // Whether the map has been made (by the first lookup).
  bool initialized() const noexcept;

 private:
  template <class Make>
  friend Result<SharedRestClient> get_or_init_rest_client(RestClientCache& cache,
                                                          std::string_view base_url, Make&& make);
  using Map = std::map<std::string, SharedRestClient, std::less<>>;

  Map& map();

  std::once_flag once_;
  std::optional<Map> map_;
  mutable std::shared_mutex mu_;
};

// The cached client of `base_url`, or the one `make(base_url)` builds (a
// vexa::Expected<RestClient, E> whose error converts with Error::from). A failed build caches
// nothing, so the next call tries again.
template <class Make>
Result<SharedRestClient> get_or_init_rest_client(RestClientCache& cache, std::string_view base_url,
                                                 Make&& make) {
  RestClientCache::Map& map = cache.map();
  {
    std::shared_lock read(cache.mu_);
    if (auto it = map.find(base_url); it != map.end()) return it->second;
  }
  std::unique_lock write(cache.mu_);
  if (auto it = map.find(base_url); it != map.end()) return it->second;
  auto built = std::forward<Make>(make)(base_url);
  if (!built) return vexa::unexpected(Error::from(std::move(built.error())));
  auto client = std::make_shared<const RestClient>(std::move(*built));
  map.emplace(std::string(base_url), client);
  return client;
}

inline constexpr std::string_view kTarget = "quotarch::hadrim::fallback";

// The arguments of one routed request, borrowed from the caller.
struct RouteArgs {
  std::string_view symbol;
  std::string_view expiration;
  std::string_view start_date;
  std::optional<std::string_view> end_date;
  std::optional<std::string_view> strike;
  std::optional<std::string_view> right;
  std::optional<std::string_view> interval;  // ignored by routes without an interval
};

// One routed request, by the policy in force now. Disabled: the Hadrim builder with
// start_date as its date and the given options applied, its answer unchanged. RestAlways: one
// permit of the client's request semaphore (shared with gRPC requests) from before the GET
// until the decode is done, the shared REST client of the base URL, the REST builder with the
// given options, its failure converted into Error::Transport. Nothing retries, nothing switches
// service. `Route` names the endpoint's two builders (`hadrim`, `rest`), its tick record and
// whether it takes an interval.
template <class Route, class Client>
asio::awaitable<Result<Records<typename Route::Tick>>> route(const Client& client, RouteArgs a) {
  namespace log = observability::log;
  const std::string* base = client.config().fallback.rest_base_url();
  if (base == nullptr) {
    auto b = Route::hadrim(client, a.symbol, a.expiration, a.start_date);
    if (a.end_date) b = std::move(b).end_date(*a.end_date);
    if (a.strike) b = std::move(b).strike(*a.strike);
    if (a.right) b = std::move(b).right(*a.right);
    if constexpr (Route::kHasInterval) {
      if (a.interval) b = std::move(b).interval(*a.interval);
    }
    co_return co_await std::move(b).into_future();
  }
  const std::string base_url = *base;

  auto permit = co_await client.request_semaphore().acquire();
  if (!permit) co_return vexa::unexpected(Error::config_internal("request semaphore closed"));
  if (log::enabled(kTarget, log::Level::Trace)) {
    if (a.end_date) {
      log::trace(kTarget, "routing to REST per FallbackPolicy::RestAlways",
                 {{"endpoint", error::ours(Route::kEndpoint)},
                  {"start_date", error::ours(a.start_date)},
                  {"end_date", error::ours(*a.end_date)}});
    } else {
      log::trace(kTarget, "routing to REST per FallbackPolicy::RestAlways",
                 {{"endpoint", error::ours(Route::kEndpoint)},
                  {"start_date", error::ours(a.start_date)}});
    }
  }
  // Declared after the permit, so the client reference goes first on every way out.
  Result<SharedRestClient> rest = client.rest_client_for(base_url);
  if (!rest) co_return vexa::unexpected(std::move(rest.error()));
  auto b = Route::rest(**rest, a.symbol, a.expiration, a.start_date);
  if (a.end_date) b = std::move(b).end_date(*a.end_date);
  if (a.strike) b = std::move(b).strike(*a.strike);
  if (a.right) b = std::move(b).right(*a.right);
  if constexpr (Route::kHasInterval) {
    if (a.interval) b = std::move(b).interval(*a.interval);
  }
  auto records = co_await std::move(b).execute();
  if (!records) co_return vexa::unexpected(Error::from(records.error()));
  co_return std::move(*records);
}

}  // namespace quotarch::hadrim::fallback
