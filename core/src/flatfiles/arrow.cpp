/*
 * Converts flat-file rows into one Arrow record batch: four contract columns, then one Int32 or
 * Float64 column per field. Both entry points size a BatchBuilder for the full row count, fill it
 * in row order and call finish(), which attaches the validity bitmaps, builds the schema and
 * validates the result. The overload taking a span checks rows whose layout differs from the first
 * row's, while the FlatFileRows one reads a single layout and copies straight into the column
 * buffers. An ArrowError thrown on the way becomes a decode error in the returned Result.
 */
#include "flatfiles/arrow.h"

#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include "auth/known_secrets.h"
#include "error/text.h"

namespace quotarch::flatfiles::arrow {

namespace qa = quotarch::arrow;

namespace {

// Value bits for a nullable column; bit i set when value i is present.
class Validity {
 public:
  // Rounds up to whole bytes, so 9 rows take 2. The bytes must start at zero because set() only
  // ever turns bits on.
  explicit Validity(std::size_t n) : bits_((n + 7) / 8) {
    std::memset(bits_.data(), 0, bits_.capacity());
  }
  // Call it once per row, since each absent value adds to the null count. Row 10 is bit 2 of byte
  // 1.
  void set(std::size_t i, bool present) {
    if (present) {
      bits_.data()[i / 8] |= std::byte{static_cast<unsigned char>(1u << (i % 8))};
    } else {
      ++nulls_;
    }
  }
  void attach(qa::Column& c) && {
    c.null_count = nulls_;
    // Without nulls the column gets no bitmap, only a null count of 0.
    if (nulls_ > 0) c.validity = std::move(bits_);
  }

 private:
  qa::Buffer bits_;
  std::int64_t nulls_ = 0;
};

// One fixed-width column written through a raw pointer.
template <class T>
struct FixedColumn {
  qa::Column col;
  FixedColumn(qa::Type type, std::size_t n) : col{type} {
    col.length = static_cast<std::int64_t>(n);
    col.values = qa::Buffer(n * sizeof(T));
  }
  // No bounds check: i must be below the n given to the constructor.
  void put(std::size_t i, T v) { std::memcpy(col.values.data() + i * sizeof(T), &v, sizeof v); }
};

// A value column: its name and an Int32 or a Float64 builder.
struct DataBuilder {
  std::string name;
  bool is_price;
  FixedColumn<std::int32_t> ints;
  FixedColumn<double> prices;
  // Both builders exist in each field, but the one not in use is sized for zero rows; is_price
  // must be consulted before writing to either.
  DataBuilder(std::string_view n, bool price, std::size_t rows)
      : name(n), is_price(price), ints(qa::Type::Int32, price ? 0 : rows),
        prices(qa::Type::Float64, price ? rows : 0) {}
  const char* type_name() const { return is_price ? "Float64" : "Int32"; }
};

std::shared_ptr<const qa::Column> share(qa::Column c) {
  return std::make_shared<const qa::Column>(std::move(c));
}

// The batch being built: the four contract columns and one DataBuilder per field, all sized
// for `n` rows.
struct BatchBuilder {
  std::size_t n;
  qa::Utf8Builder symbol;
  qa::Utf8Builder right;
  FixedColumn<std::int32_t> expiration, strike;
  Validity exp_valid, strike_valid, right_valid;
  std::vector<DataBuilder> data;

  BatchBuilder(std::size_t rows, std::size_t fields)
      : n(rows), symbol(rows, 8 * rows), right(rows, rows), expiration(qa::Type::Int32, rows),
        strike(qa::Type::Int32, rows), exp_valid(rows), strike_valid(rows), right_valid(rows) {
    data.reserve(fields);
  }

  // Must be called once for each row, in order from 0: symbol and right are appended, while
  // expiration and strike are placed at index i, so a skipped or repeated row would put the
  // columns out of step.
  void contract(std::size_t i, std::string_view sym, std::optional<std::int32_t> exp,
                std::optional<std::int32_t> str, std::optional<char> r) {
    symbol.append(sym);
    // An absent value still fills its slot, with 0; the clear validity bit is what marks it as
    // null.
    expiration.put(i, exp.value_or(0));
    exp_valid.set(i, exp.has_value());
    strike.put(i, str.value_or(0));
    strike_valid.set(i, str.has_value());
    const char c = r.value_or('\0');
    // An absent right appends an empty text, so the column keeps one entry per row.
    right.append(r ? std::string_view(&c, 1) : std::string_view());
    right_valid.set(i, r.has_value());
  }

