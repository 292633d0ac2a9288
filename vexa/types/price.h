#pragma once

// The vendor's price encoding: a signed 32-bit value and a price type that places the decimal
// point. Type 0 is a zero price; types 1 to 9 divide by 10^(10 - type); types 10 to 19 multiply by
// 10^(type - 10). Dividing (rather than multiplying by a negative power) gives the double nearest
// to the decimal value: (3, 9) is 0.3, not 0.30000000000000004.

#include <array>
#include <cstdint>
#include <string>

#include "vexa/error/expected.h"

namespace vexa::types::price {

inline constexpr std::int32_t MAX_PRICE_TYPE = 19;

// 10^0 to 10^19; every decimal literal here is exactly rounded by the compiler.
inline constexpr std::array<double, MAX_PRICE_TYPE + 1> POW10_F64 = {
    1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,
    1e10, 1e11, 1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19,
};

// A price type outside [0, MAX_PRICE_TYPE].
struct PriceError {
  std::int32_t price_type;

  // "price_type {} outside valid range [0, 19]".
  std::string to_string() const;
  friend bool operator==(const PriceError&, const PriceError&) = default;
};

// True when the type may be decoded; negative types fail too, as the type is compared unsigned.
constexpr bool is_valid_price_type(std::int32_t price_type) noexcept {
  return static_cast<std::uint32_t>(price_type) <= static_cast<std::uint32_t>(MAX_PRICE_TYPE);
}

// The price of a value whose type is_valid_price_type accepted (any other type reads past the
// table): one table load and one floating-point operation, in a plain double that stays in a
// register, for decoders that check the type once for several prices. Always inlined: it is
// called once per price cell, and a call costs as much as its body.
[[gnu::always_inline]] constexpr double decode_valid_price(std::int32_t value,
                                                           std::int32_t price_type) noexcept {
  if (price_type == 0) return 0.0;
  const double v = static_cast<double>(value);
  if (price_type < 10) return v / POW10_F64[static_cast<std::size_t>(10 - price_type)];
  return v * POW10_F64[static_cast<std::size_t>(price_type - 10)];
}

// The price of (value, price_type). Decoders call it inline and report a PriceError in their
// own words.
constexpr Expected<double, PriceError> decode_price(std::int32_t value,
                                                    std::int32_t price_type) noexcept {
  if (!is_valid_price_type(price_type)) return unexpected(PriceError{price_type});
  return decode_valid_price(value, price_type);
}

}  // namespace vexa::types::price
