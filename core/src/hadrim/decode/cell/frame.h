#pragma once

// The one table parser. A column plan says, for every field of a record in declaration order,
// which column fills it, how that column is found, whether the table must have it and which
// cell reader converts its cells. The frame resolves the columns once per table, then reads
// every row straight into the record list: per cell one bounds check and the reader's kind
// dispatch, all chosen at compile time from the plan.
//
// A plan is a type with `Record`, `fields` (a tuple of FieldRef, one per record field, in order)
// and `columns` (a std::array of ColumnSpec, parallel to `fields`), and optionally `finish`, a
// function run on each decoded record.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/thread_scratch.h"
#include "hadrim/decode/cell.h"
#include "hadrim/decode/cell/wire.h"
#include "hadrim/decode/error.h"
#include "hadrim/decode/headers.h"
#include "hadrim/tick_buffer.h"
#include "proto/response.h"
#include "vexa/types/tick.h"

namespace quotarch::hadrim::decode::cell::frame {

// How a column is found: through find_header (exact name, then its aliases, TRACE when
// absent), or by exact name only, silently.
enum class Lookup : std::uint8_t { Alias, Exact };

// A required column is always found through find_header, whatever its `lookup`.
struct ColumnSpec {
  std::string_view column;
  Reader reader;
  Lookup lookup = Lookup::Alias;
  bool required = false;
};

// One record field: its member and its name.
template <class Record, class T>
struct FieldRef {
  T Record::*member;
  std::string_view name;
};

// The fields of every 64-byte tick record, taken from the record definitions themselves so that
// a plan can never disagree with the record's field order.
template <class Record>
struct FieldsOf;

#define QUOTARCH_DECODE_FIELD_REF(type, name)                                                    \
  ::quotarch::hadrim::decode::cell::frame::FieldRef<Rec, ::vexa::types::tick::field_type::type>{ \
      &Rec::name, #name},
#define QUOTARCH_DECODE_FIELDS_OF(Record, FIELDS)                                \
  template <>                                                                    \
  struct FieldsOf<::vexa::types::tick::Record> {                                 \
    using Rec = ::vexa::types::tick::Record;                                     \
    static constexpr auto value = std::tuple{FIELDS(QUOTARCH_DECODE_FIELD_REF)}; \
  };
VEXA_ALIGNED_TICK_RECORDS(QUOTARCH_DECODE_FIELDS_OF)
#undef QUOTARCH_DECODE_FIELDS_OF
#undef QUOTARCH_DECODE_FIELD_REF

inline constexpr std::size_t kAbsent = std::numeric_limits<std::size_t>::max();

template <class Plan>
using Records = std::vector<typename Plan::Record>;

namespace detail {

// A new record at the end of `out`, all zero. Copied from a zero record where `out` can: a
// copy is a few vector stores, a value-initialisation of a large record a string store.
template <class Record, class Out>
[[gnu::always_inline]] inline Record& new_record(Out& out) {
  if constexpr (std::is_trivially_copyable_v<Record> &&
                requires(const Record& r) { out.emplace_back(r); }) {
    static constexpr Record kZero{};
    return out.emplace_back(kZero);
  } else {
    return out.emplace_back();
  }
}

}  // namespace detail

namespace detail {

template <class Plan>
using ColumnIndex = std::array<std::size_t, Plan::columns.size()>;
template <class Plan>
using ColumnMemos = std::array<ColumnMemo, Plan::columns.size()>;

template <class Plan, std::size_t I, class Cell>
[[gnu::always_inline]] inline bool read_field(std::span<const Cell> row, std::size_t column,
                                              typename Plan::Record& record, Failure& failure,
                                              ColumnMemo& memo) {
  constexpr ColumnSpec spec = Plan::columns[I];
  if constexpr (spec.reader == Reader::Computed) {
    return true;
  } else {
    // kAbsent lies past every row, so present columns pay a single comparison.
    if (column >= row.size()) [[unlikely]] {
      return column == kAbsent || fail_missing_cell(failure, column);
    }
    constexpr auto member = std::get<I>(Plan::fields).member;
    return read<spec.reader>(row[column], column, record.*member, failure, &memo);
  }
}

template <class Plan, class Cell, std::size_t... I>
inline bool read_row(std::span<const Cell> row, const ColumnIndex<Plan>& index,
                     typename Plan::Record& record, Failure& failure, ColumnMemos<Plan>& memos,
                     std::index_sequence<I...>) {
  return (read_field<Plan, I>(row, index[I], record, failure, memos[I]) && ...);
}

// Whether the columns the plan reads, taken in field order, are the first columns of the table,
// one per field. A row is then read cell by cell straight into its record, each cell into the
// next field that has a column.
template <class Plan>
bool in_field_order(const ColumnIndex<Plan>& index) noexcept {
  std::size_t next = 0;
  for (const std::size_t column : index) {
    if (column == kAbsent) continue;
    if (column != next) return false;
    ++next;
  }
  return true;
}

// A cell of any other shape than the two usual ones (read_next_field) at `q`, read into `out`
// with reader R: the byte past it, or nullptr. Out of line: such cells are rare, and one copy
// per reader serves every field of every record. (Its caller's `q` stays in a register.)
template <Reader R>
[[gnu::noinline]] const std::uint8_t* read_other_cell(const std::uint8_t* q,
                                                      const std::uint8_t* row_end,
                                                      std::size_t column, Out<R>& out,
                                                      Failure& failure, ColumnMemo& memo) {
  WireCell cell;
  if (!wire::detail::next_cell(q, row_end, cell) || !read<R>(cell, column, out, failure, &memo))
    return nullptr;
  return q;
}

// The next cell of a row read in field order (see in_field_order) into field I, when the field
// has a column; `q` is left past the cell. `Slack` and `limit` as for the fast cell readers.
template <class Plan, std::size_t I, bool Slack>
[[gnu::always_inline]] inline bool read_next_field(const std::uint8_t*& q,
                                                   const std::uint8_t* row_end,
                                                   const std::uint8_t* limit, std::size_t column,
                                                   typename Plan::Record& record,
                                                   Failure& failure, ColumnMemo& memo) {
  constexpr ColumnSpec spec = Plan::columns[I];
  if constexpr (spec.reader == Reader::Computed) {
    return true;
  } else {
    if (column == kAbsent) return true;
    constexpr auto member = std::get<I>(Plan::fields).member;
    // The cell's usual shape for this reader first, read straight into the field (the reader's
    // kind dispatch folds away on a cell whose kind is known), then the other, then any cell.
    // Neither usual shape is taken at the row's end, so the end is looked for only after them.
    NumberCell number;
    PriceCell price;
    if constexpr (spec.reader == Reader::Float) {
      if (wire::detail::price_cell<Slack>(q, row_end, limit, price))
        return read<spec.reader>(price, column, record.*member, failure, &memo);
      if (wire::detail::number_cell<Slack>(q, row_end, limit, number))
        return read<spec.reader>(number, column, record.*member, failure, &memo);
    } else {
      if (wire::detail::number_cell<Slack>(q, row_end, limit, number))
        return read<spec.reader>(number, column, record.*member, failure, &memo);
      if (wire::detail::price_cell<Slack>(q, row_end, limit, price))
        return read<spec.reader>(price, column, record.*member, failure, &memo);
    }
    if (q == row_end) [[unlikely]] return fail_missing_cell(failure, column);
    q = read_other_cell<spec.reader>(q, row_end, column, record.*member, failure, memo);
    return q != nullptr;
  }
}

// One row's bytes [q, row_end) read in field order into `record`; the cells past the plan's
// columns are read and dropped. The bytes up to `limit` (at or past `row_end`) may be read;
// with `Slack`, at least kCellSlack of them lie past `row_end`.
template <class Plan, bool Slack, std::size_t... I>
[[gnu::always_inline]] inline bool read_row_in_order(
    const std::uint8_t* q, const std::uint8_t* row_end, const std::uint8_t* limit,
    const ColumnIndex<Plan>& index, typename Plan::Record& record, Failure& failure,
    ColumnMemos<Plan>& memos, std::index_sequence<I...>) {
  if (!(read_next_field<Plan, I, Slack>(q, row_end, limit, index[I], record, failure, memos[I]) &&
        ...))
    return false;
  while (q < row_end) {
    WireCell rest;
    if (!wire::detail::next_cell(q, row_end, rest)) return false;
  }
  return true;
}

// Finds the plan's columns in `headers`: the required ones through `find` (find_header's
// lookup), in field order, then the other alias columns through `find`, then the exact ones.
// Returns the field index of the first required column absent (the others are then left
// unresolved), or the field count.
template <class Plan, class Header, class Find>
std::size_t resolve_columns(std::span<const Header> headers, ColumnIndex<Plan>& index,
                            Find&& find) {
  constexpr std::size_t n = Plan::columns.size();
  index.fill(kAbsent);
  for (std::size_t i = 0; i < n; ++i) {
    const ColumnSpec& spec = Plan::columns[i];
    if (!spec.required) continue;
    const auto hit = find(spec.column);
    if (!hit) return i;
    index[i] = *hit;
  }
  for (std::size_t i = 0; i < n; ++i) {
    const ColumnSpec& spec = Plan::columns[i];
    if (spec.required || spec.reader == Reader::Computed || spec.lookup != Lookup::Alias) continue;
    index[i] = find(spec.column).value_or(kAbsent);
  }
  for (std::size_t i = 0; i < n; ++i) {
    const ColumnSpec& spec = Plan::columns[i];
    if (spec.required || spec.lookup != Lookup::Exact) continue;
    index[i] = headers::find_exact(headers, spec.column).value_or(kAbsent);
  }
  return n;
}

// The plan's columns under a header list, resolved as parse_wire resolves them, with the names
// find_header did not find (in lookup order). Per thread, the last list resolved is kept: the
// chunks of an answer, and the answers of one call after another, carry the same list.
template <class Plan>
struct WireColumns {
  std::vector<std::string> headers;
  ColumnIndex<Plan> index;
  std::array<std::string_view, Plan::columns.size()> absent;
  std::size_t absent_count = 0;
  bool valid = false;  // false until a list is resolved, and after a list that lacks a column

  bool resolved_under(std::span<const std::string_view> list) const noexcept {
    return valid && std::ranges::equal(list, headers, [](std::string_view a, const std::string& b) {
             return a == b;
           });
  }
};

// The columns under `header_list`, or nullptr when a required one is absent (or memory for the
// thread's record of them ran out: the table path then answers).
template <class Plan>
const WireColumns<Plan>* wire_columns(std::span<const std::string_view> header_list) {
  WireColumns<Plan>* const kept = common::thread_scratch<WireColumns<Plan>>();
  if (kept == nullptr) return nullptr;
  WireColumns<Plan>& last = *kept;
  if (last.resolved_under(header_list)) return &last;
  last.valid = false;
  last.absent_count = 0;
  const std::size_t missing =
      resolve_columns<Plan>(header_list, last.index, [&](std::string_view name) {
        auto hit = headers::find_header_quiet(header_list, name);
        if (!hit) last.absent[last.absent_count++] = name;
        return hit;
      });
  if (missing != Plan::columns.size()) return nullptr;
  last.headers.assign(header_list.begin(), header_list.end());
  last.valid = true;
  return &last;
}

}  // namespace detail

// Decodes every row of `table` with `Plan`; the table is only read. The first missing required
// column fails the decode when the table has rows and gives an empty list when it has none; the
// first failing cell fails the whole decode.
template <class Plan>
DecodeResult<Records<Plan>> parse_table(const proto::DataTable& table) {
  constexpr std::size_t n = Plan::columns.size();
  static_assert(std::tuple_size_v<std::remove_cvref_t<decltype(Plan::fields)>> == n,
                "a plan has one column per field");
  const std::span<const std::string> header_view(table.headers);
  const std::size_t rows = table.data_table.size();

  detail::ColumnIndex<Plan> index;
  const std::size_t missing = detail::resolve_columns<Plan>(
      header_view, index, [&](std::string_view name) { return headers::find_header(header_view, name); });
  if (missing != n) {
    if (rows == 0) return Records<Plan>{};
    // The plan's own column name; the headers are the server's, screened when shown.
    return vexa::unexpected(error::MissingColumn{quotarch::error::ours(Plan::columns[missing].column), rows,
                                                 headers::join_headers(header_view)});
  }

  Records<Plan> out;
  out.reserve(rows);
  Failure failure;
  detail::ColumnMemos<Plan> memos;
  for (const proto::DataValueList& list : table.data_table) {
    auto& record = out.emplace_back();
    if (!detail::read_row<Plan>(std::span<const proto::DataValue>(list.values), index, record,
                                failure, memos, std::make_index_sequence<n>{})) {
      return vexa::unexpected(std::move(*failure));
    }
    if constexpr (requires { Plan::finish(record); }) Plan::finish(record);
  }
  return out;
}

// The rows of a payload that wire::scan_table accepted (`rows` of them), read in place with
// `Plan` under `header_list` and appended to `out` (a Records of the plan's record; nothing is resolved for a payload without
// rows: the records' reader never parses an empty table). True when
// every row was taken, with the same records parse_table gives for the decoded table; false
// otherwise, with `out` as it was and nothing logged: the payload must then go through the
// DataTable decoder and parse_table, which give the answer or the error of the table path.
// `cells` is scratch space kept from call to call.
template <class Plan, class Out>
bool parse_wire(std::span<const std::uint8_t> payload,
                std::span<const std::string_view> header_list, std::size_t rows,
                std::vector<WireCell>& cells, Out& out) {
  constexpr std::size_t n = Plan::columns.size();
  if (rows == 0) return true;
  const detail::WireColumns<Plan>* const columns = detail::wire_columns<Plan>(header_list);
  if (columns == nullptr) return false;
  const detail::ColumnIndex<Plan> index = columns->index;
  // find_header's events, sent once the rows are taken.
  const std::array<std::string_view, n> absent = columns->absent;
  const std::size_t absent_count = columns->absent_count;

  const std::size_t before = out.size();
  Failure failure;
  detail::ColumnMemos<Plan> memos;
  bool taken;
  if (detail::in_field_order<Plan>(index)) {
    const std::uint8_t* const limit = payload.data() + payload.size();
    taken = wire::for_each_row_body(payload, [&](const std::uint8_t* q, const std::uint8_t* end)
                                                     __attribute__((always_inline)) {
      auto& record = detail::new_record<typename Plan::Record>(out);
      // Every row but the last few has room enough behind it for the cell readers' loads.
      const bool read = limit - end >= wire::detail::kCellSlack
                            ? detail::read_row_in_order<Plan, true>(
                                  q, end, limit, index, record, failure, memos,
                                  std::make_index_sequence<n>{})
                            : detail::read_row_in_order<Plan, false>(
                                  q, end, limit, index, record, failure, memos,
                                  std::make_index_sequence<n>{});
      if (!read) return false;
      if constexpr (requires { Plan::finish(record); }) Plan::finish(record);
      return true;
    });
  } else {
    taken = wire::for_each_row(payload, cells, [&](std::span<const WireCell> row) {
      auto& record = detail::new_record<typename Plan::Record>(out);
      if (!detail::read_row<Plan>(row, index, record, failure, memos,
                                  std::make_index_sequence<n>{}))
        return false;
      if constexpr (requires { Plan::finish(record); }) Plan::finish(record);
      return true;
    });
  }
  if (!taken) {
    truncate_records(out, before);
    return false;
  }
  for (std::size_t i = 0; i < absent_count; ++i) headers::trace_missing_header(absent[i]);
  return true;
}

// Column plans of the tick records, derived from the record's fields by rule: every field reads
// the column of its own name through find_header, with the reader its family gives its type;
// the contract columns "expiration", "strike" and "right" are found by exact name.
enum class Family : std::uint8_t {
  Tick,  // i32 row_number / opt_number, i64 opt_i64, f64 opt_float, date row_date
  Eod,   // i32 eod_num, i64 eod_i64, f64 eod_price, date eod_date
};

// A field that departs from its family's rule.
struct Departure {
  std::string_view field;
  ColumnSpec spec;
};

template <class Record>
struct TickRules {
  Family family = Family::Tick;
  // Field names, resolved in record order. Plain pointers: GCC 12 cannot constant-evaluate a
  // partly initialised array of string_view here.
  std::array<const char*, 3> required{};
  Departure departure{};
  void (*finish)(Record&) = nullptr;
};

template <class T>
constexpr ColumnSpec family_column(Family family, std::string_view field) {
  if (field == "expiration") return {field, Reader::Expiration, Lookup::Exact};
  if (field == "strike") return {field, Reader::Float, Lookup::Exact};
  if (field == "right") return {field, Reader::Right, Lookup::Exact};
  const bool eod = family == Family::Eod;
  if (field == "date") return {field, eod ? Reader::EodDate : Reader::Date};
  if constexpr (std::is_same_v<T, std::int64_t>) {
    return {field, eod ? Reader::EodI64 : Reader::I64};
  } else if constexpr (std::is_same_v<T, double>) {
    return {field, Reader::Float};
  } else {
    return {field, eod ? Reader::EodNum : Reader::Number};
  }
}

template <class Record, class T>
constexpr ColumnSpec tick_column(const FieldRef<Record, T>& field, const TickRules<Record>& rules) {
  ColumnSpec spec = family_column<T>(rules.family, field.name);
  if (field.name == rules.departure.field) spec = rules.departure.spec;
  for (const char* name : rules.required) {
    if (name != nullptr && field.name == name) spec.required = true;
  }
  return spec;
}

// `Rules::value` is the record's TickRules.
template <class R, class Rules>
struct TickPlan {
  using Record = R;
  static constexpr auto& fields = FieldsOf<R>::value;
  static constexpr auto columns = std::apply(
      [](const auto&... field) {
        return std::array<ColumnSpec, sizeof...(field)>{tick_column(field, Rules::value)...};
      },
      fields);
  // A plain `if`: the pointer is a constant, so the optimiser drops the test, while GCC 12 under
  // -fsanitize=null takes no comparison of a function's address as a constant expression.
  static void finish(R& record) {
    if (Rules::value.finish != nullptr) Rules::value.finish(record);
  }
};

}  // namespace quotarch::hadrim::decode::cell::frame
