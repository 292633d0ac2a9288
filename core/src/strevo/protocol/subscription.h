#pragma once

// What a streaming subscription names: one data stream of one contract, or every trade or
// open-interest message of a whole security type.

#include <cstdint>
#include <string_view>
#include <variant>

#include "strevo/protocol/contract.h"
#include "vexa/types/enums.h"

namespace quotarch::strevo::protocol {

enum class SubscriptionKind : std::uint8_t { Quote = 0, Trade = 1, OpenInterest = 2 };

// "Quote", "Trade", "OpenInterest".
std::string_view debug_name(SubscriptionKind kind) noexcept;

enum class FullStreamKind : std::uint8_t { Trades = 0, OpenInterest = 1 };

class Subscription {
 public:
  struct PerContract {
    Contract contract;
    SubscriptionKind kind;
    bool operator==(const PerContract&) const = default;
  };
  // Only Stock and Option are accepted when sent.
  struct Full {
    vexa::types::enums::SecType sec_type;
    FullStreamKind kind;
    bool operator==(const Full&) const = default;
  };

  Subscription(PerContract p) : v_(std::move(p)) {}  // NOLINT: implicit from either form
  Subscription(Full f) : v_(f) {}                    // NOLINT

  static Subscription full(vexa::types::enums::SecType sec_type, FullStreamKind kind) {
    return Full{sec_type, kind};
  }

  const PerContract* per_contract() const noexcept { return std::get_if<PerContract>(&v_); }
  const Full* full_stream() const noexcept { return std::get_if<Full>(&v_); }

  // The frame code that subscribes (21 + kind; a full stream 22 for trades, 23 for open
  // interest) and the one that removes (30 more).
  std::uint8_t subscribe_code() const noexcept;
  std::uint8_t remove_code() const noexcept { return static_cast<std::uint8_t>(subscribe_code() + 30); }

  bool operator==(const Subscription&) const = default;

 private:
  std::variant<PerContract, Full> v_;
};

}  // namespace quotarch::strevo::protocol
