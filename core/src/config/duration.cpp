/*
 * Converts a duration for timers, and formats it for messages in the largest unit it fills.
 */
#include "config/duration.h"

#include <limits>

#include "error/text.h"

namespace quotarch::config {

std::chrono::nanoseconds Duration::to_chrono() const noexcept {
  constexpr auto kMax = std::numeric_limits<std::chrono::nanoseconds::rep>::max();
  const u128 ns = as_nanos();
  // Compared in 128 bits before the cast, which would otherwise wrap for spans beyond about 292
  // years.
  if (ns > static_cast<u128>(kMax)) return std::chrono::nanoseconds(kMax);
  return std::chrono::nanoseconds(static_cast<std::chrono::nanoseconds::rep>(ns));
}

namespace {

// `whole` followed by the non-zero leading digits of `frac` / `frac_scale` and the unit.
std::string compact(std::uint64_t whole, std::uint32_t frac, std::uint32_t frac_scale,
                    const char* unit) {
  std::string out;
  error::append_int(out, whole);
  if (frac != 0) {
    out.push_back('.');
    // For 2 s and 50,000,000 ns, scale 100,000,000 gives 0, then scale 10,000,000 gives 5 and
    // leaves nothing, so the text is 2.05s.
    for (std::uint32_t scale = frac_scale / 10; frac != 0 && scale != 0; scale /= 10) {
      out.push_back(static_cast<char>('0' + frac / scale));
      frac %= scale;
    }
  }
  out.append(unit);
  return out;
}

}  // namespace

std::string Duration::to_string() const {
  if (secs > 0) return compact(secs, nanos, kNanosPerSec, "s");
  if (nanos >= 1'000'000) return compact(nanos / 1'000'000, nanos % 1'000'000, 1'000'000, "ms");
  if (nanos >= 1'000) return compact(nanos / 1'000, nanos % 1'000, 1'000, "\xC2\xB5s");
  return compact(nanos, 0, 1, "ns");
}

}  // namespace quotarch::config
