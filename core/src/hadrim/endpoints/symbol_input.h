#pragma once

// The `symbols` parameter of the stock and index snapshot builders: the caller's symbols, copied
// in order. Nothing is trimmed, case-folded, de-duplicated or refused; an empty list and empty
// texts are kept and sent as they are.

#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quotarch::hadrim::endpoints {

struct SymbolInput {
  std::vector<std::string> symbols;

  SymbolInput() = default;
  SymbolInput(std::span<const std::string_view> list) : symbols(list.begin(), list.end()) {}
  SymbolInput(std::initializer_list<std::string_view> list) : symbols(list.begin(), list.end()) {}
  SymbolInput(std::vector<std::string> list) noexcept : symbols(std::move(list)) {}

  friend bool operator==(const SymbolInput&, const SymbolInput&) = default;
};

}  // namespace quotarch::hadrim::endpoints
