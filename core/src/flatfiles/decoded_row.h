#pragma once

// A decoded flat-file row: the contract of its index entry and one named value per output
// column (every column but the price-type column). The names and kinds sit in a layout shared
// by the rows of a blob; a row holds 8 bytes per value.
//
// The rows of a whole blob are kept as `FlatFileRows`: each row's decoded integers in chunked
// buffers, each entry's contract once, the layout once. A `FlatFileRow` is made from them only
// where a caller asks for one.

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/pages.h"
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

// The rows of one blob in decode order, compact: per row only the n integers of its blob
// columns (4 bytes each, the price type among them), in chunks that never move once written;
// per index entry its contract once; the layout once. A price is worked out from its integer
// and the row's price type when it is read (the same double as FlatFileRow holds). Never
// changed once built, so it may be read from any thread.
class FlatFileRows {
 public:
  struct Contract {
    std::string symbol;
    std::optional<std::int32_t> expiration;
    std::optional<std::int32_t> strike;
    std::optional<char> right;
  };

  FlatFileRows() = default;
  // Rows of a blob with `column_types`, whose fields are `output_columns` (see
  // output_columns()): prices where the blob has a `price_type_column` and the column is a
  // price column.
  FlatFileRows(std::span<const DataType> column_types, std::vector<std::size_t> output_columns,
               std::optional<std::size_t> price_type_column);
  FlatFileRows(FlatFileRows&&) noexcept = default;
  FlatFileRows& operator=(FlatFileRows&&) noexcept = default;

  std::size_t size() const noexcept { return rows_; }
  bool empty() const noexcept { return rows_ == 0; }
  // A new row; i < size().
  FlatFileRow operator[](std::size_t i) const;

  // The field names and kinds, shared by every row (none for an empty list of a blob without
  // output columns).
  const FieldLayout& layout() const noexcept { return *layout_; }
  std::size_t field_count() const noexcept { return fields_.size(); }

  // The rows come in runs, one per index entry with rows: run k is rows
  // [run_begin(k), run_begin(k + 1)) of contract(k).
  std::size_t runs() const noexcept { return contracts_.size(); }
  const Contract& contract(std::size_t k) const noexcept { return contracts_[k]; }
  std::size_t run_begin(std::size_t k) const noexcept {
    return k < run_starts_.size() ? run_starts_[k] : rows_;
  }

  // Field j of row i: its integer, and as a price (is_price(j) only).
  bool is_price(std::size_t j) const noexcept { return fields_[j].price; }
  const std::int32_t* row_values(std::size_t i) const noexcept {
    return chunks_[i >> kChunkShift].get() + (i & kChunkMask) * columns_;
  }
  std::int32_t raw(const std::int32_t* row, std::size_t j) const noexcept {
    return row[fields_[j].column];
  }
  double price(const std::int32_t* row, std::size_t j) const noexcept;

  // Appends `count` rows of n values each from `values` under `contract`, as one run. The
  // caller has checked their price types (check_price_types).
  void append_run(const Contract& contract, const std::int32_t* values, std::size_t count);
  // The price-type error of the first row of `count` whose price type is out of range, when
  // the rows have a price field.
  Result<void> check_price_types(const std::int32_t* values, std::size_t count) const;

  class iterator {
   public:
    using iterator_category = std::input_iterator_tag;
    using value_type = FlatFileRow;
    using difference_type = std::ptrdiff_t;
    iterator(const FlatFileRows* rows, std::size_t i) : rows_(rows), i_(i) {}
    FlatFileRow operator*() const { return (*rows_)[i_]; }
    iterator& operator++() {
      ++i_;
      return *this;
    }
    iterator operator++(int) {
      iterator t = *this;
      ++i_;
      return t;
    }
    friend bool operator==(const iterator& a, const iterator& b) { return a.i_ == b.i_; }

   private:
    const FlatFileRows* rows_;
    std::size_t i_;
  };
  iterator begin() const { return {this, 0}; }
  iterator end() const { return {this, rows_}; }

 private:
  static constexpr std::size_t kChunkShift = 15;  // 32 Ki rows a chunk
  static constexpr std::size_t kChunkRows = std::size_t{1} << kChunkShift;
  static constexpr std::size_t kChunkMask = kChunkRows - 1;
  struct Field {
    std::size_t column;
    bool price;
  };

  std::size_t columns_ = 0;
  std::size_t price_type_column_ = 0;
  std::vector<Field> fields_;
  bool has_prices_ = false;
  std::shared_ptr<const FieldLayout> layout_ = std::make_shared<const FieldLayout>();
  // The rows' memory is blocks of common/pages.h: they go back to the cache every thread takes
  // from with the list, whatever thread drops it.
  using Chunk = std::unique_ptr<std::int32_t[], common::pages::ArrayDeleter<std::int32_t>>;
  std::vector<Chunk> chunks_;
  std::size_t rows_ = 0;
  common::pages::Vector<Contract> contracts_;
  common::pages::Vector<std::size_t> run_starts_;
};

}  // namespace quotarch::flatfiles::decoded_row

namespace quotarch::flatfiles {
using decoded_row::FieldLayout;
using decoded_row::FlatFileField;
using decoded_row::FlatFileRow;
using decoded_row::FlatFileRows;
using decoded_row::FlatFileValue;
}  // namespace quotarch::flatfiles
