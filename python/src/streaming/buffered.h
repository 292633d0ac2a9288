/*
 * Converts a core streaming event into a self-contained value. The event table macro is expanded
 * twice, once into plain structs and once into the alternatives of BufferedEvent, so both lists
 * follow the table's order and cannot drift apart. strevo_event_to_buffered then picks the struct
 * by the event's concrete type and fills it field by field, using the detail helpers for contracts
 * and unsigned counters. ContractRefValue is a separate step that turns a core contract, such as
 * one held in a buffered event, into display values.
 */
#pragma once

// An owned copy of one core streaming event that holds nothing of the core's shared data and no
// Python object, so the consumer thread can make it before it attaches to the interpreter.
// One variant per Python event class, in the order of the event table.

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "streaming/event_table.h"
#include "strevo/events/events.h"

namespace quotarch::python::streaming {

namespace field_types {
using I32 = std::int32_t;
using I64 = std::int64_t;
using U64 = std::uint64_t;
using U8 = std::uint8_t;
using F64 = double;
using Str = std::string;
using Bytes = std::vector<std::uint8_t>;
using Contract = strevo::protocol::Contract;
using Removed = std::optional<strevo::protocol::Subscription>;
}  // namespace field_types

namespace buffered {
// The `{}` value-initializes each field, so a default-constructed struct holds zeros and empty
// values rather than indeterminate ones.
#define QUOTARCH_BUFFERED_FIELD(Class, field, Type) field_types::Type field{};
// The structs are aggregates whose member order is the table's field order. The conversion below
// fills them by position, so reordering fields in the table means reordering those initializers
// too; two swapped neighbours of the same type would still compile.
#define QUOTARCH_BUFFERED_STRUCT(Name, kind) \
  struct Name {                              \
    QUOTARCH_STREVO_FIELDS_##Name(QUOTARCH_BUFFERED_FIELD)  \
  };
QUOTARCH_STREVO_EVENT_CLASSES(QUOTARCH_BUFFERED_STRUCT)
#undef QUOTARCH_BUFFERED_STRUCT
#undef QUOTARCH_BUFFERED_FIELD
}  // namespace buffered

namespace detail {
// std::variant of the parameter types after the leading int (the table expands with a comma
// before every entry).
template <class Sig>
struct VariantOf;
// The leading int absorbs the comma before the first entry: `void(int, A, B)` yields
// `std::variant<A, B>`.
template <class... T>
struct VariantOf<void(int, T...)> {
  using type = std::variant<T...>;
};
}  // namespace detail

#define QUOTARCH_BUFFERED_ALT(Name, kind) , buffered::Name
using BufferedEvent = detail::VariantOf<void(int QUOTARCH_STREVO_EVENT_CLASSES(QUOTARCH_BUFFERED_ALT))>::type;
#undef QUOTARCH_BUFFERED_ALT

// The six values of a `ContractRef`, made from a core contract.
struct ContractRefValue {
  std::string symbol;
  // A view of a string literal, so it stays valid after the source contract is gone; the same
  // holds for `right`.
  std::string_view sec_type;
  std::optional<std::int32_t> expiration;
  std::optional<std::string_view> right;
  // The strike divided by 1000, with the undivided integer kept in `strike`: 452500 gives 452.5
  // here. Both are empty when the contract has no strike.
  std::optional<double> strike_dollars;
  std::optional<std::int32_t> strike;

  // An unset `is_call` leaves `right` empty rather than reading as a put; only an explicit false
  // gives "P".
  static ContractRefValue from_core(const strevo::protocol::Contract& c) {
    return {c.symbol,
            sec_type_text(c.sec_type.code()),
            c.expiration,
            c.is_call ? std::optional<std::string_view>(*c.is_call ? "C" : "P") : std::nullopt,
            c.strike ? std::optional<double>(static_cast<double>(*c.strike) / 1000.0) : std::nullopt,
            c.strike};
  }

