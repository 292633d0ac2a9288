/*
 * Cuts a comma-separated body into a table of offsets and turns cells into numbers only when
 * asked. Table::parse walks the lines once: the first line that is not blank fills headers_, and
 * each later one appends to cells_ and closes its row in row_starts_. The numeric readers go
 * through cell() and the two number parsers, and report a parser's refusal as a Decode error
 * naming the row. Parsing accepts short rows, so check_row has to run before the "or zero" readers
 * wherever a lost cell must not read as 0.
 */
#include "rest/csv.h"

#include <locale.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <span>
#include <system_error>

#include "auth/known_secrets.h"
#include "error/text.h"
#include "hadrim/decode/headers.h"

namespace quotarch::rest::csv {
namespace {

// A cell as an error quotes it: the server's text, screened.
quotarch::error::ServerText cell_text(std::string_view cell) {
  return auth::known_secrets::screened(cell, false).quoted();
}

using quotarch::error::cat;
using quotarch::error::quoted;
namespace headers = hadrim::decode::headers;

bool ascii_space(unsigned char c) noexcept { return (c >= 0x09 && c <= 0x0D) || c == 0x20; }

// Length of the white-space character that starts `s`, or 0.
std::size_t space_at_start(std::string_view s) noexcept {
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  if (s.empty()) return 0;
  if (ascii_space(b(0))) return 1;
  if (b(0) < 0xC2) return 0;
  // U+0085 and U+00A0 are the only two-byte white space, and both start with C2; a higher two-byte
  // lead fails the lead test below.
  if (b(0) == 0xC2) return s.size() >= 2 && (b(1) == 0x85 || b(1) == 0xA0) ? 2 : 0;
  if (s.size() < 3) return 0;
  // Bytes E2 80 89 give 0x2000 | 0 | 9 = 0x2009, a space. The value counts only once the next line
  // has confirmed a three-byte lead and two continuation bytes.
  const unsigned cp = (b(0) & 0x0Fu) << 12 | (b(1) & 0x3Fu) << 6 | (b(2) & 0x3Fu);
  if ((b(0) & 0xF0) != 0xE0 || (b(1) & 0xC0) != 0x80 || (b(2) & 0xC0) != 0x80) return 0;
  const bool space = cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 ||
                     cp == 0x2029 || cp == 0x202F || cp == 0x205F || cp == 0x3000;
  return space ? 3 : 0;
}

// Length of the white-space character that ends `s`, or 0.
std::size_t space_at_end(std::string_view s) noexcept {
  if (s.empty()) return 0;
  if (ascii_space(static_cast<unsigned char>(s.back()))) return 1;
  // The length must match exactly: for the ending " x" space_at_start returns 1, for a space that
  // is not at the end.
  if (s.size() >= 2 && space_at_start(s.substr(s.size() - 2)) == 2) return 2;
  if (s.size() >= 3 && space_at_start(s.substr(s.size() - 3)) == 3) return 3;
  return 0;
}

// Calls `line(text, ended)` for every line of `text` that is not blank, trimmed of nothing;
// `ended` is false for a last line that no line feed ends.
template <class OnLine>
void for_each_line(std::string_view text, OnLine&& line) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    const void* lf = std::memchr(text.data() + pos, '\n', text.size() - pos);
    const std::size_t end = lf ? static_cast<const char*>(lf) - text.data() : text.size();
    std::string_view piece = text.substr(pos, end - pos);
    // Only one carriage return goes, and only before a line feed; others stay in the piece until
    // its last cell is trimmed.
    if (!piece.empty() && piece.back() == '\r' && lf != nullptr) piece.remove_suffix(1);
    pos = lf ? end + 1 : text.size();
    // Trimming only decides whether the line is blank. " , " is not blank and yields two empty
    // cells.
    if (!trim(piece).empty()) line(piece, lf != nullptr);
  }
}

