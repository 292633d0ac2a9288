#pragma once

// The kinds of a per-contract streaming subscription.

#include <cstdint>
#include <string_view>

namespace quotarch::strevo::protocol {

enum class SubscriptionKind : std::uint8_t { Quote = 0, Trade = 1, OpenInterest = 2 };

// "Quote", "Trade", "OpenInterest".
std::string_view debug_name(SubscriptionKind kind) noexcept;

}  // namespace quotarch::strevo::protocol
