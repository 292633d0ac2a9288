#pragma once

// US-Eastern dates and times of day, computed from the two US daylight-saving rules (the one in
// force since 2007 and the one before it) without a time-zone database. Instants are signed
// milliseconds since 1970-01-01T00:00:00 UTC; dates are YYYYMMDD integers in the proleptic
// Gregorian calendar; times of day are milliseconds since Eastern midnight.
//
// Everything here is pure, allocation-free, cannot fail, and is inline because the historical
// decoders call it for every timestamp cell.

#include <cstddef>
#include <cstdint>

namespace vexa::time {

inline constexpr std::int64_t MS_PER_DAY = 86'400'000;
inline constexpr std::int64_t EDT_OFFSET_MS = -14'400'000;  // UTC-4, daylight time
inline constexpr std::int64_t EST_OFFSET_MS = -18'000'000;  // UTC-5, standard time

namespace detail {

struct CivilDate {
  std::int64_t year;
  std::int32_t month;  // 1 to 12
  std::int32_t day;    // 1 to 31
};

constexpr std::int64_t floor_div(std::int64_t a, std::int64_t b) noexcept {
  const std::int64_t q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

// Days since 1970-01-01 of a civil date (eras of 400 years, years starting on 1 March).
constexpr std::int64_t days_from_civil(std::int64_t y, std::int32_t m, std::int32_t d) noexcept {
  y -= m <= 2;
  const std::int64_t era = floor_div(y, 400);
  const std::int64_t yoe = y - era * 400;
  const std::int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

// The civil date of a day number counted from 1970-01-01.
constexpr CivilDate civil_from_days(std::int64_t z) noexcept {
  z += 719468;
  const std::int64_t era = floor_div(z, 146097);
  const std::int64_t doe = z - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const auto d = static_cast<std::int32_t>(doy - (153 * mp + 2) / 5 + 1);
  const auto m = static_cast<std::int32_t>(mp < 10 ? mp + 3 : mp - 9);
  return {yoe + era * 400 + (m <= 2), m, d};
}

// The remainder of a / b that is never negative (b > 0).
constexpr std::int64_t floor_mod(std::int64_t a, std::int64_t b) noexcept {
  const std::int64_t r = a % b;
  return r < 0 ? r + b : r;
}

// 0 for Sunday to 6 for Saturday; 1970-01-01 was a Thursday.
constexpr std::int64_t weekday(std::int64_t day) noexcept {
  return floor_mod(day + 4, 7);
}

// Day number of the n-th (1-based) Sunday of a month.
constexpr std::int64_t nth_sunday(std::int64_t y, std::int32_t m, int n) noexcept {
  const std::int64_t first = days_from_civil(y, m, 1);
  return first + (7 - weekday(first)) % 7 + 7 * (n - 1);
}

// Day number of the last Sunday of October.
constexpr std::int64_t last_sunday_of_october(std::int64_t y) noexcept {
  const std::int64_t last = days_from_civil(y, 10, 31);
  return last - weekday(last);
}

constexpr bool is_leap_year(std::uint32_t y) noexcept {
  return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

constexpr std::uint32_t days_in_month(std::uint32_t y, std::uint32_t m) noexcept {
  constexpr std::uint32_t kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && is_leap_year(y) ? 29 : kDays[m - 1];
}

constexpr std::int64_t kDstStartMsOfDay = 7 * 3'600'000;  // 02:00 EST in UTC
constexpr std::int64_t kDstEndMsOfDay = 6 * 3'600'000;    // 02:00 EDT in UTC

struct DstDays {
  std::int64_t start_day;
  std::int64_t end_day;
};

// The UTC days on which daylight time starts and ends in a year.
constexpr DstDays dst_days(std::int64_t year) noexcept {
  if (year >= 2007) return {nth_sunday(year, 3, 2), nth_sunday(year, 11, 1)};
  return {nth_sunday(year, 4, 1), last_sunday_of_october(year)};
}

// The rule itself, for any instant. Compared as (day, ms) pairs: multiplying a day number back
// into milliseconds could overflow near the ends of the 64-bit range.
constexpr bool in_daylight_time_by_rule(std::int64_t instant_ms) noexcept {
  const std::int64_t day = floor_div(instant_ms, MS_PER_DAY);
  const std::int64_t ms = floor_mod(instant_ms, MS_PER_DAY);
  const DstDays dst = dst_days(civil_from_days(day).year);
  const bool after_start = day > dst.start_day || (day == dst.start_day && ms >= kDstStartMsOfDay);
  const bool before_end = day < dst.end_day || (day == dst.end_day && ms < kDstEndMsOfDay);
  return after_start && before_end;
}

// The rule and the calendar tabulated at compile time for the years that market data lives in,
// so that the decoders' per-cell conversions are a few loads and comparisons instead of a
// calendar computation.
inline constexpr std::int64_t kTableFirstYear = 1900;
inline constexpr std::size_t kTableYears = 201;  // 1900 to 2100

struct CalendarTable {
  std::int64_t year_start_day[kTableYears + 1];  // 1 January of each year, and of the year after
  std::int64_t dst_start_ms[kTableYears];        // first instant of daylight time
  std::int64_t dst_end_ms[kTableYears];          // first instant after it
  std::int16_t month_day[2][366];                // month * 100 + day by day of year; [1] leap
};

constexpr CalendarTable make_calendar_table() noexcept {
  CalendarTable t{};
  for (std::size_t i = 0; i <= kTableYears; ++i) {
    const auto year = kTableFirstYear + static_cast<std::int64_t>(i);
    t.year_start_day[i] = days_from_civil(year, 1, 1);
    if (i == kTableYears) break;
    const DstDays dst = dst_days(year);
    t.dst_start_ms[i] = dst.start_day * MS_PER_DAY + kDstStartMsOfDay;
    t.dst_end_ms[i] = dst.end_day * MS_PER_DAY + kDstEndMsOfDay;
  }
  for (int leap = 0; leap < 2; ++leap) {
    int doy = 0;
    for (std::uint32_t m = 1; m <= 12; ++m) {
      for (std::uint32_t d = 1; d <= days_in_month(leap ? 2000 : 2001, m); ++d) {
        t.month_day[leap][doy++] = static_cast<std::int16_t>(m * 100 + d);
      }
    }
  }
  return t;
}

inline constexpr CalendarTable CALENDAR_TABLE = make_calendar_table();
inline constexpr std::size_t kNoTableYear = kTableYears;

// The table index of the year holding a day number, or kNoTableYear outside the table.
constexpr std::size_t table_year_index(std::int64_t day) noexcept {
  const std::int64_t first = CALENDAR_TABLE.year_start_day[0];
  if (day < first || day >= CALENDAR_TABLE.year_start_day[kTableYears]) return kNoTableYear;
  // 400 Gregorian years are 146,097 days; the estimate is off by at most one year near 1 January.
  auto i = static_cast<std::size_t>((day - first) * 400 / 146097);
  if (i >= kTableYears) i = kTableYears - 1;
  while (day < CALENDAR_TABLE.year_start_day[i]) --i;
  while (day >= CALENDAR_TABLE.year_start_day[i + 1]) ++i;
  return i;
}

constexpr bool in_daylight_time(std::int64_t instant_ms) noexcept {
  const std::size_t i = table_year_index(floor_div(instant_ms, MS_PER_DAY));
  if (i == kNoTableYear) return in_daylight_time_by_rule(instant_ms);
  return instant_ms >= CALENDAR_TABLE.dst_start_ms[i] && instant_ms < CALENDAR_TABLE.dst_end_ms[i];
}

// YYYYMMDD of a day number; years beyond the 32-bit YYYYMMDD range wrap (defined since C++20).
constexpr std::int32_t day_to_yyyymmdd(std::int64_t day) noexcept {
  const std::size_t i = table_year_index(day);
  if (i == kNoTableYear) {
    const CivilDate c = civil_from_days(day);
    return static_cast<std::int32_t>(c.year * 10000 + c.month * 100 + c.day);
  }
  const std::int64_t year_start = CALENDAR_TABLE.year_start_day[i];
  const bool leap = CALENDAR_TABLE.year_start_day[i + 1] - year_start == 366;
  const auto year = static_cast<std::int32_t>(kTableFirstYear) + static_cast<std::int32_t>(i);
  return year * 10000 + CALENDAR_TABLE.month_day[leap][day - year_start];
}

}  // namespace detail

// Offset to add to an instant for Eastern local time: EDT_OFFSET_MS inside daylight time, else
// EST_OFFSET_MS. Daylight time starts at 07:00 UTC (02:00 EST) and ends at 06:00 UTC (02:00 EDT);
// from 2007 on it runs from the second Sunday of March to the first Sunday of November, before
// 2007 from the first Sunday of April to the last Sunday of October. The year is the UTC year.
constexpr std::int64_t eastern_offset_ms(std::int64_t instant_ms) noexcept {
  return detail::in_daylight_time(instant_ms) ? EDT_OFFSET_MS : EST_OFFSET_MS;
}

namespace detail {

// An instant split into its Eastern day number and millisecond of day. Splitting before adding
// the offset keeps every instant, the extreme ones included, free of overflow.
struct EasternDay {
  std::int64_t day;
  std::int64_t ms_of_day;
};

constexpr EasternDay to_eastern(std::int64_t instant_ms) noexcept {
  std::int64_t day = floor_div(instant_ms, MS_PER_DAY);
  std::int64_t ms = floor_mod(instant_ms, MS_PER_DAY) + eastern_offset_ms(instant_ms);
  if (ms < 0) {
    ms += MS_PER_DAY;
    --day;
  }
  return {day, ms};
}

}  // namespace detail

// The Eastern calendar date of an instant, as YYYYMMDD.
constexpr std::int32_t timestamp_to_date(std::int64_t instant_ms) noexcept {
  return detail::day_to_yyyymmdd(detail::to_eastern(instant_ms).day);
}

// Milliseconds since Eastern midnight of an instant, 0 to 86,399,999.
constexpr std::int32_t timestamp_to_ms_of_day(std::int64_t instant_ms) noexcept {
  return static_cast<std::int32_t>(detail::to_eastern(instant_ms).ms_of_day);
}

// Year 1900 to 2100, month 1 to 12, day from 1 to the month's length. The values are compared
// unsigned, so a negative value anywhere is invalid.
constexpr bool is_valid_gregorian_date(std::int32_t year, std::uint32_t month,
                                       std::uint32_t day) noexcept {
  const auto y = static_cast<std::uint32_t>(year);
  if (y < 1900 || y > 2100 || month < 1 || month > 12) return false;
  return day >= 1 && day <= detail::days_in_month(y, month);
}

// A positive YYYYMMDD value whose year, month and day pass is_valid_gregorian_date.
constexpr bool is_valid_yyyymmdd(std::int32_t value) noexcept {
  if (value <= 0) return false;
  return is_valid_gregorian_date(value / 10000, static_cast<std::uint32_t>(value / 100 % 100),
                                 static_cast<std::uint32_t>(value % 100));
}

}  // namespace vexa::time
