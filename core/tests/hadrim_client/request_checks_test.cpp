// Date checks, the wire forms of contract parameters and the per-attempt request header.

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "hadrim/query_info.h"
#include "hadrim/validate.h"
#include "hadrim/wire_semantics.h"
#include "proto/encode.h"

namespace quotarch::hadrim {
namespace {

// Feeds tables of literal inputs to the date checks and wire conversions and compares whole
// strings, error texts included. A date can fail in two ways that must stay apart: the wrong
// shape, or eight digits that name no accepted day. The last test builds headers from one map that
// changes between the builds, then pins the encoded bytes.
constexpr std::string_view kGregorian =
    "valid Gregorian date (year 1900-2100, month 1-12, day-of-month including 4/100/400 leap "
    "rule)";

TEST(ValidateDate, AcceptsRealDatesAndNamesTheParameterInBothTexts) {
  // 2000 is divisible by 400 and so has a 29 February; 1900, divisible by 100 only, has none and
  // stands among the failures below. 19000101 and 21001231 are the two ends of the accepted range.
  for (const char* ok : {"20240229", "20000229", "19000101", "21001231", "20240315"}) {
    EXPECT_TRUE(validate::validate_date(ok, "start_date")) << ok;
  }
  struct Case {
    const char* value;
    // Selects the expected text: true when the value is not exactly eight digits, false when the
    // digits are fine but the date is not.
    bool digits_problem;
  };
  for (const Case c : {Case{"20230229", false},
                       {"19000229", false},
                       {"18991231", false},
                       {"21010101", false},
                       {"20241301", false},
                       {"20240100", false},
                       {"2024-03-15", true},
                       {"2024031", true},
                       {"", true},
                       {"2024031a", true},
                       {" 20240315", true}}) {
    SCOPED_TRACE(c.value);
    auto r = validate::validate_date(c.value, "end_date");
    ASSERT_FALSE(r);
    const std::string expected =
        c.digits_problem
            ? "'end_date' must be exactly 8 digits (YYYYMMDD), got: '" + std::string(c.value) + "'"
            : "'end_date' is not a " + std::string(kGregorian) + ", got: '" + c.value + "'";
    EXPECT_EQ(r.error().message, expected);
  }
}

// The required form takes no parameter name and reports the field as 'date'. It wraps the text in
// a Config error of kind InvalidValue, whose outer message is the field, a colon and the inner
// message.
TEST(ValidateDate, RequiredDateFailsAsAConfigErrorOnEndpointParams) {
  EXPECT_TRUE(validate::validate_date_required("20240102"));
  auto r = validate::validate_date_required("");
  ASSERT_FALSE(r);
  const auto* config = r.error().get_if<Error::Config>();
  ASSERT_NE(config, nullptr);
  const auto* invalid = std::get_if<error::ConfigErrorKind::InvalidValue>(&config->kind.value);
  ASSERT_NE(invalid, nullptr);
  EXPECT_EQ(invalid->field, "endpoint.params");
  EXPECT_EQ(invalid->message, "'date' must be exactly 8 digits (YYYYMMDD), got: ''");
  EXPECT_EQ(config->message,
            "endpoint.params: 'date' must be exactly 8 digits (YYYYMMDD), got: ''");
}

// Ten characters with dashes at indexes 4 and 7 and digits elsewhere are enough, so month 13
// passes. "2024--0315" also has ten characters but fails, with a dash at index 5 and a digit at
// index 7.
TEST(WireForms, IsoDateShapeOnly) {
  for (const char* yes : {"2024-03-15", "2024-13-45", "0000-00-00"}) {
    EXPECT_TRUE(wire_semantics::is_iso_date(yes)) << yes;
  }
  for (const char* no : {"2024-3-15", "2024-03-5", "2024-03-155", "2024-03-15x", "2024/03/15",
                         "20240315", "", "2024--0315", "202a-03-15", "2024-03-1-"}) {
    EXPECT_FALSE(wire_semantics::is_iso_date(no)) << no;
  }
}

TEST(WireForms, ExpirationStrikeAndRight) {
  struct Case {
    std::string_view in, out;
  };
  // Only the exact text "0" turns into the wildcard; "00" stays. Dashes are dropped only from a
  // full ISO shape, so "2024-3-15" goes through unchanged, as does the empty string.
  for (const Case c : {Case{"0", "*"},
                       {"2024-03-15", "20240315"},
                       {"00", "00"},
                       {"2024-3-15", "2024-3-15"},
                       {"20240315", "20240315"},
                       {"*", "*"},
                       {"", ""}}) {
    EXPECT_EQ(wire_semantics::normalize_expiration(c.in), c.out) << c.in;
  }
  // Here an empty strike does become the wildcard, unlike an empty expiration. The match is on
  // text, not on the number: "0.0" stays as it is and "450.500" keeps its trailing zeros.
  for (const Case c :
       {Case{"", "*"}, {"0", "*"}, {"*", "*"}, {"0.0", "0.0"}, {"450.500", "450.500"}}) {
    EXPECT_EQ(wire_semantics::wire_strike_opt(c.in), c.out) << c.in;
  }
  for (const Case c : {Case{"C", "call"},
                       {"Call", "call"},
                       {"CALL", "call"},
                       {"p", "put"},
                       {"P", "put"},
                       {"*", "both"},
                       {"BOTH", "both"}}) {
    auto r = wire_semantics::wire_right_opt(c.in);
    ASSERT_TRUE(r) << c.in;
    EXPECT_EQ(*r, c.out);
  }
  // Input is not trimmed, so a leading space is an error, and an empty right is rejected rather
  // than read as both.
  for (std::string_view bad : {" call", ""}) {
    auto r = wire_semantics::wire_right_opt(bad);
    ASSERT_FALSE(r);
    // The caller's conversion: config_invalid("vexa", text).
    EXPECT_EQ(Error::from(r.error()).to_string(),
              Error::config_invalid(
                  "vexa", {"invalid option right: '", error::ours(bad),
                           "' (expected one of: 'call', 'put', 'both', 'C', 'P', '*' -- "
                           "case-insensitive)"})
                  .to_string());
  }
}

TEST(QueryInfoHeader, FreshCopiesPerAttemptAndNoReservedText) {
  proto::StringMap metadata{{"client", "terminal"}};
  const std::string id1 = "0b5a7e0c-3f5e-4b8e-9a55-1f2d3c4b5a69";
  const std::string id2 = "7d1c2b3a-4f5e-4a6b-8c7d-9e0f1a2b3c4d";
  auto first = build_query_info(metadata, "python", id1);
  // Changed between the two builds: the first header must still hold "terminal", which shows that
  // it owns a copy of the map.
  metadata["client"] = "changed later";
  auto second = build_query_info(metadata, "python", id2);
  ASSERT_TRUE(first.session);
  EXPECT_EQ(first.session->session_id, id1);
  EXPECT_EQ(second.session->session_id, id2);
  EXPECT_EQ(first.metadata, (proto::StringMap{{"client", "terminal"}}));
  EXPECT_EQ(first.client_type, "python");
  EXPECT_EQ(first.client_version, "11.0.1");

  // On the wire: session (1), metadata (2), client_type (3), client_version (5); field 4 never.
  const auto bytes = proto::encode_to_vector(build_query_info({}, "", ""));
  // 0x0A is field 1 with a length (1 * 8 + 2) and 0x00 its length, so an empty session is still
  // written. 0x2A is field 5 (5 * 8 + 2), followed by length 6 and the version text. Empty
  // metadata and an empty client type take no bytes.
  const std::vector<std::uint8_t> expected = {0x0A, 0x00, 0x2A, 0x06, '1', '1', '.', '0', '.', '1'};
  EXPECT_EQ(bytes, expected);
}

}  // namespace
}  // namespace quotarch::hadrim