  qa::RecordBatch finish() && {
    qa::RecordBatch batch;
    batch.length = static_cast<std::int64_t>(n);
    batch.schema.fields = {{"symbol", qa::Type::Utf8, false},
                           {"expiration", qa::Type::Int32, true},
                           {"strike", qa::Type::Int32, true},
                           {"right", qa::Type::Utf8, true}};
    batch.columns.push_back(share(std::move(symbol).finish()));
    // The bitmap has to be attached before share(), which makes the column const. Columns are
    // pushed in the same order as the schema fields above.
    std::move(exp_valid).attach(expiration.col);
    batch.columns.push_back(share(std::move(expiration.col)));
    std::move(strike_valid).attach(strike.col);
    batch.columns.push_back(share(std::move(strike.col)));
    qa::Column right_col = std::move(right).finish();
    std::move(right_valid).attach(right_col);
    batch.columns.push_back(share(std::move(right_col)));
    for (DataBuilder& b : data) {
      batch.schema.fields.push_back(
          {b.name, b.is_price ? qa::Type::Float64 : qa::Type::Int32, false});
      batch.columns.push_back(share(std::move(b.is_price ? b.prices.col : b.ints.col)));
    }
    // The throw is caught in rows_to_arrow, which returns it as an error.
    if (auto err = qa::validate(batch)) throw qa::ArrowError(*err);
    return batch;
  }
};

// A field's name as the blob's layout gave it: the server's text.
error::ServerText screened(std::string_view name) { return auth::known_secrets::screened(name, false); }

Error arrow_error(const qa::ArrowError& e) {
  // The same text serves as the Arrow kind's detail and as the error's message.
  const error::Message text{"rows_to_arrow: ", error::ours(e.what())};
  return Error(Error::Decode{error::DecodeErrorKind{error::DecodeErrorKind::Arrow{text}}, text});
}

}  // namespace

Result<qa::RecordBatch> rows_to_arrow(std::span<const FlatFileRow> rows) {
  // With no row there is no layout to take columns from, so a default batch is returned, not an
  // error.
  if (rows.empty()) return qa::RecordBatch{};
  const std::size_t n = rows.size();
  const FlatFileRow& first = rows.front();
  const std::size_t m = first.field_count();
  try {
    BatchBuilder out(n, m);
    for (std::size_t j = 0; j < m; ++j) out.data.emplace_back(first.field_name(j), first.field_is_price(j), n);

    for (std::size_t i = 0; i < n; ++i) {
      const FlatFileRow& row = rows[i];
      out.contract(i, row.symbol, row.expiration, row.strike, row.right);
      // Must come before the field loop, which indexes the row's values up to m. If row 3 has 4
      // fields where the first row has 5, the error carries 3, 5 and 4. The partly filled builder
      // is dropped on return.
      if (row.field_count() != m) {
        return vexa::unexpected(Error::decode_truncated_row(i, m, row.field_count()));
      }
      // Rows of one blob share the first row's layout: nothing to compare.
      const bool checked = row.layout != first.layout;
      for (std::size_t j = 0; j < m; ++j) {
        DataBuilder& b = out.data[j];
        if (checked) {
          const std::string_view name = row.field_name(j);
          if (name != b.name) {
            // The error names the column by position, such as col_2, because the two names
            // disagree; they are given as expected and actual.
            return vexa::unexpected(
                Error::decode_column_type_mismatch(i, {"col_", j}, screened(b.name), screened(name)));
          }
          if (row.field_is_price(j) != b.is_price) {
            return vexa::unexpected(Error::decode_column_type_mismatch(
                i, screened(name), error::ours(b.type_name()),
                row.field_is_price(j) ? error::Message("Float64") : error::Message("Int32")));
          }
        }
        // The column's type picks which member of the value is read, so the type check above has
        // to pass first.
        if (b.is_price) {
          b.prices.put(i, row.values[j].d);
        } else {
          b.ints.put(i, row.values[j].i);
        }
      }
    }
    return std::move(out).finish();
  } catch (const qa::ArrowError& e) {
    return vexa::unexpected(arrow_error(e));
  }
}

Result<qa::RecordBatch> rows_to_arrow(const FlatFileRows& rows) {
  if (rows.empty()) return qa::RecordBatch{};
  const std::size_t n = rows.size();
  const std::size_t m = rows.field_count();
  try {
    BatchBuilder out(n, m);
    const FieldLayout& layout = rows.layout();
    for (std::size_t j = 0; j < m; ++j) out.data.emplace_back(layout.names[j], layout.price[j], n);
    // Where each field's values go, written row by row as the rows lie in memory.
    std::vector<std::byte*> to(m);
    for (std::size_t j = 0; j < m; ++j) {
      DataBuilder& b = out.data[j];
      // Taken after the last builder is added and used only before finish() moves the columns out.
      to[j] = (b.is_price ? b.prices.col : b.ints.col).values.data();
    }
    for (std::size_t k = 0; k < rows.runs(); ++k) {
      const auto& c = rows.contract(k);
      // A run is a stretch of rows sharing one contract, and its end is the next run's beginning:
      // beginnings 0, 3 and 5 mean rows 0 to 2, then 3 to 4. The last run therefore reads
      // run_begin(runs()).
      const std::size_t end = rows.run_begin(k + 1);
      for (std::size_t i = rows.run_begin(k); i < end; ++i) {
        out.contract(i, c.symbol, c.expiration, c.strike, c.right);
        const std::int32_t* row = rows.row_values(i);
        for (std::size_t j = 0; j < m; ++j) {
          if (rows.is_price(j)) {
            const double v = rows.price(row, j);
            // The offset scales with the value's own width: row 3 lands at byte 24 for a price and
            // at byte 12 for an integer.
            std::memcpy(to[j] + i * sizeof v, &v, sizeof v);
          } else {
            const std::int32_t v = rows.raw(row, j);
            std::memcpy(to[j] + i * sizeof v, &v, sizeof v);
          }
        }
      }
    }
    return std::move(out).finish();
  } catch (const qa::ArrowError& e) {
    return vexa::unexpected(arrow_error(e));
  }
}

}  // namespace quotarch::flatfiles::arrow
