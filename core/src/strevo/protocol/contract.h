#pragma once

// A streaming contract: a root symbol, a security type and, for options, expiration, side and
// strike. Plain value, compared field by field.

#include <cstdint>
#include <optional>
#include <string>

namespace quotarch::strevo::protocol {

struct Contract {
  std::string symbol;
  std::int32_t sec_type = -1;              // security type code: Stock 0, Option 1, Index 2, Rate 3
  std::optional<std::int32_t> expiration;  // YYYYMMDD, options only
  std::optional<bool> is_call;             // options only
  std::optional<std::int32_t> strike;      // thousandths of the currency unit, options only

  bool operator==(const Contract&) const = default;
};

// Contract { symbol: "SPY", sec_type: Option, expiration: Some(20240119), is_call: Some(true),
// strike: Some(470500) }
std::string debug_string(const Contract& contract);

}  // namespace quotarch::strevo::protocol
