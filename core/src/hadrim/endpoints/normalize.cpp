#include "hadrim/endpoints/normalize.h"

#include <array>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <utility>

namespace quotarch::hadrim::endpoints {
namespace {

// An unsigned 64-bit decimal: an optional single '+', then one or more ASCII digits.
std::optional<std::uint64_t> read_unsigned(std::string_view s) noexcept {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (const char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (__builtin_mul_overflow(v, std::uint64_t{10}, &v) || __builtin_add_overflow(v, digit, &v)) {
      return std::nullopt;
    }
  }
  return v;
}

bool all_digits(std::string_view s) noexcept {
  for (const char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Inclusive upper limits in milliseconds, each with the interval it rounds up to.
constexpr std::array<std::pair<std::uint64_t, std::string_view>, 14> kIntervals{{
    {0, "tick"},
    {10, "10ms"},
    {100, "100ms"},
    {500, "500ms"},
    {1'000, "1s"},
    {5'000, "5s"},
    {10'000, "10s"},
    {15'000, "15s"},
    {30'000, "30s"},
    {60'000, "1m"},
    {300'000, "5m"},
    {600'000, "10m"},
    {900'000, "15m"},
    {1'800'000, "30m"},
}};

std::string format_time(std::uint64_t h, std::uint64_t m, std::uint64_t s, std::uint64_t ms) {
  // Callers pass values already range-checked, so the text is always 12 characters.
  char buf[16];
  std::snprintf(buf, sizeof buf, "%02u:%02u:%02u.%03u", static_cast<unsigned>(h),
                static_cast<unsigned>(m), static_cast<unsigned>(s), static_cast<unsigned>(ms));
  return std::string(buf, 12);
}

constexpr std::uint64_t kLastMsOfDay = 86'399'999;

}  // namespace

std::string normalize_interval(std::string_view interval) {
  if (interval.empty()) return {};
  const char last = interval.back();
  if (last == 'h' || last == 'm' || last == 's') return std::string(interval);
  if (interval == "tick") return "tick";
  const auto v = read_unsigned(interval);
  if (!v) return std::string(interval);
  for (const auto& [limit, name] : kIntervals) {
    if (*v <= limit) return std::string(name);
  }
  return "1h";
}

std::string normalize_time_of_day(std::string_view time_of_day) {
  const std::string_view t = time_of_day;
  if (t.empty()) return {};
  if (all_digits(t)) {
    const auto v = read_unsigned(t);
    if (!v || *v > kLastMsOfDay) return std::string(t);
    return format_time(*v / 3'600'000, *v % 3'600'000 / 60'000, *v % 60'000 / 1'000, *v % 1'000);
  }

  // Split at every ':', keeping empty pieces; more than three pieces is not a time.
  std::array<std::string_view, 3> pieces{};
  std::size_t count = 0;
  std::size_t start = 0;
  for (;;) {
    const std::size_t colon = t.find(':', start);
    if (count == pieces.size()) return std::string(t);
    pieces[count++] = t.substr(start, colon == std::string_view::npos ? colon : colon - start);
    if (colon == std::string_view::npos) break;
    start = colon + 1;
  }
  if (count < 2) return std::string(t);

  const auto hours = read_unsigned(pieces[0]);
  const auto minutes = read_unsigned(pieces[1]);
  if (!hours || !minutes) return std::string(t);
  std::uint64_t seconds = 0;
  std::uint64_t millis = 0;
  if (count == 3) {
    const std::string_view third = pieces[2];
    const std::size_t dot = third.find('.');
    const auto secs = read_unsigned(third.substr(0, dot));
    if (!secs) return std::string(t);
    seconds = *secs;
    if (dot != std::string_view::npos) {
      const std::string_view fraction = third.substr(dot + 1);
      if (fraction.empty() || fraction.size() > 3) return std::string(t);
      const auto f = read_unsigned(fraction);
      if (!f) return std::string(t);
      constexpr std::uint64_t kScale[] = {0, 100, 10, 1};
      millis = *f * kScale[fraction.size()];
    }
  }
  if (*hours > 23 || *minutes > 59 || seconds > 59 || millis > 999) return std::string(t);
  return format_time(*hours, *minutes, seconds, millis);
}

}  // namespace quotarch::hadrim::endpoints
