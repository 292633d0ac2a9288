/*
 * Checks code lookups, variant names and the permanent flag of the enums, and the text of several
 * errors. The RemoveReason tests share one table expanded from the enum's own macro list, so a
 * newly listed variant enters their loops by itself, while the expected count and the permanent
 * codes are written by hand. RemoveReason lookups fall back to Unspecified, whereas SecType and
 * StreamMsgType lookups return an empty optional for an unknown code.
 */
#include "vexa/types/enums.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <string_view>

#include "vexa/error/error.h"
#include "vexa/types/price.h"

namespace vexa::types::enums {
namespace {

TEST(RemoveReason, FromCodeMapsGapsAndOverflowToUnspecified) {
  struct Case {
    std::uint16_t code;
    RemoveReason::Value want;
  };
  // The cases sit on both sides of each gap: 9 and 12 are known while 10 and 11 between them are
  // not, and 18 is the last known code.
  const Case cases[] = {
      {0, RemoveReason::InvalidCredentials}, {9, RemoveReason::FreeAccount},
      {10, RemoveReason::Unspecified},       {11, RemoveReason::Unspecified},
      {12, RemoveReason::TooManyRequests},   {18, RemoveReason::InvalidCredentialsNullUser},
      {19, RemoveReason::Unspecified},       {65535, RemoveReason::Unspecified},
  };
  for (const auto& c : cases) EXPECT_EQ(RemoveReason::from_code(c.code), c.want) << c.code;
}

// Every variant, as listed where the enum is defined.
struct Variant {
  RemoveReason::Value value;
  int code;
  const char* name;
};
#define VEXA_TEST_VARIANT(name, code, permanent) {RemoveReason::name, code, #name},
// Each list entry becomes a row of value, code and stringized name. The permanent argument is
// dropped here, so the flag has to be checked against a separate list.
constexpr Variant kReasons[] = {VEXA_REMOVE_REASONS(VEXA_TEST_VARIANT)};
#undef VEXA_TEST_VARIANT

TEST(RemoveReason, EveryReasonRoundTripsWithItsName) {
  EXPECT_EQ(std::size(kReasons), 18u);
  for (const auto& v : kReasons) {
    EXPECT_EQ(RemoveReason(v.value).code(), v.code);
    EXPECT_EQ(RemoveReason(v.value).name(), v.name);
    // from_code takes an unsigned 16-bit code, so a negative code cannot be passed back unchanged.
    if (v.code >= 0) {
      EXPECT_EQ(RemoveReason::from_code(static_cast<std::uint16_t>(v.code)), v.value);
    }
  }
}

TEST(RemoveReason, PermanentExactlyForTheSevenRefusals) {
  // Written out rather than taken from the macro's permanent column, so that changing a flag there
  // fails this test.
  const int permanent[] = {0, 1, 2, 6, 9, 17, 18};
  for (const auto& v : kReasons) {
    const bool want =
        std::find(std::begin(permanent), std::end(permanent), v.code) != std::end(permanent);
    EXPECT_EQ(RemoveReason(v.value).is_permanent(), want) << v.name;
  }
  EXPECT_FALSE(RemoveReason(RemoveReason::Unspecified).is_permanent());
  EXPECT_FALSE(RemoveReason(RemoveReason::TooManyRequests).is_permanent());
}

TEST(Enums, NamesAreTheVariantNames) {
  EXPECT_EQ(SecType(SecType::Unknown).name(), "Unknown");
  EXPECT_EQ(SecType(SecType::Rate).name(), "Rate");
  EXPECT_EQ(RemoveReason(RemoveReason::InvalidCredentialsNullUser).name(),
            "InvalidCredentialsNullUser");
  EXPECT_EQ(StreamMsgType(StreamMsgType::Ohlcvc).name(), "Ohlcvc");
  EXPECT_EQ(StreamMsgType(StreamMsgType::ReqResponse).name(), "ReqResponse");
  static_assert(SecType(SecType::Option).name() == "Option", "names are compile-time lookups");
}

TEST(Enums, CheckedFromCodeRefusesUnknownCodes) {
  // -1 is a real SecType code, so the refused neighbours are -2 and 4.
  EXPECT_EQ(SecType::from_code(-1), SecType::Unknown);
  EXPECT_EQ(SecType::from_code(3), SecType::Rate);
  EXPECT_FALSE(SecType::from_code(4).has_value());
  EXPECT_FALSE(SecType::from_code(-2).has_value());

  int known = 0;
  for (int b = 0; b < 256; ++b) {
    const auto t = StreamMsgType::from_code(static_cast<std::uint8_t>(b));
    if (!t) continue;
    ++known;
    EXPECT_EQ(t->code(), b);
    EXPECT_FALSE(t->name().empty());
  }
  // The sweep covers every byte value, so this count fails when a code is added or lost, even one
  // not named below.
  EXPECT_EQ(known, 21);
  EXPECT_EQ(StreamMsgType::from_code(24), StreamMsgType::Ohlcvc);
  EXPECT_FALSE(StreamMsgType::from_code(14).has_value());
  EXPECT_FALSE(StreamMsgType::from_code(255).has_value());
}

TEST(Display, ErrorAndPriceErrorTexts) {
  EXPECT_EQ(error::Error::config("bad right").to_string(), "Configuration error: bad right");
  EXPECT_EQ(error::Error::fit_decode("x").to_string(), "FIT decode error: x");
  EXPECT_EQ(error::Error::fie_encode("x").to_string(), "FIE encode error: x");
  EXPECT_EQ(error::Error::conversion("x").to_string(), "conversion error: x");
  EXPECT_EQ(price::PriceError{25}.to_string(), "price_type 25 outside valid range [0, 19]");
}

}  // namespace
}  // namespace vexa::types::enums
