#pragma once

// Option rights as users write them: "call", "put", "both", "C", "P" or "*", in any letter case.

#include <cstdint>
#include <string_view>

#include "vexa/error/error.h"

namespace vexa::right {

// The side of an option contract. It lives only between parsing and use: tick records keep the
// right as the character code 67 ('C') or 80 ('P'), or 0 for none.
enum class Right : std::uint8_t { Call = 0, Put = 1, Both = 2 };

// Exactly "*" is Both; otherwise the whole text, ASCII letters compared without case, must be
// "c" or "call", "p" or "put", or "both". No trimming: surrounding blanks make the text invalid.
// Fails with a Config error that quotes the text as given.
error::Result<Right> parse_right(std::string_view text);

// As parse_right, but for operations that need one contract side: Both fails with its own Config
// error, again quoting the text as given.
error::Result<Right> parse_right_strict(std::string_view text);

}  // namespace vexa::right