// A line with n commas gives n + 1 cells, so "a,,b," gives four, the second and fourth empty.
template <class OnCell>
void for_each_cell(std::string_view line, OnCell&& cell) {
  std::size_t pos = 0;
  for (;;) {
    const void* comma = std::memchr(line.data() + pos, ',', line.size() - pos);
    if (comma == nullptr) {
      cell(trim(line.substr(pos)));
      return;
    }
    const std::size_t end = static_cast<const char*>(comma) - line.data();
    cell(trim(line.substr(pos, end - pos)));
    pos = end + 1;
  }
}

bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }

// Only `a` is folded, and only its ASCII letters, so `b` must be given in lower case.
bool iequals(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char c = a[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != b[i]) return false;
  }
  return true;
}

// Whether `s` (sign removed) is digits with an optional point and an optional exponent.
bool decimal_literal(std::string_view s) noexcept {
  std::size_t i = 0, int_digits = 0, frac_digits = 0;
  while (i < s.size() && is_digit(s[i])) ++i, ++int_digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && is_digit(s[i])) ++i, ++frac_digits;
  }
  // One digit on either side of the point is enough: "5." and ".5" pass, "." and "e5" do not.
  if (int_digits + frac_digits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    std::size_t exp_digits = 0;
    while (i < s.size() && is_digit(s[i])) ++i, ++exp_digits;
    if (exp_digits == 0) return false;
  }
  return i == s.size();
}

// strtod under the C locale, for the values from_chars reports out of range: an infinity on
// overflow, the nearest value on underflow.
double strtod_c(std::string_view s) noexcept {
  // Made once and kept for the life of the process. Under the process locale the decimal point
  // might be a comma, and "1.5" would then stop at 1.
  static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", locale_t{});
  // strtod_l reads up to a terminating zero, which a view into a larger text does not have at its
  // end.
  const std::string copy(s);
  return strtod_l(copy.c_str(), nullptr, c_locale);
}

// NaN is tested first because it compares false with 0 and would otherwise come out as "inf".
std::string non_finite_text(double v) {
  if (std::isnan(v)) return "NaN";
  return v < 0 ? "-inf" : "inf";
}

}  // namespace

// The result still points into the buffer of `text`, even when empty; Table::parse relies on that
// to compute offsets.
std::string_view trim(std::string_view text) noexcept {
  while (std::size_t n = space_at_start(text)) text.remove_prefix(n);
  while (std::size_t n = space_at_end(text)) text.remove_suffix(n);
  return text;
}

// In "a,b\n1,2\n3,4\n" offset 9 has two finished lines before it, the header and row 0, so the
// answer is 1.
std::optional<std::uint64_t> data_row_at(std::string_view text, std::size_t offset) noexcept {
  std::uint64_t before = 0;  // lines that are not blank and end before `offset`
  std::size_t pos = 0;
  while (pos < offset && pos < text.size()) {
    const std::size_t lf = text.find('\n', pos);
    // A line feed at `offset` itself still belongs to the line being asked about, so that line is
    // not counted.
    if (lf == std::string_view::npos || lf >= offset) break;
    std::string_view piece = text.substr(pos, lf - pos);
    if (!piece.empty() && piece.back() == '\r') piece.remove_suffix(1);
    if (!trim(piece).empty()) ++before;
    pos = lf + 1;
  }
  if (before == 0) return std::nullopt;
  return before - 1;
}

std::string_view reason(IntError e) noexcept {
  switch (e) {
    case IntError::Empty:
      return "cannot parse integer from empty string";
    case IntError::InvalidDigit:
      return "invalid digit found in string";
    case IntError::TooLarge:
      return "number too large to fit in target type";
    case IntError::TooSmall:
      return "number too small to fit in target type";
  }
  return "invalid digit found in string";
}

