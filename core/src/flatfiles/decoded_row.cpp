/*
 * Builds decoded rows in two forms that share a field layout. A FlatFileRow holds its values ready
 * to use, with prices already decoded. FlatFileRows stores the raw integers in chunks with one
 * contract per run, and makes a FlatFileRow or a price from them on request. Its price types must
 * pass check_price_types() before append_run(), since later reads report no error.
 */
#include "flatfiles/decoded_row.h"

#include <algorithm>
#include <cstring>

#include "flatfiles/writer.h"
#include "vexa/types/price.h"

namespace quotarch::flatfiles::decoded_row {

std::shared_ptr<const FieldLayout> FieldLayout::of(std::span<const DataType> column_types,
                                                   std::span<const std::size_t> output_columns,
                                                   bool has_price_type) {
  auto t = std::make_shared<FieldLayout>();
  t->names.reserve(output_columns.size());
  t->price.reserve(output_columns.size());
  for (std::size_t c : output_columns) {
    t->names.push_back(column_types[c].name());
    t->price.push_back(has_price_type && column_types[c].is_price());
  }
  return t;
}

std::vector<std::size_t> output_columns(const BlobHeader& header) {
  std::vector<std::size_t> out;
  out.reserve(header.column_types.size());
  for (std::size_t i = 0; i < header.column_types.size(); ++i) {
    // An empty optional equals no index, so a blob without a price-type column keeps all its
    // columns.
    if (header.price_type_column != i) out.push_back(i);
  }
  return out;
}

void FlatFileRow::set_fields(std::span<const FlatFileField> fields) {
  auto t = std::make_shared<FieldLayout>();
  values.clear();
  values.reserve(fields.size());
  for (const FlatFileField& f : fields) {
    t->names.emplace_back(f.name);
    t->price.push_back(f.value.is_price());
    Slot s{};
    if (f.value.is_price()) {
      s.d = std::get<FlatFileValue::Price>(f.value.v).value;
    } else {
      s.i = std::get<FlatFileValue::Int>(f.value.v).value;
    }
    values.push_back(s);
  }
  // Swapped in last, because the names in `fields` may be views into the layout this row has held
  // until now.
  layout = std::move(t);
}

Result<FlatFileRow> FlatFileRow::from_decoded(
    std::string_view root, std::optional<std::int32_t> expiration,
    std::optional<std::int32_t> strike, std::optional<char> right,
    std::span<const DataType> column_types, std::span<const std::int32_t> row,
    std::span<const std::size_t> output_columns, bool has_price_type, std::int32_t price_type,
    std::shared_ptr<const FieldLayout> layout) {
  FlatFileRow out;
  out.values.reserve(output_columns.size());
  for (std::size_t c : output_columns) {
    // A row shorter than the column list reads as 0 in the missing columns.
    const std::int32_t raw = c < row.size() ? row[c] : 0;
    Slot s{};
    if (has_price_type && column_types[c].is_price()) {
      auto p = writer::decode_price(raw, price_type);
      if (!p) return vexa::unexpected(std::move(p.error()));
      s.d = *p;
    } else {
      s.i = raw;
    }
    out.values.push_back(s);
  }
  out.symbol.assign(root);
  out.expiration = expiration;
  out.strike = strike;
  out.right = right;
  out.layout = std::move(layout);
  return out;
}


// Without a price-type column price_type_column_ falls back to 0, which no price lookup then uses:
// the layout marks no field as a price.
FlatFileRows::FlatFileRows(std::span<const DataType> column_types,
                           std::vector<std::size_t> output_columns,
                           std::optional<std::size_t> price_type_column)
    : columns_(column_types.size()), price_type_column_(price_type_column.value_or(0)),
      layout_(FieldLayout::of(column_types, output_columns, price_type_column.has_value())) {
  fields_.reserve(output_columns.size());
  for (std::size_t j = 0; j < output_columns.size(); ++j) {
    fields_.push_back({output_columns[j], layout_->price[j]});
    has_prices_ = has_prices_ || layout_->price[j];
  }
}

FlatFileRow FlatFileRows::operator[](std::size_t i) const {
  // Finds the last run that starts at or before i. With starts 0, 5 and 9, row 5 gives upper bound
  // 2 and so run 1. An i below size() has such a run, as the first one starts at 0.
  const auto run = std::upper_bound(run_starts_.begin(), run_starts_.end(), i) - run_starts_.begin() - 1;
  const Contract& c = contracts_[static_cast<std::size_t>(run)];
  FlatFileRow out;
  out.symbol = c.symbol;
  out.expiration = c.expiration;
  out.strike = c.strike;
  out.right = c.right;
  out.layout = layout_;
  out.values.resize(fields_.size());
  const std::int32_t* row = row_values(i);
  for (std::size_t j = 0; j < fields_.size(); ++j) {
    if (fields_[j].price) {
      out.values[j].d = price(row, j);
    } else {
      out.values[j].i = raw(row, j);
    }
  }
  return out;
}

double FlatFileRows::price(const std::int32_t* row, std::size_t j) const noexcept {
  return vexa::types::price::decode_valid_price(row[fields_[j].column], row[price_type_column_]);
}

Result<void> FlatFileRows::check_price_types(const std::int32_t* values, std::size_t count) const {
  if (!has_prices_) return {};
  for (std::size_t i = 0; i < count; ++i) {
    const std::int32_t pt = values[i * columns_ + price_type_column_];
    if (!vexa::types::price::is_valid_price_type(pt)) {
      // Called only for its error, so both row forms report a bad type in the same words.
      auto bad = writer::decode_price(0, pt);
      return vexa::unexpected(std::move(bad.error()));
    }
  }
  return {};
}

void FlatFileRows::append_run(const Contract& contract, const std::int32_t* values,
                              std::size_t count) {
  // An empty run would break the rule that each run has rows.
  if (count == 0) return;
  contracts_.push_back(contract);
  run_starts_.push_back(rows_);
  while (count > 0) {
    const std::size_t at = rows_ & kChunkMask;
    // A chunk is needed only at a boundary that the chunks so far do not cover: at rows_ = 32768
    // with one chunk, `at` is 0 and the chunk index 1 equals the count.
    if (at == 0 && (rows_ >> kChunkShift) == chunks_.size()) {
      // Left unwritten until rows land in it: a chunk's pages count only once used.
      const std::size_t n = kChunkRows * columns_;
      Chunk chunk(static_cast<std::int32_t*>(common::pages::allocate(n * sizeof(std::int32_t))),
                  common::pages::ArrayDeleter<std::int32_t>{n});
      chunks_.push_back(std::move(chunk));
    }
    // Splits a run at the chunk end: with rows_ at 32760 and 20 rows to add, 8 fill this chunk and
    // 12 open the next.
    const std::size_t take = std::min(count, kChunkRows - at);
    std::memcpy(chunks_.back().get() + at * columns_, values, take * columns_ * sizeof *values);
    values += take * columns_;
    count -= take;
    rows_ += take;
  }
}

}  // namespace quotarch::flatfiles::decoded_row
