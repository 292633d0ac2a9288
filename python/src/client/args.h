#pragma once

// The converted arguments of one client-method call, one value per parameter (absent when not
// passed on), and the helpers the generated recipes read them with. A recipe turns the values
// into the core request of its endpoint: the builder from the required values, the setters of
// the present options in their order, then the deadline. No Python here.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "config/duration.h"
#include "hadrim/client.h"
#include "hadrim/endpoints/symbol_input.h"

namespace quotarch::python::client {

using Value = std::variant<std::monostate, std::string, std::vector<std::string>, std::int32_t,
                           std::uint64_t, double, bool>;

inline std::string_view text(const Value& v) { return std::get<std::string>(v); }

inline hadrim::endpoints::SymbolInput symbol_input(Value& v) {
  return hadrim::endpoints::SymbolInput(std::move(std::get<std::vector<std::string>>(v)));
}

// `timeout_ms` of a builder request: absent or 0 is no deadline; anything else that many
// milliseconds (whole seconds plus the rest in nanoseconds, so 2^64 - 1 stays exact).
inline std::optional<config::Duration> deadline(const Value& v) {
  const auto* ms = std::get_if<std::uint64_t>(&v);
  if (!ms || *ms == 0) return std::nullopt;
  return config::Duration::from_millis(*ms);
}

// `timeout_ms` of a list request: any given value, 0 included, bounds the list operation.
inline std::optional<std::uint64_t> list_timeout(const Value& v) {
  if (const auto* ms = std::get_if<std::uint64_t>(&v)) return *ms;
  return std::nullopt;
}

// The owned texts of a call routed by the fallback policy, taken out of the converted values
// (symbol, expiration, start_date, end_date, strike, right, then interval where the endpoint has
// one). The routing request borrows from them, so they live in its frame.
struct FallbackArgs {
  std::string symbol;
  std::string expiration;
  std::string start_date;
  std::optional<std::string> end_date;
  std::optional<std::string> strike;
  std::optional<std::string> right;
  std::optional<std::string> interval;

  static FallbackArgs take(Value* a, std::size_t n) {
    const auto opt = [&](std::size_t i) -> std::optional<std::string> {
      if (i >= n) return std::nullopt;
      if (auto* s = std::get_if<std::string>(&a[i])) return std::move(*s);
      return std::nullopt;
    };
    return {std::get<std::string>(std::move(a[0])), std::get<std::string>(std::move(a[1])),
            std::get<std::string>(std::move(a[2])), opt(3), opt(4), opt(5), opt(6)};
  }
};

inline std::optional<std::string_view> view(const std::optional<std::string>& s) {
  if (s) return std::string_view(*s);
  return std::nullopt;
}

}  // namespace quotarch::python::client

#include "client/recipes_generated.h"
