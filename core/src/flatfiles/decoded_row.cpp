#include "flatfiles/decoded_row.h"

#include "flatfiles/writer.h"

namespace quotarch::flatfiles::decoded_row {

std::shared_ptr<const ColumnNames> ColumnNames::of(std::span<const DataType> column_types) {
  auto t = std::make_shared<ColumnNames>();
  t->names.reserve(column_types.size());
  for (const DataType& d : column_types) t->names.push_back(d.name());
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

Result<FlatFileRow> FlatFileRow::from_decoded(
    std::string_view root, std::optional<std::int32_t> expiration,
    std::optional<std::int32_t> strike, std::optional<char> right,
    std::span<const DataType> column_types, std::span<const std::int32_t> row,
    std::span<const std::size_t> output_columns, bool has_price_type, std::int32_t price_type,
    std::shared_ptr<const ColumnNames> names) {
  FlatFileRow out;
  out.fields.reserve(output_columns.size());
  for (std::size_t c : output_columns) {
    const std::int32_t raw = c < row.size() ? row[c] : 0;
    FlatFileValue value{FlatFileValue::Int{raw}};
    if (has_price_type && column_types[c].is_price()) {
      auto p = writer::decode_price(raw, price_type);
      if (!p) return vexa::unexpected(std::move(p.error()));
      value.v = FlatFileValue::Price{*p};
    }
    out.fields.push_back({names->names[c], value});
  }
  out.symbol.assign(root);
  out.expiration = expiration;
  out.strike = strike;
  out.right = right;
  out.names = std::move(names);
  return out;
}

}  // namespace quotarch::flatfiles::decoded_row
