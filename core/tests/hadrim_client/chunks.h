#pragma once

// Response chunks for the collection tests: DataTables with headers and numbered rows, as
// plain or zstd chunks, and a scripted response stream.

#include <asio/awaitable.hpp>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "error/error.h"
#include "grpc/decoder_pool.h"
#include "grpc/decoder_support.h"
#include "hadrim/decode/error.h"
#include "proto/response.h"
#include "proto/wire_builder.h"

namespace quotarch::hadrim::testing {

// A DataTable with `headers` and one single-cell row per value of `rows` (a Number cell).
inline std::vector<std::uint8_t> table(const std::vector<std::string>& headers,
                                       const std::vector<std::int64_t>& rows) {
  proto::testing::Wire w;
  for (const auto& h : headers) w.bytes(1, h);
  for (std::int64_t v : rows) {
    proto::testing::Wire cell, row;
    cell.uint(2, static_cast<std::uint64_t>(v));
    row.msg(1, cell);
    w.msg(2, row);
  }
  return w.vec();
}

// The Number cells of a table's rows, in order.
inline std::vector<std::int64_t> numbers(const proto::DataTable& t) {
  std::vector<std::int64_t> out;
  for (const auto& row : t.data_table) {
    out.push_back(std::get<std::int64_t>(*row.values.at(0).data_type));
  }
  return out;
}

inline proto::ResponseData zstd_table(const std::vector<std::string>& headers,
                                      const std::vector<std::int64_t>& rows) {
  return grpc::testing_support::zstd_chunk(table(headers, rows));
}

// Yields its items in order, then the end.
class ScriptedStream {
 public:
  using Item = vexa::Expected<proto::ResponseData, Error>;

  explicit ScriptedStream(std::vector<Item> items,
                          std::shared_ptr<const grpc::decoder_pool::DecoderHandle> decoder = {})
      : items_(std::make_move_iterator(items.begin()), std::make_move_iterator(items.end())),
        decoder_(std::move(decoder)) {}

  asio::awaitable<std::optional<Item>> next() {
    if (items_.empty()) co_return std::nullopt;
    Item item = std::move(items_.front());
    items_.pop_front();
    co_return item;
  }
  const std::shared_ptr<const grpc::decoder_pool::DecoderHandle>& decoder() const noexcept {
    return decoder_;
  }

 private:
  std::deque<Item> items_;
  std::shared_ptr<const grpc::decoder_pool::DecoderHandle> decoder_;
};

// A one-field record for the chunk-rule tests, and its parser: column "a" is required when the
// table has rows; a negative cell fails (as a wrong cell kind would); every row gives a record.
struct Value {
  std::int64_t v;
};

inline vexa::Expected<std::vector<Value>, decode::error::DecodeError> parse_values(
    const proto::DataTable& t) {
  std::size_t col = t.headers.size();
  for (std::size_t i = 0; i < t.headers.size(); ++i) {
    if (t.headers[i] == "a") col = i;
  }
  if (col == t.headers.size()) {
    if (t.data_table.empty()) return std::vector<Value>{};
    std::string all;
    for (const auto& h : t.headers) all += (all.empty() ? "" : ",") + h;
    return vexa::unexpected(
        decode::error::DecodeError(decode::error::MissingColumn{"a", t.data_table.size(), all}));
  }
  std::vector<Value> out;
  for (const auto& row : t.data_table) {
    const auto v = std::get<std::int64_t>(*row.values.at(0).data_type);
    if (v < 0) {
      return vexa::unexpected(
          decode::error::DecodeError(decode::error::TypeMismatch{col, "Number", "Text"}));
    }
    out.push_back({v});
  }
  return out;
}

// One chunk of a scripted answer: its headers and rows, or the stream's failure in its place.
struct Chunk {
  std::vector<std::string> headers;
  std::vector<std::int64_t> rows;
  std::optional<Error> error_instead;
};

inline std::vector<ScriptedStream::Item> items(const std::vector<Chunk>& chunks) {
  std::vector<ScriptedStream::Item> out;
  for (const auto& c : chunks) {
    if (c.error_instead) {
      out.emplace_back(vexa::unexpected(*c.error_instead));
    } else {
      out.emplace_back(zstd_table(c.headers, c.rows));
    }
  }
  return out;
}

}  // namespace quotarch::hadrim::testing
