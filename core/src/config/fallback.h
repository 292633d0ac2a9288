#pragma once

// Where the four option-history endpoints that have a REST twin are served from.

#include <string>
#include <variant>

namespace quotarch::config {

struct FallbackPolicy {
  // Every request goes over gRPC (the default).
  struct Disabled {
    bool operator==(const Disabled&) const = default;
  };
  // The four endpoints go to the local REST interface at `base_url`.
  struct RestAlways {
    std::string base_url;
    bool operator==(const RestAlways&) const = default;
  };
  std::variant<Disabled, RestAlways> value;

  static FallbackPolicy disabled() { return {Disabled{}}; }
  static FallbackPolicy rest_always(std::string base_url) {
    return {RestAlways{std::move(base_url)}};
  }
  bool is_disabled() const noexcept { return std::holds_alternative<Disabled>(value); }
  // The base URL of RestAlways, or nullptr.
  const std::string* rest_base_url() const noexcept {
    const auto* r = std::get_if<RestAlways>(&value);
    return r ? &r->base_url : nullptr;
  }
  bool operator==(const FallbackPolicy&) const = default;
};

}  // namespace quotarch::config
