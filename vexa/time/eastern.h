#pragma once

// US-Eastern dates and times of day, computed from the two US daylight-saving rules (the one in
// force since 2007 and the one before it) without a time-zone database. Instants are signed
// milliseconds since 1970-01-01T00:00:00 UTC; dates are YYYYMMDD integers in the proleptic
// Gregorian calendar; times of day are milliseconds since Eastern midnight.
//
// Everything here is pure, allocation-free, cannot fail, and is inline because the historical
// decoders call it for every timestamp cell.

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

// An instant split into its Eastern day number and millisecond of day. Splitting before adding
// the offset keeps every instant, the extreme ones included, free of overflow.
struct EasternDay {
  std::int64_t day;
  std::int64_t ms_of_day;
};

}  // namespace detail

// Offset to add to an instant for Eastern local time: EDT_OFFSET_MS inside daylight time, else
// EST_OFFSET_MS. Daylight time starts at 07:00 UTC (02:00 EST) and ends at 06:00 UTC (02:00 EDT);
// from 2007 on it runs from the second Sunday of March to the first Sunday of November, before
// 2007 from the first Sunday of April to the last Sunday of October. The year is the UTC year.
constexpr std::int64_t eastern_offset_ms(std::int64_t instant_ms) noexcept {
  const std::int64_t utc_day = detail::floor_div(instant_ms, MS_PER_DAY);
  const std::int64_t year = detail::civil_from_days(utc_day).year;
  std::int64_t start_day;
  std::int64_t end_day;
  if (year >= 2007) {
    start_day = detail::nth_sunday(year, 3, 2);
    end_day = detail::nth_sunday(year, 11, 1);
  } else {
    start_day = detail::nth_sunday(year, 4, 1);
    end_day = detail::last_sunday_of_october(year);
  }
  // Compared as (day, ms) pairs: multiplying a day number back into milliseconds could overflow
  // for instants near the ends of the 64-bit range.
  const std::int64_t ms = detail::floor_mod(instant_ms, MS_PER_DAY);
  constexpr std::int64_t kStartMs = 7 * 3'600'000;
  constexpr std::int64_t kEndMs = 6 * 3'600'000;
  const bool after_start = utc_day > start_day || (utc_day == start_day && ms >= kStartMs);
  const bool before_end = utc_day < end_day || (utc_day == end_day && ms < kEndMs);
  return after_start && before_end ? EDT_OFFSET_MS : EST_OFFSET_MS;
}

namespace detail {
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
  const detail::CivilDate c = detail::civil_from_days(detail::to_eastern(instant_ms).day);
  // Years beyond the 32-bit YYYYMMDD range wrap (defined since C++20); no market date is there.
  return static_cast<std::int32_t>(c.year * 10000 + c.month * 100 + c.day);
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
