/*
 * Pins how option-right text is parsed, down to the exact error wording. Both parsers accept call
 * and put forms in any case; parse_right also yields Both, which parse_right_strict turns into an
 * error of its own. The two helpers build the expected messages around the input text.
 */
#include "vexa/right/right.h"

#include <gtest/gtest.h>

#include <string>

namespace vexa::right {
namespace {

std::string invalid_text(const std::string& text) {
  return "Configuration error: invalid option right: '" + text +
         "' (expected one of: 'call', 'put', 'both', 'C', 'P', '*' -- case-insensitive)";
}

std::string both_text(const std::string& text) {
  return "Configuration error: option right '" + text +
         "' resolves to 'both' but this endpoint requires a single side (call or put)";
}

TEST(ParseRight, AcceptsEveryFormInAnyCase) {
  struct Case {
    const char* text;
    Right want;
  };
  const Case cases[] = {
      {"C", Right::Call},    {"c", Right::Call},    {"call", Right::Call}, {"CALL", Right::Call},
      {"cAlL", Right::Call}, {"P", Right::Put},     {"p", Right::Put},     {"put", Right::Put},
      {"PUT", Right::Put},   {"pUt", Right::Put},   {"*", Right::Both},    {"both", Right::Both},
      {"BOTH", Right::Both}, {"BoTh", Right::Both},
  };
  for (const auto& c : cases) {
    const auto got = parse_right(c.text);
    ASSERT_TRUE(got.has_value()) << c.text;
    EXPECT_EQ(*got, c.want) << c.text;
  }
}

TEST(ParseRight, RefusesAnythingElseQuotingTheTextAsGiven) {
  // Padded, shortened and lengthened forms must fail, so a parser that trims or matches prefixes
  // breaks this test.
  for (const char* text : {"", " call", "call ", "ca", "calls", "**", "b", "C*", "CALLS", "x",
                           "\xc3\xa7" /* non-ASCII */}) {
    const auto got = parse_right(text);
    ASSERT_FALSE(got.has_value()) << text;
    EXPECT_EQ(got.error().to_string(), invalid_text(text));
    // Checks the kind of error separately, since the text alone does not prove which alternative
    // is held.
    EXPECT_NE(got.error().get_if<error::Config>(), nullptr);
  }
}

TEST(ParseRightStrict, RefusesBothWithItsOwnMessage) {
  for (const char* text : {"*", "both", "BOTH", "bOtH"}) {
    const auto got = parse_right_strict(text);
    ASSERT_FALSE(got.has_value()) << text;
    // The message quotes the caller's spelling: "*" appears as '*', not as 'both'.
    EXPECT_EQ(got.error().to_string(), both_text(text));
  }
  // Unrecognised text keeps the general message even in the strict parser.
  EXPECT_EQ(parse_right_strict("x").error().to_string(), invalid_text("x"));
  EXPECT_EQ(*parse_right_strict("Call"), Right::Call);
  EXPECT_EQ(*parse_right_strict("P"), Right::Put);
}

}  // namespace
}  // namespace vexa::right
