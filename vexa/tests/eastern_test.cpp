#include "vexa/time/eastern.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace vexa::time {
namespace {

constexpr std::int64_t kHour = 3'600'000;

TEST(EasternOffset, SwitchesAtTheRuleInstants) {
  struct Case {
    std::int64_t instant;
    std::int64_t want;
  };
  const Case cases[] = {
      // 2024, current rule: 2024-03-10 07:00 UTC and 2024-11-03 06:00 UTC.
      {1'710'053'999'999, EST_OFFSET_MS},
      {1'710'054'000'000, EDT_OFFSET_MS},
      {1'730'613'599'999, EDT_OFFSET_MS},
      {1'730'613'600'000, EST_OFFSET_MS},
      // 2006, old rule: 2006-04-02 07:00 UTC up to 2006-10-29 06:00 UTC.
      {1'143'961'200'000 - 1, EST_OFFSET_MS},
      {1'143'961'200'000, EDT_OFFSET_MS},
      {1'162'101'600'000 - 1, EDT_OFFSET_MS},
      {1'162'101'600'000, EST_OFFSET_MS},
      // 2006-03-12 (what the new rule would start on) is still standard time.
      {1'142'146'800'000, EST_OFFSET_MS},
      // 2007, new rule: 2007-03-11 07:00 UTC and 2007-11-04 06:00 UTC.
      {1'173'596'400'000 - 1, EST_OFFSET_MS},
      {1'173'596'400'000, EDT_OFFSET_MS},
      {1'194'156'000'000 - 1, EDT_OFFSET_MS},
      {1'194'156'000'000, EST_OFFSET_MS},
      // 2007-04-01 and 2007-10-28 (the old rule's days) are both inside daylight time.
      {1'175'410'800'000 - kHour, EDT_OFFSET_MS},
      {1'193'551'200'000 + kHour, EDT_OFFSET_MS},
      // The old rule holds for every earlier year: 1969-04-06 07:00 UTC starts daylight time.
      {-23'302'800'000 - 1, EST_OFFSET_MS},
      {-23'302'800'000, EDT_OFFSET_MS},
      {0, EST_OFFSET_MS},
  };
  for (const auto& c : cases) EXPECT_EQ(eastern_offset_ms(c.instant), c.want) << c.instant;
}

// The public functions read tables for 1900 to 2100; they must agree with the rule and the
// calendar computation at every transition, around every new year (where the table's year lookup
// is corrected), at every hour and on every day in between, and past both ends of the table.
TEST(EasternOffset, TablesAgreeWithTheRules) {
  auto check = [](std::int64_t t) {
    ASSERT_EQ(detail::in_daylight_time(t), detail::in_daylight_time_by_rule(t)) << t;
  };
  for (std::int64_t year = 1895; year <= 2106; ++year) {
    const detail::DstDays dst = detail::dst_days(year);
    const std::int64_t start = dst.start_day * MS_PER_DAY + 7 * kHour;
    const std::int64_t end = dst.end_day * MS_PER_DAY + 6 * kHour;
    const std::int64_t new_year = detail::days_from_civil(year, 1, 1) * MS_PER_DAY;
    for (std::int64_t t : {start - 1, start, end - 1, end, new_year - 1, new_year}) check(t);
    EXPECT_TRUE(detail::in_daylight_time(start));
    EXPECT_FALSE(detail::in_daylight_time(end));
  }
  const std::int64_t from = detail::days_from_civil(1899, 1, 1) * MS_PER_DAY;
  const std::int64_t to = detail::days_from_civil(2102, 1, 1) * MS_PER_DAY;
  for (std::int64_t t = from; t < to; t += kHour + 1) check(t);
  for (std::int64_t day = from / MS_PER_DAY; day < to / MS_PER_DAY; ++day) {
    const detail::CivilDate c = detail::civil_from_days(day);
    ASSERT_EQ(detail::day_to_yyyymmdd(day), c.year * 10000 + c.month * 100 + c.day) << day;
  }
}

TEST(EasternDate, DateAndTimeOfDayDescribeTheSameMoment) {
  struct Case {
    std::int64_t instant;
    std::int32_t date;
    std::int32_t ms_of_day;
  };
  const Case cases[] = {
      {1'704'205'800'000, 20240102, 34'200'000},  // 09:30 EST
      {1'719'840'600'000, 20240701, 34'200'000},  // 09:30 EDT
      {1'719'892'799'999, 20240701, 86'399'999},
      {1'719'892'800'000, 20240702, 0},
      {0, 19691231, 68'400'000},  // 19:00 of the previous Eastern day
      {-1, 19691231, 68'399'999},
      {1'710'054'000'000, 20240310, 3 * kHour},  // 02:00 EST becomes 03:00 EDT
      {1'730'613'600'000, 20241103, 1 * kHour},  // 02:00 EDT becomes 01:00 EST
      {951'800'400'000, 20000229, 0},            // midnight EST on a leap day
  };
  for (const auto& c : cases) {
    EXPECT_EQ(timestamp_to_date(c.instant), c.date) << c.instant;
    EXPECT_EQ(timestamp_to_ms_of_day(c.instant), c.ms_of_day) << c.instant;
  }
}

TEST(EasternDate, ExtremeInstantsStayInRange) {
  for (std::int64_t instant :
       {std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max()}) {
    const std::int64_t offset = eastern_offset_ms(instant);
    EXPECT_TRUE(offset == EST_OFFSET_MS || offset == EDT_OFFSET_MS);
    const std::int32_t ms = timestamp_to_ms_of_day(instant);
    EXPECT_GE(ms, 0);
    EXPECT_LT(ms, MS_PER_DAY);
  }
}

TEST(DateValidity, YyyymmddFollowsTheGregorianCalendarFrom1900To2100) {
  struct Case {
    std::int32_t value;
    bool valid;
  };
  const Case cases[] = {
      {20000229, true},   {19000229, false}, {21000229, false}, {20240229, true},
      {20230229, false},  {21001231, true},  {19000101, true},  {21010101, false},
      {18991231, false},  {20240230, false}, {20241301, false}, {20240100, false},
      {20240431, false},  {20240131, true},  {20240132, false}, {0, false},
      {-20240101, false}, {2024123, false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_valid_yyyymmdd(c.value), c.valid) << c.value;
}

TEST(DateValidity, GregorianDateComparesUnsigned) {
  EXPECT_TRUE(is_valid_gregorian_date(2024, 2, 29));
  EXPECT_FALSE(is_valid_gregorian_date(2023, 2, 29));
  EXPECT_FALSE(is_valid_gregorian_date(2024, 0, 1));
  EXPECT_FALSE(is_valid_gregorian_date(2024, 4, 31));
  EXPECT_TRUE(is_valid_gregorian_date(2000, 2, 29));
  EXPECT_FALSE(is_valid_gregorian_date(1900, 2, 29));
  EXPECT_FALSE(is_valid_gregorian_date(2100, 2, 29));
  EXPECT_FALSE(is_valid_gregorian_date(-2024, 1, 1));
  EXPECT_FALSE(is_valid_gregorian_date(2024, static_cast<std::uint32_t>(-1), 1));
  EXPECT_FALSE(is_valid_gregorian_date(2024, 1, static_cast<std::uint32_t>(-1)));
}

}  // namespace
}  // namespace vexa::time
