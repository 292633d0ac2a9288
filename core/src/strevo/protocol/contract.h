#pragma once

// A streaming contract: a root symbol, a security type and, for options, expiration, side and
// strike. Plain value, compared field by field.

#include <cstdint>
#include <optional>
#include <string>

#include "vexa/types/enums.h"

namespace quotarch::strevo::protocol {

struct Contract {
  std::string symbol;
  vexa::types::enums::SecType sec_type = vexa::types::enums::SecType::Unknown;
  std::optional<std::int32_t> expiration;  // YYYYMMDD, options only
  std::optional<bool> is_call;             // options only
  std::optional<std::int32_t> strike;      // thousandths of the currency unit, options only

  bool operator==(const Contract&) const = default;
};

// Contract { symbol: "SPY", sec_type: Option, expiration: Some(20240119), is_call: Some(true),
// strike: Some(470500) }
std::string debug_string(const Contract& contract);

}  // namespace quotarch::strevo::protocol
