#pragma once

// A locally derived OHLCVC bar of one contract: set from each server bar, then folded with
// every later trade of the contract. Prices are raw integers in the bar's price type.

#include <cstdint>

namespace quotarch::strevo::accumulator {

struct OhlcvcAccumulator {
  std::int64_t volume = 0;
  std::int64_t count = 0;
  std::int32_t open = 0;
  std::int32_t high = 0;
  std::int32_t low = 0;
  std::int32_t close = 0;
  std::int32_t price_type = 0;
  std::int32_t date = 0;
  std::int32_t ms_of_day = 0;
  bool initialised = false;

  // Folds one trade in. The first trade of an uninitialised bar sets it; later trades whose
  // price type differs are brought into the bar's type first (the bar's date and type stay).
  void process_trade(std::int32_t ms_of_day, std::int32_t price, std::int32_t size,
                     std::int32_t price_type, std::int32_t date) noexcept;
};

}  // namespace quotarch::strevo::accumulator