vexa::Expected<std::int32_t, IntError> parse_i32(std::string_view text) noexcept {
  if (text.empty()) return vexa::unexpected(IntError::Empty);
  bool negative = false;
  if (text[0] == '+' || text[0] == '-') {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  // A sign alone is an invalid digit; Empty is kept for a text with no characters.
  if (text.empty()) return vexa::unexpected(IntError::InvalidDigit);
  // All characters are checked before any arithmetic, so "99999999999x" is reported as an invalid
  // digit and not as too large.
  for (char c : text) {
    if (!is_digit(c)) return vexa::unexpected(IntError::InvalidDigit);
  }
  std::int64_t value = 0;
  for (char c : text) {
    value = value * 10 + (c - '0');
    // Stopping just past 2^31 keeps `value` far inside 64 bits however many digits follow, and it
    // is already out of range for either sign.
    if (value > std::int64_t{2147483648}) break;
  }
  if (negative) {
    // The negative side reaches one further: "-2147483648" is accepted and negated in 64 bits,
    // while "2147483648" is TooLarge.
    if (value > std::int64_t{2147483648}) return vexa::unexpected(IntError::TooSmall);
    return static_cast<std::int32_t>(-value);
  }
  if (value > std::int64_t{2147483647}) return vexa::unexpected(IntError::TooLarge);
  return static_cast<std::int32_t>(value);
}

std::optional<double> parse_f64(std::string_view text) noexcept {
  std::string_view body = text;
  bool negative = false;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    negative = body[0] == '-';
    body.remove_prefix(1);
  }
  if (iequals(body, "inf") || iequals(body, "infinity")) {
    return negative ? -HUGE_VAL : HUGE_VAL;
  }
  if (iequals(body, "nan")) return negative ? -std::nan("") : std::nan("");
  // This check keeps out what strtod would also take, such as hexadecimal or leading white space.
  if (!decimal_literal(body)) return std::nullopt;
  // from_chars takes a minus sign but no plus; the grammar is already checked.
  const std::string_view signed_body = negative ? text : body;
  double value = 0;
  const auto res = std::from_chars(signed_body.data(), signed_body.data() + signed_body.size(),
                                   value, std::chars_format::general);
  // from_chars leaves `value` at 0 both ways, so strtod has to tell "1e400" (infinity) from
  // "1e-400" (zero).
  if (res.ec == std::errc::result_out_of_range) return strtod_c(signed_body);
  if (res.ec != std::errc() || res.ptr != signed_body.data() + signed_body.size()) {
    return std::nullopt;
  }
  return value;
}

RestResult<Table> Table::parse(std::string_view text) {
  // Offsets and sizes are stored in 32 bits; a longer text would make the casts below wrap.
  if (text.size() > std::numeric_limits<std::uint32_t>::max()) {
    return vexa::unexpected(RestError::decode(error::kNoRow, "body too large for a CSV table"));
  }
  Table t;
  t.text_ = text;
  bool header = true;
  // Room for a full table of this many lines, so that a large answer is not copied on growth; a
  // cell takes at least one byte, which bounds the guess for a header of many names.
  const std::size_t lines = static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) + 1;
  for_each_line(text, [&](std::string_view line, bool ended) {
    if (header) {
      for_each_cell(line, [&](std::string_view cell) { t.headers_.emplace_back(cell); });
      header = false;
      // For "a,b\n1,2\n3,4\n" there are 3 line feeds, so `lines` is 4 and the guess is min(4 * 2,
      // 13) = 8 cells, of which 4 are used.
      t.cells_.reserve(std::min(lines * t.headers_.size(), text.size() + 1));
      t.row_starts_.reserve(lines + 1);
      return;
    }
    for_each_cell(line, [&](std::string_view cell) {
      t.cells_.push_back({static_cast<std::uint32_t>(cell.data() - text.data()),
                          static_cast<std::uint32_t>(cell.size())});
    });
    // With the initial 0 in place, rows "1,2" and "3" leave 0, 2, 3: the second row holds
    // cells_[2] alone.
    t.row_starts_.push_back(static_cast<std::uint32_t>(t.cells_.size()));
    // Overwritten by each data row, so the last one decides.
    t.last_row_cut_ = !ended;
  });
  if (header) return vexa::unexpected(RestError::decode(error::kNoRow, "empty body"));
  return t;
}

