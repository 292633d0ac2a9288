// The interval and time-of-day texts a request sends for what the caller gave.

#include <gtest/gtest.h>

#include <string>

#include "hadrim/endpoints/normalize.h"

namespace quotarch::hadrim::endpoints {
namespace {

struct Case {
  std::string in;
  std::string out;  // the same text: returned unchanged
};

TEST(Normalize, IntervalRoundsCountsUpAndKeepsEverythingElse) {
  const Case cases[] = {
      {"", ""},
      {"0", "tick"},
      {"00000", "tick"},
      {"10", "10ms"},
      {"11", "100ms"},
      {"+500", "500ms"},
      {"1000", "1s"},
      {"1001", "5s"},
      {"60000", "1m"},
      {"1800000", "30m"},
      {"1800001", "1h"},
      {"18446744073709551615", "1h"},
      {"tick", "tick"},
      {"1m", "1m"},
      {"5s", "5s"},
      {"100ms", "100ms"},
      {"2h", "2h"},
      {"ms", "ms"},
      {"-5", "-5"},
      {"1.5", "1.5"},
      {" 10", " 10"},
      {"TICK", "TICK"},
      {"1M", "1M"},
      {"+", "+"},
      {"18446744073709551616", "18446744073709551616"},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_interval(c.in), c.out) << '"' << c.in << '"';
}

TEST(Normalize, TimeOfDayGivesTheServiceFormOrTheTextUnchanged) {
  const Case cases[] = {
      {"", ""},
      {"0", "00:00:00.000"},
      {"9", "00:00:00.009"},
      {"34200000", "09:30:00.000"},
      {"86399999", "23:59:59.999"},
      {"86400000", "86400000"},
      {"18446744073709551616", "18446744073709551616"},
      {"9:30", "09:30:00.000"},
      {"9:5", "09:05:00.000"},
      {"09:30:00", "09:30:00.000"},
      {"9:30:00.5", "09:30:00.500"},
      {"9:30:00.05", "09:30:00.050"},
      {"9:30:00.123", "09:30:00.123"},
      {"+9:30", "09:30:00.000"},
      {"23:59:59.999", "23:59:59.999"},
      {"24:00", "24:00"},
      {"23:60", "23:60"},
      {"9:30:60", "9:30:60"},
      {"9:30:00.1234", "9:30:00.1234"},
      {"9:30:00.", "9:30:00."},
      {"9:30:.5", "9:30:.5"},
      {"9:30:", "9:30:"},
      {":30", ":30"},
      {"9:30:00:00", "9:30:00:00"},
      {"9:30 ", "9:30 "},
      {"9:30:00.5.5", "9:30:00.5.5"},
      {"+34200000", "+34200000"},
      {"-9:30", "-9:30"},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_time_of_day(c.in), c.out) << '"' << c.in << '"';
}

}  // namespace
}  // namespace quotarch::hadrim::endpoints