  // "UNKNOWN" (-1), "STOCK", "OPTION", "INDEX", "RATE"; any other code reads as "UNKNOWN".
  static std::string_view sec_type_text(std::int32_t code) noexcept {
    constexpr std::string_view kTexts[] = {"UNKNOWN", "STOCK", "OPTION", "INDEX", "RATE"};
    // The range check must come before the lookup, which shifts by one so that -1 lands on index
    // 0: code 1 reads index 2, "OPTION".
    if (code < -1 || code > 3) return kTexts[0];
    return kTexts[code + 1];
  }
};

namespace detail {
// Copies the contract out of the shared reference. An empty reference becomes a default contract,
// so later code needs no null check but cannot tell the two apart.
inline field_types::Contract copy_contract(const strevo::events::ContractRef& c) {
  return c ? *c : field_types::Contract{};
}
// Clamps before the cast so that a large count never turns negative: 3000000000 becomes
// 2147483647, where a plain cast would give -1294967296.
inline std::int32_t saturate_i32(std::uint32_t v) noexcept {
  return static_cast<std::int32_t>(std::min<std::uint32_t>(v, 2147483647u));
}
}  // namespace detail

// The buffered copy of `e`; never fails (beyond memory) and needs no interpreter.
inline BufferedEvent strevo_event_to_buffered(const strevo::events::StrevoEvent& e) {
  namespace ev = strevo::events;
  namespace ctl = strevo::events::control;
  if (const auto* d = std::get_if<ev::StrevoData>(&e)) {
    // The lambda is instantiated once per data type, and `if constexpr` discards the other
    // branches, so each may name fields that only its own type has. The decay is needed because
    // `decltype(t)` is a const reference, which would match none of the types.
    return std::visit(
        [](const auto& t) -> BufferedEvent {
          using T = std::decay_t<decltype(t)>;
          if constexpr (std::is_same_v<T, ev::Quote>) {
            return buffered::Quote{detail::copy_contract(t.contract), t.ms_of_day, t.bid_size, t.bid_exchange, t.bid,
                                   t.bid_condition, t.ask_size, t.ask_exchange, t.ask, t.ask_condition, t.date,
                                   t.received_at_ns};
          } else if constexpr (std::is_same_v<T, ev::Trade>) {
            return buffered::Trade{detail::copy_contract(t.contract), t.ms_of_day, t.sequence, t.ext_condition1,
                                   t.ext_condition2, t.ext_condition3, t.ext_condition4, t.condition, t.size,
                                   t.exchange, t.price, t.condition_flags, t.price_flags, t.volume_type,
                                   t.records_back, t.date, t.received_at_ns};
          } else if constexpr (std::is_same_v<T, ev::OpenInterest>) {
            return buffered::OpenInterest{detail::copy_contract(t.contract), t.ms_of_day, t.open_interest, t.date,
                                          t.received_at_ns};
          } else {
            // Takes every data type not named above, so a new one needs its own branch before
            // this.
            return buffered::Ohlcvc{detail::copy_contract(t.contract), t.ms_of_day, t.open, t.high, t.low, t.close,
                                    t.volume, t.count, t.date, t.received_at_ns};
          }
        },
        *d);
  }
  // Reached only when the event holds no StrevoData; `std::get` throws if it holds anything but
  // StrevoControl.
  const auto& c = std::get<ev::StrevoControl>(e);
  return std::visit(
      [](const auto& k) -> BufferedEvent {
        using T = std::decay_t<decltype(k)>;
        if constexpr (std::is_same_v<T, ctl::LoginSuccess>) {
          return buffered::LoginSuccess{k.permissions};
        } else if constexpr (std::is_same_v<T, ctl::ContractAssigned>) {
          return buffered::ContractAssigned{k.id, detail::copy_contract(k.contract)};
        } else if constexpr (std::is_same_v<T, ctl::ReqResponse>) {
          // Going through uint8_t keeps the result within 0 to 255, so a code of -1 would arrive
          // as 255. The removed subscription is copied only when present.
          return buffered::ReqResponse{k.req_id, static_cast<std::int32_t>(static_cast<std::uint8_t>(k.result.code())),
                                       k.removed ? field_types::Removed(*k.removed) : std::nullopt};
        } else if constexpr (std::is_same_v<T, ctl::MarketOpen>) {
          return buffered::MarketOpen{};
        } else if constexpr (std::is_same_v<T, ctl::MarketClose>) {
          return buffered::MarketClose{};
        } else if constexpr (std::is_same_v<T, ctl::ServerError>) {
          return buffered::ServerError{k.message};
        } else if constexpr (std::is_same_v<T, ctl::Disconnected>) {
          return buffered::Disconnected{static_cast<std::int32_t>(k.reason.code())};
        } else if constexpr (std::is_same_v<T, ctl::Reconnecting>) {
          return buffered::Reconnecting{static_cast<std::int32_t>(k.reason.code()), detail::saturate_i32(k.attempt),
                                        k.delay_ms};
        } else if constexpr (std::is_same_v<T, ctl::Reconnected>) {
          return buffered::Reconnected{};
        } else if constexpr (std::is_same_v<T, ctl::Error>) {
          return buffered::Error{k.message};
        } else if constexpr (std::is_same_v<T, ctl::UnknownFrame>) {
          return buffered::UnknownFrame{k.code, k.payload};
        } else if constexpr (std::is_same_v<T, ctl::Connected>) {
          return buffered::Connected{};
        } else if constexpr (std::is_same_v<T, ctl::Ping>) {
          return buffered::Ping{k.payload};
        } else if constexpr (std::is_same_v<T, ctl::ReconnectedServer>) {
          return buffered::ReconnectedServer{};
        } else if constexpr (std::is_same_v<T, ctl::Restart>) {
          return buffered::Restart{};
        } else {
          // A control type without a branch above ends up here with its fields dropped and no
          // compile error, so a new one must be added to this chain as well as to the table.
          return buffered::UnknownControl{};
        }
      },
      c);
}

}  // namespace quotarch::python::streaming
