/*
 * Seeds a bar from its first trade, then folds later ones in, shifting prices between price types
 * by powers of ten and clamping an upscaled price that outgrows 32 bits.
 */
#include "strevo/accumulator/accumulator.h"

#include <algorithm>
#include <limits>

namespace quotarch::strevo::accumulator {

namespace {

constexpr std::int64_t kPow10[10] = {1,      10,      100,      1000,      10000,
                                     100000, 1000000, 10000000, 100000000, 1000000000};

std::int32_t saturate(std::int64_t v) noexcept {
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(
      v, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()));
}

}  // namespace

void OhlcvcAccumulator::process_trade(std::int32_t ms, std::int32_t p, std::int32_t size,
                                      std::int32_t t, std::int32_t trade_date) noexcept {
  if (!initialised) {
    open = high = low = close = p;
    volume = size;
    count = 1;
    price_type = t;
    date = trade_date;
    ms_of_day = ms;
    initialised = true;
    return;
  }
  ms_of_day = ms;
  if (p != 0 && t != price_type) {
    // With bar type 8 and trade type 6, k is 2 and 12345 becomes 123, truncated toward zero; with
    // the types swapped, k is -2 and it becomes 1234500.
    const std::int64_t k = std::int64_t{price_type} - t;
    if (k > 0) {
      // The table ends at 10^9, and dividing any 32-bit price by 10^10 or more gives 0 anyway.
      p = k > 9 ? 0 : static_cast<std::int32_t>(p / kPow10[k]);
    } else if (-k < 10) {
      // The product can leave the 32-bit range only for prices near its limits; it saturates.
      p = saturate(std::int64_t{p} * kPow10[-k]);
    }
  }
  volume += size;
  count += 1;
  high = std::max(high, p);
  low = std::min(low, p);
  close = p;
}

}  // namespace quotarch::strevo::accumulator
