#include "hadrim/fallback.h"

namespace quotarch::hadrim::fallback {

bool RestClientCache::initialized() const noexcept {
  std::shared_lock read(mu_);
  return map_.has_value();
}

RestClientCache::Map& RestClientCache::map() {
  std::call_once(once_, [this] {
    std::unique_lock write(mu_);
    map_.emplace();
  });
  return *map_;
}

}  // namespace quotarch::hadrim::fallback
