#pragma once

// The UUID forms a session id may take: 32 hex digits; 8-4-4-4-12 hex digits joined by
// hyphens; that form in braces; that form after "urn:uuid:". Digits in either case.

#include <optional>
#include <string>
#include <string_view>

namespace quotarch::auth::galdor {

// Why `text` is not a UUID in one of the accepted forms, or nullopt when it is one.
std::optional<std::string> uuid_fault(std::string_view text);

// True for the canonical form only: 36 characters, lower-case hex, hyphens at 8, 13, 18, 23.
bool is_canonical_uuid(std::string_view text) noexcept;

}  // namespace quotarch::auth::galdor
