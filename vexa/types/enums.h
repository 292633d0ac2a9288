#pragma once

// Security types and the protocol codes shared by the historical, streaming and flat-file paths.
//
// Each enum is a small class around a plain enum, so that values read as `SecType::Stock`, switch
// statements work, and the code-level operations sit on the type: `RemoveReason::from_code(c)`,
// `reason.is_permanent()`, `type.name()`. Every name is the variant name, used verbatim in log
// events, metric labels and debug texts. The codes and names live in one row table per enum; the
// lookups are generated from it at compile time.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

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

}  // namespace detail

// Security type of a contract; signed 32-bit code. On the streaming wire it is one byte
// (Stock, Option, Index or Rate).
class SecType {
 public:
  enum Value : std::int32_t { Unknown = -1, Stock = 0, Option = 1, Index = 2, Rate = 3 };

  constexpr SecType(Value v) noexcept : v_(v) {}  // NOLINT: implicit, like the enum itself
  constexpr operator Value() const noexcept { return v_; }
  constexpr std::int32_t code() const noexcept { return v_; }
  constexpr std::string_view name() const noexcept;

  // The type with this code, or nothing for a code that names no type.
  static constexpr std::optional<SecType> from_code(std::int32_t code) noexcept;

 private:
  Value v_;
};

// Why a server disconnected a client or refused its login; signed 16-bit. There are no codes 10
// and 11.
class RemoveReason {
 public:
  enum Value : std::int16_t {
    Unspecified = -1,
    InvalidCredentials = 0,
    InvalidLoginValues = 1,
    InvalidLoginSize = 2,
    GeneralValidationError = 3,
    TimedOut = 4,
    ClientForcedDisconnect = 5,
    AccountAlreadyConnected = 6,
    SessionTokenExpired = 7,
    InvalidSessionToken = 8,
    FreeAccount = 9,
    TooManyRequests = 12,
    NoStartDate = 13,
    LoginTimedOut = 14,
    ServerRestarting = 15,
    SessionTokenNotFound = 16,
    ServerUserDoesNotExist = 17,
    InvalidCredentialsNullUser = 18,
  };

  constexpr RemoveReason(Value v) noexcept : v_(v) {}  // NOLINT: implicit, like the enum itself
  constexpr operator Value() const noexcept { return v_; }
  constexpr std::int16_t code() const noexcept { return v_; }
  constexpr std::string_view name() const noexcept;

  // The reason as it travels (unsigned 16-bit): 0 to 9 and 12 to 18 give the reason of that
  // number; 10, 11 and everything above 18 read as Unspecified.
  static constexpr RemoveReason from_code(std::uint16_t code) noexcept;

  // A permanent reason means trying again cannot help: the streaming client does not reconnect
  // and the flat-file download does not retry its login.
  constexpr bool is_permanent() const noexcept;

 private:
  Value v_;
};

// The one-byte message code of a streaming frame; every other byte is not a message type.
class StreamMsgType {
 public:
  enum Value : std::uint8_t {
    Credentials = 0,
    SessionToken = 1,
    Info = 2,
    Metadata = 3,
    Connected = 4,
    Ping = 10,
    Error = 11,
    Disconnected = 12,
    Reconnected = 13,
    Contract = 20,
    Quote = 21,
    Trade = 22,
    OpenInterest = 23,
    Ohlcvc = 24,
    Start = 30,
    Restart = 31,
    Stop = 32,
    ReqResponse = 40,
    RemoveQuote = 51,
    RemoveTrade = 52,
    RemoveOpenInterest = 53,
  };

  constexpr StreamMsgType(Value v) noexcept : v_(v) {}  // NOLINT: implicit, like the enum itself
  constexpr operator Value() const noexcept { return v_; }
  constexpr std::uint8_t code() const noexcept { return v_; }
  constexpr std::string_view name() const noexcept;

  // The message type of a frame's code byte, or nothing for a byte that is not one.
  static constexpr std::optional<StreamMsgType> from_code(std::uint8_t code) noexcept;

 private:
  Value v_;
};

// ---- the tables ----

