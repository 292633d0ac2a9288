#pragma once

// Small text builders shared by every display and debug form of the core: numbers in plain
// decimal, texts in quoted form, floats in their shortest round-trip form.

#include <charconv>
#include <concepts>
#include <cstdint>
#include <string>
#include <string_view>

namespace quotarch::error {

// Appends `text` in double quotes (or in `quote`); that quote, a backslash, \n, \r, \t and NUL
// are written as backslash escapes, every other character that is not printable as \u{hex}.
// Bytes that are not UTF-8 are shown as U+FFFD so the result is always valid UTF-8.
void append_quoted(std::string& out, std::string_view text, char quote = '"');
// `quoted(text)`: the same, as a new string. It is an object, not a function, so that a call
// `quoted(s)` with a std::string never resolves to std::quoted (which argument-dependent lookup
// would find, and prefer, in a unit that also sees <iomanip> through <filesystem>).
struct Quote {
  std::string operator()(std::string_view text) const;
};
inline constexpr Quote quoted{};

// Whether `cp` is shown as it is in quoted text: every code point except the controls, format
// characters, surrogates, private-use and unassigned code points, and the line, paragraph and
// space separators other than the ASCII space (the same set as Python's str.isprintable).
bool is_printable(char32_t cp) noexcept;

// Decodes the UTF-8 sequence at text[i] into `cp` and returns its length, or 0 when the
// bytes there are not a well-formed sequence.
std::size_t utf8_decode(std::string_view text, std::size_t i, char32_t& cp) noexcept;
bool is_valid_utf8(std::string_view text) noexcept;

// How much of a peer's text an error quotes (an error body, a header, a status message), in
// Unicode scalar values.
inline constexpr std::size_t kQuotedTextChars = 4096;
// The first `n` Unicode scalar values of `text` (which must be valid UTF-8).
std::string_view first_chars(std::string_view text, std::size_t n) noexcept;

// Shortest text that reads back as the same double: 1.5, 2.0, -7.25, 1e20, 1.5e-7, NaN, inf.
void append_float(std::string& out, double value);
// The same digits written out in plain decimal: never an exponent, no fractional part when
// the value is whole: 3, 0.25, 0.0000001, 100000000000000000000, -0, NaN, inf, -inf.
void append_plain_float(std::string& out, double value);

inline void append_int(std::string& out, std::integral auto value) {
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, res.ptr);
}

// Writes a debug record: `Name { a: 1, b: "x" }`, or the bare `Name` without fields.
class DebugStruct {
 public:
  DebugStruct(std::string& out, std::string_view name) : out_(out) { out_.append(name); }
  DebugStruct& raw(std::string_view name, std::string_view formatted) {
    out_.append(first_ ? " { " : ", ");
    first_ = false;
    out_.append(name);
    out_.append(": ");
    out_.append(formatted);
    return *this;
  }
  DebugStruct& text(std::string_view name, std::string_view value) {
    raw(name, {});
    append_quoted(out_, value);
    return *this;
  }
  DebugStruct& num(std::string_view name, std::integral auto value) {
    raw(name, {});
    append_int(out_, value);
    return *this;
  }
  void finish() {
    if (!first_) out_.append(" }");
  }

 private:
  std::string& out_;
  bool first_ = true;
};

// Writes a one-field tuple record: `Name(value)`.
inline void append_tuple(std::string& out, std::string_view name, std::string_view formatted) {
  out.append(name);
  out.push_back('(');
  out.append(formatted);
  out.push_back(')');
}

// Concatenates texts and integers: cat("value ", 5, " outside") == "value 5 outside".
namespace detail {
inline void cat_one(std::string& out, std::string_view s) {
  out.append(s);
}
inline void cat_one(std::string& out, const char* s) {
  out.append(s);
}
inline void cat_one(std::string& out, const std::string& s) {
  out.append(s);
}
inline void cat_one(std::string& out, char c) {
  out.push_back(c);
}
template <std::integral I>
requires(!std::same_as<I, char> && !std::same_as<I, bool>) void cat_one(std::string& out, I v) {
  append_int(out, v);
}
}  // namespace detail

template <class... Parts>
std::string cat(const Parts&... parts) {
  std::string out;
  (detail::cat_one(out, parts), ...);
  return out;
}

}  // namespace quotarch::error
