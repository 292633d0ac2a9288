#pragma once

// Splitting an inclusive YYYYMMDD date range into chunks of at most 365 days, the longest
// span one historical request may cover.

#include <cstdint>
#include "vexa/error/expected.h"
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quotarch::chunking {

struct ChunkError {
  enum class Kind { InvalidDate, EndBeforeStart } kind;
  std::string first;   // InvalidDate: the input; EndBeforeStart: the start
  std::string second;  // InvalidDate: the date check's text; EndBeforeStart: the end
  // InvalidDate: the text of the date check every historical request runs, which names the
  // argument and the date as given (hadrim/validate.h); "end date {} is before start date {}".
  std::string to_string() const;
};

struct Ymd {
  std::int32_t year;
  std::uint32_t month;
  std::uint32_t day;
  // The date of `text` when it passes the requests' date check (eight ASCII digits, a Gregorian
  // date of 1900 to 2100); otherwise InvalidDate with that check's text for the argument `name`.
  static vexa::Expected<Ymd, ChunkError> from_yyyymmdd(std::string_view text,
                                                       std::string_view name);
  // Days since 1970-01-01, proleptic Gregorian.
  std::int64_t day_number() const noexcept;
  static Ymd from_day_number(std::int64_t days) noexcept;
  std::string to_yyyymmdd() const;
};

vexa::Expected<std::vector<std::pair<std::string, std::string>>, ChunkError> split_date_range(
    std::string_view start, std::string_view end);

}  // namespace quotarch::chunking
