#include "auth/galdor/uuid.h"

#include <array>

#include "error/text.h"

namespace quotarch::auth::galdor {
namespace {

constexpr std::array<std::size_t, 5> kGroupLengths{8, 4, 4, 4, 12};

bool is_hex(char c) noexcept {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// What kind of character `c` is, in words: the fault text describes a session id's shape and
// never shows a character of it.
std::string_view kind_of(char c) noexcept {
  const auto b = static_cast<unsigned char>(c);
  if (b < 0x20 || b == 0x7F) return "a control character";
  if (b == ' ') return "a space";
  if (b >= 0x80) return "a non-ASCII character";
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return "a letter other than a-f";
  return "a punctuation character";
}

// The first character that is neither a hex digit nor a hyphen, as a fault text.
std::optional<std::string> bad_character(std::string_view text, std::size_t offset) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (!is_hex(text[i]) && text[i] != '-') {
      return error::cat(
          "invalid character: expected an optional prefix of `urn:uuid:` followed by "
          "[0-9a-fA-F-], found ",
          kind_of(text[i]), " at ", offset + i + 1);
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> uuid_fault(std::string_view text) {
  std::size_t offset = 0;
  if (text.starts_with("urn:uuid:")) {
    text.remove_prefix(9);
    offset = 9;
  } else if (text.size() >= 2 && text.front() == '{' && text.back() == '}') {
    text = text.substr(1, text.size() - 2);
    offset = 1;
  }
  if (auto bad = bad_character(text, offset)) return bad;
  // The bare 32 digits stand alone; braces and the prefix wrap the hyphenated form only, so
  // a wrapped text is always judged by its groups.
  if (offset == 0 && text.find('-') == std::string_view::npos) {
    if (text.size() != 32) {
      return error::cat("invalid length: expected length 32 for simple format, found ",
                        text.size());
    }
    return std::nullopt;
  }
  std::size_t groups = 1;
  for (char c : text) groups += c == '-' ? 1 : 0;
  if (groups != kGroupLengths.size()) {
    return error::cat("invalid group count: expected 5, found ", groups);
  }
  std::size_t start = 0;
  for (std::size_t g = 0; g < kGroupLengths.size(); ++g) {
    const std::size_t end = g + 1 < kGroupLengths.size() ? text.find('-', start) : text.size();
    if (end - start != kGroupLengths[g]) {
      return error::cat("invalid group length in group ", g, ": expected ", kGroupLengths[g],
                        ", found ", end - start);
    }
    start = end + 1;
  }
  return std::nullopt;
}

bool is_canonical_uuid(std::string_view text) noexcept {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool hyphen_place = i == 8 || i == 13 || i == 18 || i == 23;
    const char c = text[i];
    if (hyphen_place ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  return true;
}

}  // namespace quotarch::auth::galdor
