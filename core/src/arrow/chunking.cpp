/*
 * Converts date texts to serial day numbers and back, so that a range can be compared and cut with
 * plain integer arithmetic. split_date_range parses both ends, steps through their day numbers and
 * formats the chunk ends as text again. Failures come back as values, and a bad start is reported
 * before a bad end.
 */
#include "arrow/chunking.h"

#include <algorithm>
#include <cstdio>

#include "hadrim/validate.h"

namespace quotarch::chunking {

std::string ChunkError::to_string() const {
  if (kind == Kind::InvalidDate) return second;
  return "end date " + second + " is before start date " + first;
}

vexa::Expected<Ymd, ChunkError> Ymd::from_yyyymmdd(std::string_view text, std::string_view name) {
  if (auto checked = hadrim::validate::validate_date(text, name); !checked) {
    return vexa::unexpected(ChunkError{ChunkError::Kind::InvalidDate, std::string(text),
                                       checked.error().message.str()});
  }
  // The check above lets only eight digits through, so the fixed positions and the subtraction of
  // '0' hold here.
  const auto num = [&](std::size_t at, std::size_t n) {
    std::uint32_t v = 0;
    for (std::size_t i = at; i < at + n; ++i) v = v * 10 + static_cast<std::uint32_t>(text[i] - '0');
    return v;
  };
  return Ymd{static_cast<std::int32_t>(num(0, 4)), num(4, 2), num(6, 2)};
}

// Counts years from March, so the leap day ends the year, in eras of 400 years or 146097 days. For
// 1970-01-01, y is 1969, era 4, yoe 369, doy 306 and doe 135080, giving 584388 + 135080 - 719468 =
// 0.
std::int64_t Ymd::day_number() const noexcept {
  const std::int64_t y = static_cast<std::int64_t>(year) - (month <= 2 ? 1 : 0);
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const std::int64_t yoe = y - era * 400;
  const std::int64_t mp = (static_cast<std::int64_t>(month) + 9) % 12;
  const std::int64_t doy = (153 * mp + 2) / 5 + static_cast<std::int64_t>(day) - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

Ymd Ymd::from_day_number(std::int64_t z) noexcept {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const std::int64_t doe = z - era * 146097;
  // The corrections remove leap days before dividing; the era's last day, doe 146096, gives 145999
  // / 365 = 399, not 400.
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const auto d = static_cast<std::uint32_t>(doy - (153 * mp + 2) / 5 + 1);
  const auto m = static_cast<std::uint32_t>(mp < 10 ? mp + 3 : mp - 9);
  const std::int64_t y = yoe + era * 400 + (m <= 2 ? 1 : 0);
  return Ymd{static_cast<std::int32_t>(y), m, d};
}

std::string Ymd::to_yyyymmdd() const {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04d%02u%02u", year, month, day);
  return buf;
}

vexa::Expected<std::vector<std::pair<std::string, std::string>>, ChunkError> split_date_range(
    std::string_view start, std::string_view end) {
  auto s = Ymd::from_yyyymmdd(start, "start");
  if (!s) return vexa::unexpected(s.error());
  auto e = Ymd::from_yyyymmdd(end, "end");
  if (!e) return vexa::unexpected(e.error());
  const std::int64_t sd = s->day_number();
  const std::int64_t ed = e->day_number();
  if (ed < sd) {
    return vexa::unexpected(
        ChunkError{ChunkError::Kind::EndBeforeStart, std::string(start), std::string(end)});
  }
  std::vector<std::pair<std::string, std::string>> out;
  // Both ends count, so a difference of 364 is 365 days. 20240101 to 20241230 stays whole; ending
  // on 20241231 adds a one-day chunk.
  if (ed - sd <= 364) {
    out.emplace_back(std::string(start), std::string(end));
    return out;
  }
  for (std::int64_t c = sd; c <= ed;) {
    const std::int64_t k = std::min(ed, c + 364);
    out.emplace_back(Ymd::from_day_number(c).to_yyyymmdd(), Ymd::from_day_number(k).to_yyyymmdd());
    c = k + 1;
  }
  return out;
}

}  // namespace quotarch::chunking
