#pragma once

// A decoded flat-file row: the contract of its index entry and one named value per output
// column (every column but the price-type column).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "error/error.h"
#include "flatfiles/datatype.h"
#include "flatfiles/index.h"

namespace quotarch::flatfiles::decoded_row {

struct FlatFileValue {
  struct Int {
    std::int32_t value;
    friend bool operator==(const Int&, const Int&) = default;
  };
  struct Price {
    double value;
    friend bool operator==(const Price&, const Price&) = default;
  };
  std::variant<Int, Price> v;  // tag 0 Int, tag 1 Price

  bool is_int() const noexcept { return v.index() == 0; }
  bool is_price() const noexcept { return v.index() == 1; }
  friend bool operator==(const FlatFileValue&, const FlatFileValue&) = default;
};

// The column names of one blob, indexed by column. Rows refer to it instead of each holding
// its own copies of the names.
struct ColumnNames {
  std::vector<std::string> names;
  static std::shared_ptr<const ColumnNames> of(std::span<const DataType> column_types);
};

struct FlatFileField {
  std::string_view name;  // lives in the row's name table (or is static)
  FlatFileValue value;
  friend bool operator==(const FlatFileField& a, const FlatFileField& b) {
    return a.name == b.name && a.value == b.value;
  }
};

// The blob columns that a row shows: all in order, without `price_type_column`.
std::vector<std::size_t> output_columns(const BlobHeader& header);

struct FlatFileRow {
  std::string symbol;
  std::optional<std::int32_t> expiration;
  std::optional<std::int32_t> strike;
  std::optional<char> right;
  std::vector<FlatFileField> fields;
  // Keeps the names of `fields` alive; null when they are static texts.
  std::shared_ptr<const ColumnNames> names;

  // One row from its integer values. Price columns become Price only when the blob has a
  // price-type column; a bad price type then fails the row.
  static Result<FlatFileRow> from_decoded(std::string_view root, std::optional<std::int32_t> expiration,
                                          std::optional<std::int32_t> strike,
                                          std::optional<char> right,
                                          std::span<const DataType> column_types,
                                          std::span<const std::int32_t> row,
                                          std::span<const std::size_t> output_columns,
                                          bool has_price_type, std::int32_t price_type,
                                          std::shared_ptr<const ColumnNames> names);

  friend bool operator==(const FlatFileRow& a, const FlatFileRow& b) {
    return a.symbol == b.symbol && a.expiration == b.expiration && a.strike == b.strike &&
           a.right == b.right && a.fields == b.fields;
  }
};

}  // namespace quotarch::flatfiles::decoded_row

namespace quotarch::flatfiles {
using decoded_row::ColumnNames;
using decoded_row::FlatFileField;
using decoded_row::FlatFileRow;
using decoded_row::FlatFileValue;
}  // namespace quotarch::flatfiles