std::optional<std::size_t> Table::column_index(std::string_view name) const {
  return headers::find_header(std::span<const std::string>(headers_), name);
}

// `row` must be below row_count(), since cell_count indexes row_starts_ without a check.
RestResult<void> Table::check_row(std::size_t row) const {
  const std::size_t cells = cell_count(row);
  if (cells < headers_.size()) {
    return vexa::unexpected(RestError::decode(
        row, {"row has ", cells, " cells, the header has ", headers_.size()}));
  }
  // The cell count cannot show this cut: "1,250" ending early as "1,25" still has two cells but a
  // wrong number.
  if (last_row_cut_ && row + 1 == row_count()) {
    return vexa::unexpected(
        RestError::decode(row, "the last row ends without a line feed (the body was cut)"));
  }
  return {};
}

RestError Table::missing_column(quotarch::error::Message name) const {
  // The header is the server's text: screened, and so bounded (a header of millions of names
  // would otherwise be quoted whole).
  return RestError::MissingColumn{
      std::move(name), auth::known_secrets::screened(headers::join_headers(headers_), false)};
}

RestResult<double> Table::cell_f64_or_zero(std::size_t row, std::optional<std::size_t> col) const {
  // A null `col` leaves `c` empty and returns on the next line, so the messages below may
  // dereference `col`.
  const std::optional<std::string_view> c = col ? cell(row, *col) : std::nullopt;
  if (!c || c->empty()) return 0.0;
  const std::optional<double> v = parse_f64(*c);
  if (!v) {
    return vexa::unexpected(RestError::decode(
        row, {"bad f64 at row ", row, " col ", *col, ": ", cell_text(*c), ": invalid float literal"}));
  }
  // parse_f64 succeeds for "nan", "inf" and "1e400"; they are refused here so that no caller
  // computes with them.
  if (!std::isfinite(*v)) {
    return vexa::unexpected(RestError::decode(row, {"non-finite f64 at row ", row, " col ", *col,
                                                    ": ", cell_text(*c), " parsed as ",
                                                    quotarch::error::ours(non_finite_text(*v))}));
  }
  return *v;
}

RestResult<std::int32_t> Table::cell_i32_or_zero(std::size_t row,
                                                 std::optional<std::size_t> col) const {
  const std::optional<std::string_view> c = col ? cell(row, *col) : std::nullopt;
  if (!c || c->empty()) return 0;
  // Only absence and emptiness give 0; a cell such as "12.5" is an error, not rounded.
  auto v = parse_i32(*c);
  if (!v) {
    return vexa::unexpected(RestError::decode(
        row, {"bad i32 at row ", row, " col ", *col, ": ", cell_text(*c), ": ", quotarch::error::ours(reason(v.error()))}));
  }
  return *v;
}

RestResult<std::int32_t> Table::cell_i32_required(std::size_t row, std::optional<std::size_t> col,
                                                  std::string_view name) const {
  if (!col) return vexa::unexpected(missing_column(quotarch::error::ours(name)));
  const std::optional<std::string_view> c = cell(row, *col);
  if (!c) {
    return vexa::unexpected(
        RestError::decode(row, {"row missing cell at column ", *col, " (", quotarch::error::ours(name), ")"}));
  }
  // An empty cell is not let off here: parse_i32 fails with Empty, and the error names the column.
  auto v = parse_i32(*c);
  if (!v) {
    return vexa::unexpected(RestError::decode(
        row, {"column ", quotarch::error::ours(name), ": expected i32, got ", cell_text(*c), ": ", quotarch::error::ours(reason(v.error()))}));
  }
  return *v;
}

}  // namespace quotarch::rest::csv
