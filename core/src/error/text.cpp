/*
 * Turns untrusted bytes and doubles into display text, appending to a string the caller owns.
 * Quoting walks the input one code point at a time: utf8_decode gives the length of each step, and
 * is_printable decides between copying the bytes and writing a hex escape. The float writers both
 * start from the shortest digits that std::to_chars gives and differ only in how they place the
 * point and the exponent. No state is kept between calls.
 */
#include "error/text.h"

#include <unicode/uchar.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace quotarch::error {

namespace {

void append_hex_escape(std::string& out, char32_t cp) {
  char buf[16];
  const int n = std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(cp));
  out.append(buf, static_cast<std::size_t>(n));
}

}  // namespace

bool is_printable(char32_t cp) noexcept {
  // The ASCII space belongs to U_SPACE_SEPARATOR, which the switch refuses, so it has to be
  // accepted first.
  if (cp == U' ') return true;
  switch (u_charType(static_cast<UChar32>(cp))) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_SURROGATE:
    case U_PRIVATE_USE_CHAR:
    case U_UNASSIGNED:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
    case U_SPACE_SEPARATOR:
      return false;
    default:
      return true;
  }
}

// The caller must pass i < s.size(), as the first byte is read unchecked. On a 0 return cp may
// already hold partial bits and must not be used.
std::size_t utf8_decode(std::string_view s, std::size_t i, char32_t& cp) noexcept {
  const auto b0 = static_cast<unsigned char>(s[i]);
  std::size_t len;
  char32_t min;
  if (b0 < 0x80) {
    cp = b0;
    return 1;
  } else if ((b0 & 0xE0) == 0xC0) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  // Checked before the loop, so a sequence cut off at the end of the text is refused without
  // reading past it.
  if (i + len > s.size()) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3F);
  }
  // Refuses overlong forms, surrogates and values past the Unicode range: C0 80 decodes to 0,
  // below the two-byte minimum 0x80.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

bool is_valid_utf8(std::string_view text) noexcept {
  char32_t cp;
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t len = utf8_decode(text, i, cp);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

std::string_view first_chars(std::string_view text, std::size_t n) noexcept {
  std::size_t i = 0;
  for (std::size_t count = 0; count < n && i < text.size(); ++count) {
    const auto b = static_cast<unsigned char>(text[i]);
    // The lead byte alone gives the step, which is why the text must already be valid UTF-8.
    i += b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
  }
  return text.substr(0, std::min(i, text.size()));
}

void append_quoted(std::string& out, std::string_view text, char quote) {
  out.reserve(out.size() + text.size() + 2);
  out.push_back(quote);
  std::size_t i = 0;
  while (i < text.size()) {
    char32_t cp = 0;
    const std::size_t len = utf8_decode(text, i, cp);
    if (len == 0) {
      out.append("\xEF\xBF\xBD");  // U+FFFD
      // Steps one byte, not a whole sequence, so good text after a bad byte is kept: E2 82 41
      // gives two U+FFFD and then A.
      ++i;
      continue;
    }
    // Tested ahead of the switch because the quote is a parameter; with '"' an apostrophe is
    // copied unescaped.
    if (cp == static_cast<unsigned char>(quote)) {
      out.push_back('\\');
      out.push_back(quote);
      i += len;
      continue;
    }
    switch (cp) {
      case '\\':
        out.append("\\\\");
        break;
      case '\n':
        out.append("\\n");
        break;
      case '\r':
        out.append("\\r");
        break;
      case '\t':
        out.append("\\t");
        break;
      case 0:
        out.append("\\0");
        break;
      default:
        if (!is_printable(cp)) {
          append_hex_escape(out, cp);
        } else {
          out.append(text.substr(i, len));
        }
    }
    i += len;
  }
  out.push_back(quote);
}

std::string Quote::operator()(std::string_view text) const {
  std::string out;
  append_quoted(out, text);
  return out;
}

void append_float(std::string& out, double value) {
  if (std::isnan(value)) {
    out.append("NaN");
    return;
  }
  if (std::isinf(value)) {
    out.append(value < 0 ? "-inf" : "inf");
    return;
  }
  char buf[64];
  // The magnitude only picks the form; value itself is printed, so negative zero keeps its sign
  // and gives -0.0.
  const double mag = std::fabs(value);
  // Plain decimals for ordinary magnitudes, exponent form for the very large and very small.
  if (mag == 0.0 || (mag >= 1e-4 && mag < 1e16)) {
    auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
    std::string_view s(buf, static_cast<std::size_t>(res.ptr - buf));
    out.append(s);
    // A whole number comes out of to_chars without a point, so 2 becomes 2.0 and still reads as a
    // float.
    if (s.find('.') == std::string_view::npos) out.append(".0");
    return;
  }
  auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view s(buf, static_cast<std::size_t>(res.ptr - buf));
  const auto e = s.find('e');
  out.append(s.substr(0, e + 1));
  std::string_view exp = s.substr(e + 1);
  // to_chars writes a signed exponent of at least two digits; the plus and leading zeros are
  // dropped, so 1e+20 becomes 1e20 and 1.5e-07 becomes 1.5e-7.
  if (!exp.empty() && exp.front() == '+') exp.remove_prefix(1);
  if (!exp.empty() && exp.front() == '-') {
    out.push_back('-');
    exp.remove_prefix(1);
  }
  while (exp.size() > 1 && exp.front() == '0') exp.remove_prefix(1);
  out.append(exp);
}

void append_plain_float(std::string& out, double value) {
  if (std::isnan(value) || std::isinf(value)) {
    append_float(out, value);
    return;
  }
  // The shortest round-trip digits come as d.ddde±x; they are then placed around the point.
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view s(buf, static_cast<std::size_t>(res.ptr - buf));
  if (s.front() == '-') {
    out.push_back('-');
    s.remove_prefix(1);
  }
  const auto e = s.find('e');
  std::string digits;
  for (char c : s.substr(0, e)) {
    if (c != '.') digits.push_back(c);
  }
  int exp = 0;
  std::string_view es = s.substr(e + 1);
  // std::from_chars accepts a minus but not a leading plus.
  if (es.front() == '+') es.remove_prefix(1);
  std::from_chars(es.data(), es.data() + es.size(), exp);
  // The value is 0.digits × 10^point.
  const int point = exp + 1;
  const int n = static_cast<int>(digits.size());
  // 1e-07 has digits 1 and point -6, giving six zeros after "0." and then the 1.
  if (point <= 0) {
    out.append("0.");
    out.append(static_cast<std::size_t>(-point), '0');
    out.append(digits);
  } else if (point >= n) {
    out.append(digits);
    out.append(static_cast<std::size_t>(point - n), '0');
  } else {
    // 1.25e+01 has digits 125 and point 2, giving 12.5.
    out.append(digits, 0, static_cast<std::size_t>(point));
    out.push_back('.');
    out.append(digits, static_cast<std::size_t>(point), std::string::npos);
  }
}

}  // namespace quotarch::error
