#pragma once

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

#include "error/error.h"
#include "hadrim/rest_client.h"

namespace quotarch::hadrim::fallback {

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

}  // namespace quotarch::hadrim::fallback
