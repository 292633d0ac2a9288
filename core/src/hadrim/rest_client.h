#pragma once

// The client of one local REST base URL, as the historical client's cache holds it: built once
// per base URL and shared, immutable, by every request routed there. It keeps the settings its
// HTTP exchanges run with; the exchanges themselves belong to the REST fallback module.

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "error/error.h"
#include "vexa/error/expected.h"

namespace quotarch::hadrim::fallback {

// A failure to build the HTTP client: the HTTP library's own text.
struct RestError {
  std::string message;
};

// Transport error "REST transport: {message}".
Error to_error(const RestError& e);

class RestClient {
 public:
  static constexpr std::chrono::seconds kConnectTimeout{5};
  static constexpr std::chrono::seconds kRequestTimeout{60};
  static constexpr std::size_t kMaxBodyBytes = 268435456;

  // A client for `base_url`, used exactly as given.
  static vexa::Expected<RestClient, RestError> create(std::string_view base_url);

  const std::string& base_url() const noexcept { return base_url_; }

 private:
  explicit RestClient(std::string base_url) : base_url_(std::move(base_url)) {}
  std::string base_url_;
};

}  // namespace quotarch::hadrim::fallback
