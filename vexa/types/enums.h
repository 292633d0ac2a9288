#pragma once

// Security types and the protocol codes shared by the historical, streaming and flat-file paths.
//
// Each enum is a small class around a scoped enum, so that values read as `SecType::Stock`, switch
// statements work, and the code-level operations sit on the type: `RemoveReason::from_code(c)`,
// `reason.is_permanent()`, `type.name()`. Every name is the variant name, used verbatim in log
// events, metric labels and debug texts. Each enum is written once, as a list of its variants
// with their codes; the enum, its name table and its code lookups are generated from that list
// at compile time.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <type_traits>

namespace vexa::types::enums {

namespace detail {

template <class Value>
struct EnumRow {
  Value value;
  std::string_view name;
};

// A dense code -> row index, built at compile time from an enum's rows; codes run from Min to Max.
template <class Value, long Min, long Max>
class CodeIndex {
 public:
  template <std::size_t N>
  constexpr explicit CodeIndex(const EnumRow<Value> (&rows)[N]) {
    for (std::size_t i = 0; i < N; ++i) {
      names_[static_cast<std::size_t>(static_cast<long>(rows[i].value) - Min)] = rows[i].name;
      known_[static_cast<std::size_t>(static_cast<long>(rows[i].value) - Min)] = true;
    }
  }

  constexpr bool contains(long code) const noexcept {
    return code >= Min && code <= Max && known_[static_cast<std::size_t>(code - Min)];
  }
  // The variant name, or "" for a value outside the table (only a cast can make one).
  constexpr std::string_view name(long code) const noexcept {
    return contains(code) ? names_[static_cast<std::size_t>(code - Min)] : std::string_view{};
  }

 private:
  static constexpr std::size_t kSize = static_cast<std::size_t>(Max - Min + 1);
  std::array<std::string_view, kSize> names_{};
  std::array<bool, kSize> known_{};
};

// The wrapper shared by the enums below: converts to and from its scoped enum and gives the code
// and the variant name, read from the enum's name table.
template <class V, const auto& kIndex>
class CodedEnum {
 public:
  using Value = V;
  using Code = std::underlying_type_t<V>;

  constexpr CodedEnum(Value v) noexcept : v_(v) {}  // NOLINT: implicit, like the enum itself
  constexpr operator Value() const noexcept { return v_; }
  constexpr Code code() const noexcept { return static_cast<Code>(v_); }
  constexpr std::string_view name() const noexcept { return kIndex.name(code()); }

 private:
  Value v_;
};

// clang-format off
// Security type of a contract: X(variant, code).
#define VEXA_SEC_TYPES(X) \
  X(Unknown, -1) \
  X(Stock, 0) \
  X(Option, 1) \
  X(Index, 2) \
  X(Rate, 3)

// Why a server disconnected a client or refused its login: X(variant, code, permanent). There
// are no codes 10 and 11.
#define VEXA_REMOVE_REASONS(X) \
  X(Unspecified, -1, false) \
  X(InvalidCredentials, 0, true) \
  X(InvalidLoginValues, 1, true) \
  X(InvalidLoginSize, 2, true) \
  X(GeneralValidationError, 3, false) \
  X(TimedOut, 4, false) \
  X(ClientForcedDisconnect, 5, false) \
  X(AccountAlreadyConnected, 6, true) \
  X(SessionTokenExpired, 7, false) \
  X(InvalidSessionToken, 8, false) \
  X(FreeAccount, 9, true) \
  X(TooManyRequests, 12, false) \
  X(NoStartDate, 13, false) \
  X(LoginTimedOut, 14, false) \
  X(ServerRestarting, 15, false) \
  X(SessionTokenNotFound, 16, false) \
  X(ServerUserDoesNotExist, 17, true) \
  X(InvalidCredentialsNullUser, 18, true)

// The message codes of streaming frames: X(variant, code).
#define VEXA_STREAM_MSG_TYPES(X) \
  X(Credentials, 0) \
  X(SessionToken, 1) \
  X(Info, 2) \
  X(Metadata, 3) \
  X(Connected, 4) \
  X(Ping, 10) \
  X(Error, 11) \
  X(Disconnected, 12) \
  X(Reconnected, 13) \
  X(Contract, 20) \
  X(Quote, 21) \
  X(Trade, 22) \
  X(OpenInterest, 23) \
  X(Ohlcvc, 24) \
  X(Start, 30) \
  X(Restart, 31) \
  X(Stop, 32) \
  X(ReqResponse, 40) \
  X(RemoveQuote, 51) \
  X(RemoveTrade, 52) \
  X(RemoveOpenInterest, 53)

// The result of a subscription request: X(variant, code).
#define VEXA_STREAM_RESPONSE_TYPES(X) \
  X(Subscribed, 0) \
  X(Error, 1) \
  X(MaxStreamsReached, 2) \
  X(InvalidPerms, 3)
// clang-format on

#define VEXA_ENUM_VARIANT(name, code, ...) name = code,
#define VEXA_ENUM_ROW(name, ...) {Value::name, #name},
#define VEXA_ENUM_TABLES(Enum, Underlying, Min, Max, LIST)      \
  enum class Enum##Value : Underlying{LIST(VEXA_ENUM_VARIANT)}; \
  inline constexpr auto Enum##_INDEX = [] {                     \
    using Value = Enum##Value;                                  \
    constexpr EnumRow<Value> rows[] = {LIST(VEXA_ENUM_ROW)};    \
    return CodeIndex<Value, Min, Max>(rows);                    \
  }();

VEXA_ENUM_TABLES(SecType, std::int32_t, -1, 3, VEXA_SEC_TYPES)
VEXA_ENUM_TABLES(RemoveReason, std::int16_t, -1, 18, VEXA_REMOVE_REASONS)
// Indexed over the whole byte, so that from_code is one load for any frame code.
VEXA_ENUM_TABLES(StreamMsgType, std::uint8_t, 0, 255, VEXA_STREAM_MSG_TYPES)
VEXA_ENUM_TABLES(StreamResponseType, std::uint8_t, 0, 3, VEXA_STREAM_RESPONSE_TYPES)

#undef VEXA_ENUM_TABLES
#undef VEXA_ENUM_ROW
#undef VEXA_ENUM_VARIANT

}  // namespace detail

