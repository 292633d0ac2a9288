#pragma once

// The CSV dialect of the local terminal's REST answers: lines end at a line feed (one carriage
// return before it is dropped), cells are split at every comma, and every header name and cell
// is trimmed of Unicode white space. There is no quoting: a double quote is an ordinary
// character. Blank lines are skipped wherever they stand and do not count as rows.
//
// Cells are views into the parsed text, so the text must outlive the table; only header names
// are copied. Columns are looked up once by name (with the historical decoder's header aliases)
// and cells are then read by row and column index.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "rest/error.h"
#include "vexa/error/expected.h"

namespace quotarch::rest::csv {

template <class T>
using RestResult = vexa::Expected<T, RestError>;

// `text` without leading and trailing Unicode White_Space (multi-byte ones included).
std::string_view trim(std::string_view text) noexcept;

class Table {
 public:
  // Fails with Decode "empty body" (no row) when no line has anything but white space.
  static RestResult<Table> parse(std::string_view text);

  const std::vector<std::string>& headers() const noexcept { return headers_; }
  std::size_t row_count() const noexcept { return row_starts_.size() - 1; }
  std::size_t cell_count(std::size_t row) const noexcept {
    return row_starts_[row + 1] - row_starts_[row];
  }
  // The cell, or nullopt when the row or the cell does not exist.
  std::optional<std::string_view> cell(std::size_t row, std::size_t col) const noexcept {
    if (row >= row_count() || col >= cell_count(row)) return std::nullopt;
    const Span s = cells_[row_starts_[row] + col];
    return text_.substr(s.begin, s.size);
  }

  // The first header equal to `name`, else the first found through its alias rows in order.
  std::optional<std::size_t> column_index(std::string_view name) const;

  // 0.0 for an absent column, row or cell and for an empty cell; otherwise the decimal float the
  // cell holds, which must be finite.
  RestResult<double> cell_f64_or_zero(std::size_t row, std::optional<std::size_t> col) const;
  // 0 as above; otherwise the signed 32-bit decimal integer the cell holds.
  RestResult<std::int32_t> cell_i32_or_zero(std::size_t row, std::optional<std::size_t> col) const;
  // The integer of a column that must be there, in every row, and not empty.
  RestResult<std::int32_t> cell_i32_required(std::size_t row, std::optional<std::size_t> col,
                                             std::string_view name) const;

  // A row that a whole answer holds: as many cells as the header at least, and, for the last row,
  // a line feed after it. A row cut short (a body that ended early, a line that lost cells)
  // would otherwise read its missing cells as zeros. Decode naming the row otherwise.
  RestResult<void> check_row(std::size_t row) const;

  // MissingColumn for `name` (a column the client reads) with this table's headers.
  RestError missing_column(quotarch::error::Message name) const;

 private:
  // A cell's place in the text: answers are far below 4 GiB (the fetch caps them), so two 32-bit
  // numbers do, at half the size of a view.
  struct Span {
    std::uint32_t begin;
    std::uint32_t size;
  };
  std::string_view text_;
  std::vector<std::string> headers_;
  std::vector<Span> cells_;                   // every row's cells, one after the other
  std::vector<std::uint32_t> row_starts_{0};  // row i is cells_[row_starts_[i], row_starts_[i+1])
  bool last_row_cut_ = false;                 // no line feed after the last data row
};

// The data row that the line holding byte `offset` of `text` becomes, counted as Table::parse
// counts rows; nullopt when that line is the header. The text before `offset` must be UTF-8.
std::optional<std::uint64_t> data_row_at(std::string_view text, std::size_t offset) noexcept;

// The number parsers behind the cell readers; the error is the reason text.
enum class IntError : std::uint8_t { Empty, InvalidDigit, TooLarge, TooSmall };
std::string_view reason(IntError e) noexcept;
vexa::Expected<std::int32_t, IntError> parse_i32(std::string_view text) noexcept;

// A decimal float (optional sign, digits with an optional point, optional exponent) or one of
// the words inf, infinity and nan, any case, with an optional sign. Overflow gives an infinity;
// underflow the nearest value. nullopt for anything else.
std::optional<double> parse_f64(std::string_view text) noexcept;

}  // namespace quotarch::rest::csv
