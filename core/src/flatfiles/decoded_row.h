#pragma once

// A decoded flat-file row: the contract of its index entry and one named value per output
// column (every column but the price-type column). The names and kinds sit in a layout shared
// by the rows of a blob; a row holds 8 bytes per value.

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

struct FlatFileField {
  std::string_view name;  // lives in the row's layout (or is static)
  FlatFileValue value;
  friend bool operator==(const FlatFileField& a, const FlatFileField& b) {
    return a.name == b.name && a.value == b.value;
  }
};

// The names and value kinds of a row's fields, in field order: one per blob, shared by all of
// its rows, so a row stores only its values.
struct FieldLayout {
  std::vector<std::string> names;
  std::vector<bool> price;  // FlatFileValue::Price when set, else FlatFileValue::Int

  // The output columns of a blob: their DataType names, prices where the blob has a
  // price-type column.
  static std::shared_ptr<const FieldLayout> of(std::span<const DataType> column_types,
                                               std::span<const std::size_t> output_columns,
                                               bool has_price_type);
};

// The blob columns that a row shows: all in order, without `price_type_column`.
std::vector<std::size_t> output_columns(const BlobHeader& header);

struct FlatFileRow {
  // One value; its kind is the layout's.
  union Slot {
    std::int32_t i;
    double d;
  };

  std::string symbol;
  std::optional<std::int32_t> expiration;
  std::optional<std::int32_t> strike;
  std::optional<char> right;
  // The fields: names and kinds in `layout` (null when there are none), values in `values`.
  std::shared_ptr<const FieldLayout> layout;
  std::vector<Slot> values;

  std::size_t field_count() const noexcept { return values.size(); }
  std::string_view field_name(std::size_t j) const noexcept { return layout->names[j]; }
  bool field_is_price(std::size_t j) const noexcept { return layout->price[j]; }
  FlatFileValue field_value(std::size_t j) const noexcept {
    if (field_is_price(j)) return {FlatFileValue::Price{values[j].d}};
    return {FlatFileValue::Int{values[j].i}};
  }
  FlatFileField field(std::size_t j) const noexcept { return {field_name(j), field_value(j)}; }

  // Replaces the fields by `fields` (names copied into a layout of this row's own).
  void set_fields(std::span<const FlatFileField> fields);

  // One row from its integer values. Price columns become Price only when the blob has a
  // price-type column; a bad price type then fails the row. `layout` is
  // FieldLayout::of(column_types, output_columns, has_price_type).
  static Result<FlatFileRow> from_decoded(std::string_view root, std::optional<std::int32_t> expiration,
                                          std::optional<std::int32_t> strike,
                                          std::optional<char> right,
                                          std::span<const DataType> column_types,
                                          std::span<const std::int32_t> row,
                                          std::span<const std::size_t> output_columns,
                                          bool has_price_type, std::int32_t price_type,
                                          std::shared_ptr<const FieldLayout> layout);

  friend bool operator==(const FlatFileRow& a, const FlatFileRow& b) {
    if (a.symbol != b.symbol || a.expiration != b.expiration || a.strike != b.strike ||
        a.right != b.right || a.field_count() != b.field_count()) {
      return false;
    }
    for (std::size_t j = 0; j < a.field_count(); ++j) {
      if (a.field(j) != b.field(j)) return false;
    }
    return true;
  }
};

}  // namespace quotarch::flatfiles::decoded_row

namespace quotarch::flatfiles {
using decoded_row::FieldLayout;
using decoded_row::FlatFileField;
using decoded_row::FlatFileRow;
using decoded_row::FlatFileValue;
}  // namespace quotarch::flatfiles
