#pragma once

#include <string>
#include <string_view>

#include "error/text.h"

namespace quotarch::auth {

// `bytes` as UTF-8 text, each ill-formed sequence (its maximal subpart) replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);
// How many bytes of `bytes` utf8_lossy makes its first `chars` characters of.
std::size_t utf8_lossy_prefix(std::string_view bytes, std::size_t chars) noexcept;

// `text` (UTF-8) in UTF-16, little- or big-endian, its code units as bytes, appended to `out`
// (a string type with push_back). False, with `out` written in part, when `text` is not UTF-8.
template <class Out>
bool append_utf16(Out& out, std::string_view text, bool little) {
  const auto unit = [&](char32_t u) {
    const char lo = static_cast<char>(u & 0xFF), hi = static_cast<char>(u >> 8);
    out.push_back(little ? lo : hi);
    out.push_back(little ? hi : lo);
  };
  for (std::size_t i = 0; i < text.size();) {
    char32_t cp = 0;
    const std::size_t len = error::utf8_decode(text, i, cp);
    if (len == 0) return false;
    i += len;
    if (cp >= 0x10000) {
      unit(0xD800 + ((cp - 0x10000) >> 10));
      unit(0xDC00 + ((cp - 0x10000) & 0x3FF));
    } else {
      unit(cp);
    }
  }
  return true;
}

}  // namespace quotarch::auth