// Security type of a contract; signed 32-bit code. On the streaming wire it is one byte
// (Stock, Option, Index or Rate).
class SecType : public detail::CodedEnum<detail::SecTypeValue, detail::SecType_INDEX> {
 public:
  using CodedEnum::CodedEnum;
  using enum detail::SecTypeValue;

  // The type with this code, or nothing for a code that names no type.
  static constexpr std::optional<SecType> from_code(std::int32_t code) noexcept {
    if (!detail::SecType_INDEX.contains(code)) return std::nullopt;
    return SecType(static_cast<Value>(code));
  }
};

// Why a server disconnected a client or refused its login; signed 16-bit.
class RemoveReason
    : public detail::CodedEnum<detail::RemoveReasonValue, detail::RemoveReason_INDEX> {
 public:
  using CodedEnum::CodedEnum;
  using enum detail::RemoveReasonValue;

  // The reason as it travels (unsigned 16-bit): 0 to 9 and 12 to 18 give the reason of that
  // number; 10, 11 and everything above 18 read as Unspecified.
  static constexpr RemoveReason from_code(std::uint16_t code) noexcept {
    if (!detail::RemoveReason_INDEX.contains(code)) return Unspecified;
    return RemoveReason(static_cast<Value>(code));
  }

  // A permanent reason means trying again cannot help: the streaming client does not reconnect
  // and the flat-file download does not retry its login.
  constexpr bool is_permanent() const noexcept {
#define VEXA_PERMANENT_CASE(name, code, permanent) \
  case name:                                       \
    return permanent;
    switch (Value(*this)) { VEXA_REMOVE_REASONS(VEXA_PERMANENT_CASE) }
#undef VEXA_PERMANENT_CASE
    return false;
  }
};

// The one-byte message code of a streaming frame; every other byte is not a message type.
class StreamMsgType
    : public detail::CodedEnum<detail::StreamMsgTypeValue, detail::StreamMsgType_INDEX> {
 public:
  using CodedEnum::CodedEnum;
  using enum detail::StreamMsgTypeValue;

  // The message type of a frame's code byte, or nothing for a byte that is not one.
  static constexpr std::optional<StreamMsgType> from_code(std::uint8_t code) noexcept {
    if (!detail::StreamMsgType_INDEX.contains(code)) return std::nullopt;
    return StreamMsgType(static_cast<Value>(code));
  }
};

// The one-byte result the server gives a subscription request.
class StreamResponseType
    : public detail::CodedEnum<detail::StreamResponseTypeValue, detail::StreamResponseType_INDEX> {
 public:
  using CodedEnum::CodedEnum;
  using enum detail::StreamResponseTypeValue;

  // The result with this code; nothing for any other value, negative ones included (the wire
  // carries the result as a signed 32-bit number).
  static constexpr std::optional<StreamResponseType> from_code(std::int64_t code) noexcept {
    if (!detail::StreamResponseType_INDEX.contains(static_cast<long>(code))) return std::nullopt;
    return StreamResponseType(static_cast<Value>(code));
  }
};

}  // namespace vexa::types::enums
