#pragma once

// The wire forms of the option-contract parameters of a historical request (expiration, strike,
// right), as the service expects them. Each returns a new text and keeps no state.

#include <string>
#include <string_view>

#include "vexa/error/error.h"

namespace quotarch::hadrim::wire_semantics {

// True for "YYYY-MM-DD" written with ASCII digits (ten bytes); month and day are not checked.
bool is_iso_date(std::string_view s) noexcept;

// "0" means every expiration ("*"); a dashed ISO date loses its dashes; anything else is sent
// as given.
std::string normalize_expiration(std::string_view e);

// The empty text, "0" and "*" mean every strike ("*"); anything else is sent as given, with no
// numeric rewriting.
std::string wire_strike_opt(std::string_view s);

// "call", "put" or "both" for any spelling vexa::right::parse_right accepts; its error otherwise.
vexa::error::Result<std::string> wire_right_opt(std::string_view r);

}  // namespace quotarch::hadrim::wire_semantics
