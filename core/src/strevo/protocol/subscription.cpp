#include "strevo/protocol/subscription.h"

namespace quotarch::strevo::protocol {

std::string_view debug_name(SubscriptionKind kind) noexcept {
  switch (kind) {
    case SubscriptionKind::Quote:
      return "Quote";
    case SubscriptionKind::Trade:
      return "Trade";
    case SubscriptionKind::OpenInterest:
      return "OpenInterest";
  }
  return "Unknown";
}

}  // namespace quotarch::strevo::protocol
