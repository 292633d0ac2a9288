#include "flatfiles/decoded_row.h"

#include "flatfiles/writer.h"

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

}  // namespace quotarch::flatfiles::decoded_row
