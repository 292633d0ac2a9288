#pragma once

// The security type and request type of a flat-file download. The security type's values are
// this protocol's own (OPTION 0, STOCK 1, INDEX 2), not those of the shared security type.

#include <cstdint>
#include <string_view>

namespace quotarch::flatfiles {

enum class SecType : std::int32_t { OPTION = 0, STOCK = 1, INDEX = 2 };

// The value sent as REQ=.
enum class ReqType : std::int32_t {
  EOD = 1,
  QUOTE = 101,
  OPEN_INTEREST = 103,
  OHLC = 104,
  TRADE = 201,
  TRADE_QUOTE = 207,
};

// "OPTION", "STOCK", "INDEX": the text sent as SEC=.
constexpr std::string_view wire_text(SecType s) noexcept {
  switch (s) {
    case SecType::OPTION: return "OPTION";
    case SecType::STOCK: return "STOCK";
    case SecType::INDEX: return "INDEX";
  }
  return "OPTION";
}

// STOCK records carry only root and date; every other value uses the option layout.
constexpr bool is_stock(SecType s) noexcept { return s == SecType::STOCK; }

}  // namespace quotarch::flatfiles