namespace detail {

inline constexpr EnumRow<SecType::Value> SEC_TYPE_ROWS[] = {
    {SecType::Unknown, "Unknown"}, {SecType::Stock, "Stock"}, {SecType::Option, "Option"},
    {SecType::Index, "Index"},     {SecType::Rate, "Rate"},
};
inline constexpr CodeIndex<SecType::Value, -1, 3> SEC_TYPE_INDEX{SEC_TYPE_ROWS};

inline constexpr EnumRow<RemoveReason::Value> REMOVE_REASON_ROWS[] = {
    {RemoveReason::Unspecified, "Unspecified"},
    {RemoveReason::InvalidCredentials, "InvalidCredentials"},
    {RemoveReason::InvalidLoginValues, "InvalidLoginValues"},
    {RemoveReason::InvalidLoginSize, "InvalidLoginSize"},
    {RemoveReason::GeneralValidationError, "GeneralValidationError"},
    {RemoveReason::TimedOut, "TimedOut"},
    {RemoveReason::ClientForcedDisconnect, "ClientForcedDisconnect"},
    {RemoveReason::AccountAlreadyConnected, "AccountAlreadyConnected"},
    {RemoveReason::SessionTokenExpired, "SessionTokenExpired"},
    {RemoveReason::InvalidSessionToken, "InvalidSessionToken"},
    {RemoveReason::FreeAccount, "FreeAccount"},
    {RemoveReason::TooManyRequests, "TooManyRequests"},
    {RemoveReason::NoStartDate, "NoStartDate"},
    {RemoveReason::LoginTimedOut, "LoginTimedOut"},
    {RemoveReason::ServerRestarting, "ServerRestarting"},
    {RemoveReason::SessionTokenNotFound, "SessionTokenNotFound"},
    {RemoveReason::ServerUserDoesNotExist, "ServerUserDoesNotExist"},
    {RemoveReason::InvalidCredentialsNullUser, "InvalidCredentialsNullUser"},
};
inline constexpr CodeIndex<RemoveReason::Value, -1, 18> REMOVE_REASON_INDEX{REMOVE_REASON_ROWS};

inline constexpr EnumRow<StreamMsgType::Value> STREAM_MSG_TYPE_ROWS[] = {
    {StreamMsgType::Credentials, "Credentials"},
    {StreamMsgType::SessionToken, "SessionToken"},
    {StreamMsgType::Info, "Info"},
    {StreamMsgType::Metadata, "Metadata"},
    {StreamMsgType::Connected, "Connected"},
    {StreamMsgType::Ping, "Ping"},
    {StreamMsgType::Error, "Error"},
    {StreamMsgType::Disconnected, "Disconnected"},
    {StreamMsgType::Reconnected, "Reconnected"},
    {StreamMsgType::Contract, "Contract"},
    {StreamMsgType::Quote, "Quote"},
    {StreamMsgType::Trade, "Trade"},
    {StreamMsgType::OpenInterest, "OpenInterest"},
    {StreamMsgType::Ohlcvc, "Ohlcvc"},
    {StreamMsgType::Start, "Start"},
    {StreamMsgType::Restart, "Restart"},
    {StreamMsgType::Stop, "Stop"},
    {StreamMsgType::ReqResponse, "ReqResponse"},
    {StreamMsgType::RemoveQuote, "RemoveQuote"},
    {StreamMsgType::RemoveTrade, "RemoveTrade"},
    {StreamMsgType::RemoveOpenInterest, "RemoveOpenInterest"},
};
// Indexed over the whole byte, so that from_code is one load for any frame code.
inline constexpr CodeIndex<StreamMsgType::Value, 0, 255> STREAM_MSG_TYPE_INDEX{
    STREAM_MSG_TYPE_ROWS};

}  // namespace detail

constexpr std::string_view SecType::name() const noexcept {
  return detail::SEC_TYPE_INDEX.name(v_);
}
constexpr std::optional<SecType> SecType::from_code(std::int32_t code) noexcept {
  if (!detail::SEC_TYPE_INDEX.contains(code)) return std::nullopt;
  return SecType(static_cast<Value>(code));
}

constexpr std::string_view RemoveReason::name() const noexcept {
  return detail::REMOVE_REASON_INDEX.name(v_);
}
constexpr RemoveReason RemoveReason::from_code(std::uint16_t code) noexcept {
  if (!detail::REMOVE_REASON_INDEX.contains(code)) return Unspecified;
  return RemoveReason(static_cast<Value>(code));
}
constexpr bool RemoveReason::is_permanent() const noexcept {
  switch (v_) {
    case InvalidCredentials:
    case InvalidLoginValues:
    case InvalidLoginSize:
    case AccountAlreadyConnected:
    case FreeAccount:
    case ServerUserDoesNotExist:
    case InvalidCredentialsNullUser:
      return true;
    default:
      return false;
  }
}

constexpr std::string_view StreamMsgType::name() const noexcept {
  return detail::STREAM_MSG_TYPE_INDEX.name(v_);
}
constexpr std::optional<StreamMsgType> StreamMsgType::from_code(std::uint8_t code) noexcept {
  if (!detail::STREAM_MSG_TYPE_INDEX.contains(code)) return std::nullopt;
  return StreamMsgType(static_cast<Value>(code));
}

}  // namespace vexa::types::enums
