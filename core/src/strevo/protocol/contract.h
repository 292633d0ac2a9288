#pragma once

// A streaming contract: a root symbol, a security type and, for options, expiration, side and
// strike. Plain value, compared field by field, shared read-only with decoded events.
//
// Binary form (integers big-endian): total_size, root_len, the symbol, the security type byte;
// options add the expiration (i32), the side (1 call, 0 put) and the strike (i32, thousandths).
// total_size is root_len + 3, or root_len + 12 for an option.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "error/message.h"
#include "vexa/error/expected.h"
#include "vexa/types/enums.h"

namespace quotarch::error {
class Error;
}

namespace quotarch::strevo::protocol {

class Subscription;

// Why a contract encoding did not decode.
struct ContractParseError {
  enum class Kind : std::uint8_t { TooShort, InvalidTotalSize, InvalidUtf8, UnknownSecType };
  Kind kind;
  std::uint8_t value = 0;  // the total_size or the security type byte

  // "contract data too short", "invalid contract total_size: {}",
  // "contract root is not valid UTF-8", "unknown sec_type code: {}".
  error::Message to_string() const;
  bool operator==(const ContractParseError&) const = default;
};

inline constexpr std::size_t kMaxSymbolBytes = 16;

// A symbol a contract can be made with: not empty and without a NUL byte. The byte limit is
// checked when the contract is sent. The error is for the field "contract.symbol".
vexa::Expected<void, error::Error> check_symbol(std::string_view symbol);

struct Contract {
  std::string symbol;
  vexa::types::enums::SecType sec_type = vexa::types::enums::SecType::Unknown;
  std::optional<std::int32_t> expiration;  // YYYYMMDD, options only
  std::optional<bool> is_call;             // options only
  std::optional<std::int32_t> strike;      // thousandths of the currency unit, options only

  bool operator==(const Contract&) const = default;

  // An option from user texts: the expiration as YYYYMMDD (dashes ignored), the strike in
  // currency units (scaled by 1000, half away from zero) and the side ("C", "put", ...). The
  // symbol is checked first (check_symbol) and then kept as given.
  static vexa::Expected<Contract, error::Error> option(std::string_view symbol,
                                                       std::string_view expiration,
                                                       std::string_view strike,
                                                       std::string_view right);

  // Decodes an encoding; returns the contract and its total_size byte. Bytes past total_size
  // are ignored; an option's fields are read at their fixed offsets.
  static vexa::Expected<std::pair<Contract, std::uint8_t>, ContractParseError> from_bytes(
      std::span<const std::uint8_t> bytes);

  // The encoding; the symbol must already be known to be 1 to 16 bytes.
  std::vector<std::uint8_t> encode_unchecked() const;
  // Appends the encoding to `out`.
  void encode_unchecked_into(std::vector<std::uint8_t>& out) const;

  // Per-contract subscriptions of this contract (defined with Subscription).
  Subscription quote() const;
  Subscription trade() const;
  Subscription open_interest() const;
};

// "SPY OPTION 20240119 C 470500", "AAPL STOCK".
std::string to_string(const Contract& contract);

// Contract { symbol: "SPY", sec_type: Option, expiration: Some(20240119), is_call: Some(true),
// strike: Some(470500) }
std::string debug_string(const Contract& contract);

}  // namespace quotarch::strevo::protocol
