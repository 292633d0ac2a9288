/*
 * Checks that decode_price scales a value by ten to the power (type - 10), that a type outside 0
 * to 19 comes back as an error holding that type, and that the power table is exact.
 */
#include "vexa/types/price.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace vexa::types::price {
namespace {

TEST(Price, DecodesEveryTypeByTheTable) {
  struct Case {
    std::int32_t value;
    std::int32_t type;
    // 12345 with type 8 is 12345 / 100 = 123.45; type 0 breaks the pattern, as 7 gives 0.0.
    double want;
  };
  // Exact equality: dividing for types below 10 must give the double nearest the decimal.
  const Case cases[] = {
      {12345, 8, 123.45},
      {12345, 10, 12345.0},
      {12345, 12, 1234500.0},
      {-5, 9, -0.5},
      {3, 9, 0.3},
      {1, 1, 1e-9},
      {1, 19, 1e9},
      {7, 0, 0.0},
      {2147483647, 19, 2.147483647e18},
      {-2147483647 - 1, 1, -2.147483648},
  };
  for (const auto& c : cases) {
    const auto got = decode_price(c.value, c.type);
    ASSERT_TRUE(got.has_value()) << c.type;
    EXPECT_EQ(*got, c.want) << c.value << " type " << c.type;
  }
}

TEST(Price, TypesOutsideZeroToNineteenFail) {
  // The minimum is written as a subtraction because 2147483648 does not fit an int, and the braced
  // list needs one element type.
  for (std::int32_t type : {20, -1, 25, -2147483647 - 1}) {
    const auto got = decode_price(1, type);
    ASSERT_FALSE(got.has_value()) << type;
    EXPECT_EQ(got.error(), PriceError{type});
  }
  EXPECT_EQ(PriceError{20}.to_string(), "price_type 20 outside valid range [0, 19]");
  EXPECT_EQ(PriceError{-1}.to_string(), "price_type -1 outside valid range [0, 19]");
}

TEST(Price, TableHoldsExactPowers) {
  double p = 1.0;
  for (double entry : POW10_F64) {
    EXPECT_EQ(entry, p);  // powers of ten are exact doubles up to 1e22
    p *= 10.0;
  }
  EXPECT_EQ(POW10_F64.size(), static_cast<std::size_t>(MAX_PRICE_TYPE + 1));
}

}  // namespace
}  // namespace vexa::types::price
