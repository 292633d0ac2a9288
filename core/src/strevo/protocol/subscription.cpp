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

namespace quotarch::strevo::protocol {

std::uint8_t Subscription::subscribe_code() const noexcept {
  if (const auto* p = per_contract()) return static_cast<std::uint8_t>(21 + static_cast<int>(p->kind));
  return full_stream()->kind == FullStreamKind::Trades ? 22 : 23;
}

Subscription Contract::quote() const {
  return Subscription::PerContract{*this, SubscriptionKind::Quote};
}
Subscription Contract::trade() const {
  return Subscription::PerContract{*this, SubscriptionKind::Trade};
}
Subscription Contract::open_interest() const {
  return Subscription::PerContract{*this, SubscriptionKind::OpenInterest};
}

}  // namespace quotarch::strevo::protocol
