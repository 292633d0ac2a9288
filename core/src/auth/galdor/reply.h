#pragma once

// The reply of a successful Galdor login: the session id, its creation text and the account's
// user record with four subscription tiers, read strictly from the JSON body.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "vexa/error/expected.h"

namespace quotarch::auth::galdor {

struct AuthUser {
  std::optional<std::string> email;
  std::optional<std::int32_t> stock_subscription;
  std::optional<std::int32_t> options_subscription;
  std::optional<std::int32_t> indices_subscription;
  std::optional<std::int32_t> interest_rate_subscription;

  // Concurrent historical requests the highest tier allows: 0 Free 1, 1 Value 2, 2 Standard 4,
  // 3 Pro 8; no tier at all counts as Free. A highest tier outside 0..3 gives 1 and one WARN.
  std::size_t max_concurrent_requests() const;
};

struct AuthResponse {
  std::string session_id;  // exactly as received
  std::optional<std::string> session_created;
  std::optional<AuthUser> user;
};

// Reads a reply body: one JSON object (surrounding JSON whitespace allowed, no byte-order mark,
// nothing after it), keys matched exactly, unknown keys skipped, duplicate keys rejected, null
// the same as absent, tiers JSON integers in the signed 32-bit range. The error text describes
// the fault.
vexa::Expected<AuthResponse, std::string> parse_auth_response(std::string_view body);

}  // namespace quotarch::auth::galdor
