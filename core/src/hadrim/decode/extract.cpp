/*
 * Reads one column of a table as optional strings. extract_text_column resolves the column once,
 * then walks the rows and lets cell_text convert each cell by its kind, with prices going through
 * price_text. Problems are logged, not returned: a missing column ends in an empty list, a cell
 * without a text form in an absent entry.
 */
#include "hadrim/decode/extract.h"

#include <charconv>
#include <span>
#include <variant>

#include "auth/known_secrets.h"
#include "error/text.h"
#include "hadrim/decode/headers.h"
#include "observability/log.h"
#include "vexa/types/price.h"

namespace quotarch::hadrim::decode::extract {

namespace {

namespace log = quotarch::observability::log;
namespace dv = proto::data_value;
namespace price = vexa::types::price;

constexpr std::string_view kColumnKind = "Text";

// ["a", "b"]: each header quoted, as a list.
std::string header_list(std::span<const std::string> headers) {
  std::string out = "[";
  for (std::size_t i = 0; i < headers.size(); ++i) {
    if (i != 0) out += ", ";
    quotarch::error::append_quoted(out, headers[i]);
  }
  out += "]";
  return out;
}

// Gives 150.0 as "150" and 0.05 as "0.05". std::to_chars writes no terminating zero, so the string
// is built from the end pointer it returns.
std::string fixed_decimal(double value) {
  // The largest price is below 2^31 * 10^9 and the smallest step 10^-9, so 64 bytes hold every
  // shortest fixed form.
  char buf[64];
  const auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
  return std::string(buf, res.ptr);
}

// `requested` does not affect the result; it only names the column in the warning.
std::optional<std::string> price_text(const proto::Price& p, std::string_view requested) {
  const auto value = price::decode_price(p.value, p.type);
  if (value) return fixed_decimal(*value);
  // The level is tested first so that the error text is not built when nobody will see it.
  if (log::enabled(kTarget, log::Level::Warn)) {
    const std::string error = value.error().to_string();
    log::warn(kTarget, "dropping Price cell with out-of-range price_type from text column",
              {{"requested", quotarch::error::ours(requested)},
               {"column_kind", quotarch::error::ours(kColumnKind)},
               {"price_value", p.value},
               {"price_type", p.type},
               {"error", quotarch::error::ours(error)}});
  }
  return std::nullopt;
}

std::optional<std::string> cell_text(const proto::DataValue& cell, std::string_view requested) {
  // An unset cell holds no variant at all, so this test must come before the dereference.
  if (!cell.data_type) return std::nullopt;
  const dv::DataType& v = *cell.data_type;
  // The index is known inside each case, so get_if with that same index cannot return null there.
  switch (v.index()) {
    case dv::kText:
      return *std::get_if<dv::kText>(&v);
    case dv::kNumber: {
      std::string out;
      quotarch::error::append_int(out, *std::get_if<dv::kNumber>(&v));
      return out;
    }
    case dv::kPrice:
      return price_text(*std::get_if<dv::kPrice>(&v), requested);
    default:
      return std::nullopt;  // Timestamp and null have no text form here
  }
}

}  // namespace

std::optional<std::size_t> resolve_column(const proto::DataTable& table, std::string_view requested,
                                          std::string_view column_kind) {
  const std::span<const std::string> header_view(table.headers);
  const auto index = headers::find_header(header_view, requested);
  // A table without rows has nothing to lose, so a missing column there gives no warning; only
  // find_header's trace event remains.
  if (index || table.data_table.empty()) return index;
  if (log::enabled(kTarget, log::Level::Warn)) {
    // The headers are the server's text.
    const auto available = auth::known_secrets::screened(header_list(header_view), false);
    // The screened header list is made only inside the level check, as it costs a string over all
    // headers.
    log::warn(kTarget, "DataTable missing requested column (no alias match); returning empty Vec",
              {{"requested", quotarch::error::ours(requested)},
               {"column_kind", quotarch::error::ours(column_kind)},
               {"available", available},
               {"rows", static_cast<std::uint64_t>(table.data_table.size())}});
  }
  return std::nullopt;
}

std::vector<std::optional<std::string>> extract_text_column(const proto::DataTable& table,
                                                            std::string_view column) {
  const auto index = resolve_column(table, column, kColumnKind);
  // Tests presence, not value: column 0 is a valid index. An empty result can mean a missing
  // column or a table without rows.
  if (!index) return {};
  std::vector<std::optional<std::string>> out;
  out.reserve(table.data_table.size());
  for (const proto::DataValueList& row : table.data_table) {
    // A short row still adds an absent entry, so that entry i always belongs to row i.
    if (*index >= row.values.size()) {
      out.emplace_back();
    } else {
      out.push_back(cell_text(row.values[*index], column));
    }
  }
  return out;
}

}  // namespace quotarch::hadrim::decode::extract
