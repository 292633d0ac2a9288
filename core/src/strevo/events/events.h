#pragma once

// The values that travel through the streaming client: market-data ticks (StrevoData), notices
// about the connection and the login (StrevoControl), the event a user receives (StrevoEvent)
// and the value a ring slot holds (StrevoEventInternal). Prices are already scaled; the
// contract is the table's shared object (or a placeholder), so no symbol is copied per tick.

#include <cstdint>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "strevo/protocol/contract.h"
#include "strevo/protocol/subscription.h"
#include "vexa/types/enums.h"

namespace quotarch::strevo::events {

using ContractRef = std::shared_ptr<const protocol::Contract>;
using vexa::types::enums::RemoveReason;
using vexa::types::enums::StreamResponseType;

struct Quote {
  ContractRef contract;
  std::int32_t ms_of_day = 0;
  std::int32_t bid_size = 0;
  std::int32_t bid_exchange = 0;
  double bid = 0;
  std::int32_t bid_condition = 0;
  std::int32_t ask_size = 0;
  std::int32_t ask_exchange = 0;
  double ask = 0;
  std::int32_t ask_condition = 0;
  std::int32_t date = 0;
  std::uint64_t received_at_ns = 0;
};

// From the short wire form, the four ext conditions, the two flag fields, volume_type and
// records_back are 0.
struct Trade {
  ContractRef contract;
  std::int32_t ms_of_day = 0;
  std::int32_t sequence = 0;
  std::int32_t ext_condition1 = 0;
  std::int32_t ext_condition2 = 0;
  std::int32_t ext_condition3 = 0;
  std::int32_t ext_condition4 = 0;
  std::int32_t condition = 0;
  std::int32_t size = 0;
  std::int32_t exchange = 0;
  double price = 0;
  std::int32_t condition_flags = 0;
  std::int32_t price_flags = 0;
  std::int32_t volume_type = 0;
  std::int32_t records_back = 0;
  std::int32_t date = 0;
  std::uint64_t received_at_ns = 0;
};

struct OpenInterest {
  ContractRef contract;
  std::int32_t ms_of_day = 0;
  std::int32_t open_interest = 0;
  std::int32_t date = 0;
  std::uint64_t received_at_ns = 0;
};

// A bar sent by the server or derived locally from trades; the two are not told apart.
struct Ohlcvc {
  ContractRef contract;
  std::int32_t ms_of_day = 0;
  double open = 0;
  double high = 0;
  double low = 0;
  double close = 0;
  std::int64_t volume = 0;
  std::int64_t count = 0;
  std::int32_t date = 0;
  std::uint64_t received_at_ns = 0;
};

using StrevoData = std::variant<Quote, Trade, OpenInterest, Ohlcvc>;

namespace control {
struct LoginSuccess {
  std::string permissions;
};
struct ContractAssigned {
  std::int32_t id;
  ContractRef contract;
};
struct ReqResponse {
  std::int32_t req_id;
  StreamResponseType result;
  // A refusal of a request that sent a stored subscription: that subscription, which the
  // refusal took out of the stored list. Empty for an acceptance, and for a refusal whose entry
  // had already been unsubscribed (or that names no request of this connection).
  std::shared_ptr<const protocol::Subscription> removed;
};
struct MarketOpen {};
struct MarketClose {};
struct ServerError {
  std::string message;
};
struct Disconnected {
  RemoveReason reason;
};
struct Reconnecting {
  RemoveReason reason;
  std::uint32_t attempt;
  std::uint64_t delay_ms;
};
struct Reconnected {};
// A CONTRACT or REQ_RESPONSE payload that did not parse, or a custom reconnect policy that failed.
struct Error {
  std::string message;
};
struct UnknownFrame {
  std::uint8_t code;
  std::vector<std::uint8_t> payload;
};
struct Connected {};
struct Ping {
  std::vector<std::uint8_t> payload;
};
struct ReconnectedServer {};
struct Restart {};
}  // namespace control

// Fifteen variants; the order is part of the type (index()).
using StrevoControl =
    std::variant<control::LoginSuccess, control::ContractAssigned, control::ReqResponse,
                 control::MarketOpen, control::MarketClose, control::ServerError,
                 control::Disconnected, control::Reconnecting, control::Reconnected,
                 control::Error, control::UnknownFrame, control::Connected, control::Ping,
                 control::ReconnectedServer, control::Restart>;

// What a user receives: Data (index 0) or Control (index 1).
using StrevoEvent = std::variant<StrevoData, StrevoControl>;

// A tick as the ring carries it: the event's fields with their `contract` left empty, and the
// contract beside them, borrowed from the I/O loop's contract table (which keeps it, or the
// placeholder of an unannounced id, until the consumer has passed the tick), so that no
// reference is counted per tick.
struct Tick {
  Tick() = default;
  // A tick holding a T made of `fields` (every field after the contract, in order).
  template <class T, class... Fields>
  Tick(std::in_place_type_t<T>, const ContractRef* contract, Fields... fields)
      : data(std::in_place_type<T>, ContractRef{}, fields...), borrowed(contract) {}

  StrevoData data;
  const ContractRef* borrowed = nullptr;

  // The contract (an empty reference when none was lent).
  const ContractRef& contract() const noexcept {
    static const ContractRef kNone;
    return borrowed != nullptr ? *borrowed : kNone;
  }
};

// The tick as a user receives it: its fields and a shared reference to its contract.
StrevoData to_data(const Tick& tick);

// A consumed frame that yields nothing deliverable (a tick that failed to decode).
struct Skipped {};
// What a ring slot holds before anything was written to it.
struct Empty {};

// A ring slot's value: Data 0 (a tick), Control 1, Skipped 2, Empty 3.
using StrevoEventInternal = std::variant<Tick, StrevoControl, Skipped, Empty>;

inline StrevoData to_data(const Tick& tick) {
  StrevoData out = tick.data;
  std::visit([&](auto& v) { v.contract = tick.contract(); }, out);
  return out;
}

}  // namespace quotarch::strevo::events
