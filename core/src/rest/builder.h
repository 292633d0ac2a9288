#pragma once

// The one request builder and the one CSV decoder behind the four REST endpoints. Each
// endpoint is a spec generated from the endpoint table: its path, whether it takes an
// interval, its tick record and its column list (names, reader, field, in reading order). The
// builder sends the endpoint's query pairs in their fixed order through fetch_csv and decodes
// the answer with the spec's columns.

#include <asio/awaitable.hpp>
#include <array>
#include <cstddef>
#include <cstdint>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "hadrim/tick_buffer.h"
#include "rest/client.h"
#include "rest/csv.h"

namespace quotarch::rest::endpoints {

using client::QueryPair;
using client::RestResult;

enum class Read : std::uint8_t {
  Required,  // a 32-bit integer that every row must hold
  F64,       // a float, 0 when absent or empty
  I32,       // a 32-bit integer, 0 when absent or empty
};

// One column of a decoder: looked up as `name`, then (only when that finds nothing) as
// `fallback`; read with `read` into the record's member.
template <class Tick>
struct Column {
  std::string_view name;
  std::string_view fallback;  // empty: none
  Read read;
  std::int32_t Tick::*i32 = nullptr;
  double Tick::*f64 = nullptr;
};

// The records of a CSV answer. Every required column must be in the header, with or without
// data rows: a one-line answer that is not CSV ("Not logged in", a JSON error) is refused, not
// taken for an empty result. A header with the required columns and no rows is an empty result.
// Every row must be whole (Table::check_row); a column absent from the header reads as zero.
// The first failing row or cell ends the decode.
template <class Spec>
RestResult<hadrim::Records<typename Spec::Tick>> decode_csv(std::string_view text) {
  using Tick = typename Spec::Tick;
  constexpr auto& columns = Spec::kColumns;
  auto table = csv::Table::parse(text);
  if (!table) return vexa::unexpected(std::move(table.error()));
  hadrim::Records<Tick> out;
  const std::size_t rows = table->row_count();

  std::array<std::optional<std::size_t>, columns.size()> at;
  for (std::size_t i = 0; i < columns.size(); ++i) {
    at[i] = table->column_index(columns[i].name);
    if (!at[i] && !columns[i].fallback.empty()) at[i] = table->column_index(columns[i].fallback);
  }
  for (std::size_t i = 0; i < columns.size(); ++i) {
    if (columns[i].read == Read::Required && !at[i]) {
      // The endpoint table's column name.
      return vexa::unexpected(table->missing_column(quotarch::error::ours(columns[i].name)));
    }
  }
  out.reserve(rows);
  for (std::size_t row = 0; row < rows; ++row) {
    if (auto whole = table->check_row(row); !whole) return vexa::unexpected(std::move(whole.error()));
    Tick tick{};
    for (std::size_t i = 0; i < columns.size(); ++i) {
      const Column<Tick>& c = columns[i];
      switch (c.read) {
        case Read::Required: {
          auto v = table->cell_i32_required(row, at[i], c.name);
          if (!v) return vexa::unexpected(std::move(v.error()));
          tick.*c.i32 = *v;
          break;
        }
        case Read::I32: {
          auto v = table->cell_i32_or_zero(row, at[i]);
          if (!v) return vexa::unexpected(std::move(v.error()));
          tick.*c.i32 = *v;
          break;
        }
        case Read::F64: {
          auto v = table->cell_f64_or_zero(row, at[i]);
          if (!v) return vexa::unexpected(std::move(v.error()));
          tick.*c.f64 = *v;
          break;
        }
      }
    }
    Spec::compute(tick);
    out.push_back(tick);
  }
  return out;
}

// The builder of one REST endpoint: texts travel exactly as given; the end date starts as the
// start date; absent options are not sent.
template <class Spec>
class RestBuilder {
 public:
  using Tick = typename Spec::Tick;

  RestBuilder(const RestClient& client, std::string_view symbol, std::string_view expiration,
              std::string_view start_date)
      : symbol_(symbol),
        expiration_(expiration),
        start_date_(start_date),
        end_date_(start_date),
        client_(&client) {}

  RestBuilder end_date(std::string_view v) && {
    end_date_.assign(v);
    return std::move(*this);
  }
  RestBuilder strike(std::string_view v) && {
    strike_.emplace(v);
    return std::move(*this);
  }
  RestBuilder right(std::string_view v) && {
    right_.emplace(v);
    return std::move(*this);
  }
  RestBuilder interval(std::string_view v) && requires(Spec::kHasInterval) {
    interval_.emplace(v);
    return std::move(*this);
  }

  // The query pairs in their fixed order, absent options as empty values (fetch_csv drops
  // those), ("format", "csv") last.
  std::vector<QueryPair> query() const {
    std::vector<QueryPair> q{{"symbol", symbol_},
                             {"expiration", expiration_},
                             {"start_date", start_date_},
                             {"end_date", end_date_},
                             {"strike", strike_ ? std::string_view(*strike_) : std::string_view()},
                             {"right", right_ ? std::string_view(*right_) : std::string_view()}};
    if constexpr (Spec::kHasInterval) {
      q.emplace_back("interval", interval_ ? std::string_view(*interval_) : std::string_view());
    }
    q.emplace_back("format", "csv");
    return q;
  }

  // The GET and the decode of its answer. The client must outlive the request.
  asio::awaitable<RestResult<hadrim::Records<Tick>>> execute() && { return run(std::move(*this)); }

 private:
  static asio::awaitable<RestResult<hadrim::Records<Tick>>> run(RestBuilder self) {
    try {
      const std::vector<QueryPair> pairs = self.query();
      auto body = co_await client::fetch_csv(*self.client_, Spec::kPath, pairs);
      if (!body) co_return vexa::unexpected(std::move(body.error()));
      co_return Spec::decode(*body);
    } catch (const std::bad_alloc&) {  // the request's or the decode's
      co_return vexa::unexpected(RestError::OutOfMemory{});
    }
  }

  std::string symbol_;
  std::string expiration_;
  std::string start_date_;
  std::string end_date_;
  std::optional<std::string> strike_;
  std::optional<std::string> right_;
  std::optional<std::string> interval_;  // never set without Spec::kHasInterval
  const RestClient* client_;
};

}  // namespace quotarch::rest::endpoints
