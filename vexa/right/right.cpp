#include "vexa/right/right.h"

#include <string>

namespace vexa::right {

namespace {

// Compares the text with a lower-case word, folding only ASCII A to Z, so that no lower-cased
// copy has to be made.
bool equals_ascii_ci(std::string_view text, std::string_view lower_word) {
  if (text.size() != lower_word.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower_word[i]) return false;
  }
  return true;
}

}  // namespace

error::Result<Right> parse_right(std::string_view text) {
  if (text == "*") return Right::Both;
  if (equals_ascii_ci(text, "c") || equals_ascii_ci(text, "call")) return Right::Call;
  if (equals_ascii_ci(text, "p") || equals_ascii_ci(text, "put")) return Right::Put;
  if (equals_ascii_ci(text, "both")) return Right::Both;
  // The text is the caller's argument.
  return unexpected(error::Error::config(
      {"invalid option right: '", error::ours(text),
       "' (expected one of: 'call', 'put', 'both', 'C', 'P', '*' -- case-insensitive)"}));
}

error::Result<Right> parse_right_strict(std::string_view text) {
  auto right = parse_right(text);
  if (right && *right == Right::Both) {
    return unexpected(error::Error::config(
        {"option right '", error::ours(text),
         "' resolves to 'both' but this endpoint requires a single side (call or put)"}));
  }
  return right;
}

}  // namespace vexa::right
