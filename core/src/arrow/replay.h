#pragma once

// Offline decoding of a recorded historical answer: the serialized ResponseData chunks of one
// call, in arrival order, back to the records the call returned.
//
// The chunks form one table: its headers are those of the first chunk that has any (chunks
// before it contribute their rows only; later header lists are dropped without a comparison)
// and its rows are all rows of all chunks in order. The rows are parsed chunk by chunk under
// those headers as soon as they are known, so no more than one chunk's table (and the rows
// that came before any header list) is held at a time; the parsers read row by row, so the
// records and the first parser error are those of the joined table.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "hadrim/decode/error.h"
#include "hadrim/tick_buffer.h"
#include "proto/response.h"
#include "vexa/error/expected.h"

namespace quotarch::replay {

using Chunk = std::span<const std::uint8_t>;

// Why a chunk could not be read, with its position counted from 0.
struct ChunkError {
  enum class Kind {
    NotResponseData,  // the bytes are no ResponseData message
    DecodeFailed,     // decompression or the table decode failed
  } kind;
  std::size_t index;
  std::string text;  // the decoder's display text
  // "decode_response_bytes: chunk {} is not a valid proto::ResponseData: {}" or
  // "decode_response_bytes: chunk {} decode failed: {}".
  std::string to_string() const;
};

// Chunk `index` decompressed (4 MiB cap) and decoded into its table.
vexa::Expected<proto::DataTable, ChunkError> decode_chunk(Chunk bytes, std::size_t index);

// A failed replay: a chunk that could not be read, or the parser's error on the joined table.
using Failure = std::variant<ChunkError, hadrim::decode::error::DecodeError>;

// The records of the joined table, parsed with `parse` (a table parser returning
// Expected<std::vector<Tick>, DecodeError>). A chunk error wins over a parser error: every
// chunk is read before a parser error is reported, as for the joined table.
template <class Tick, class Parse>
vexa::Expected<hadrim::Records<Tick>, Failure> decode_records(std::span<const Chunk> chunks,
                                                              Parse parse) {
  hadrim::Records<Tick> out;
  std::vector<std::string> headers;
  std::vector<proto::DataTable> waiting;  // rows that came before any header list
  std::optional<hadrim::decode::error::DecodeError> failed;
  std::uint64_t rows = 0;
  const auto convert = [&](proto::DataTable& table) {
    if (failed || table.data_table.empty()) return;
    table.headers.swap(headers);
    auto records = parse(table);
    table.headers.swap(headers);
    if (!records) {
      failed.emplace(std::move(records.error()));
      out = hadrim::Records<Tick>();
      return;
    }
    hadrim::append_records<Tick>(out, std::move(*records));
  };
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    auto table = decode_chunk(chunks[i], i);
    if (!table) return vexa::unexpected(Failure(std::move(table.error())));
    rows += table->data_table.size();
    if (headers.empty() && !table->headers.empty()) {
      headers = std::move(table->headers);
      for (auto& w : waiting) convert(w);
      waiting.clear();
    }
    if (headers.empty()) {
      if (!table->data_table.empty()) waiting.push_back(std::move(*table));
      continue;
    }
    convert(*table);
  }
  for (auto& w : waiting) convert(w);
  if (failed) {
    // The joined table's row count, not the one of the chunk that failed.
    if (const auto* missing = failed->get_if<hadrim::decode::error::MissingColumn>()) {
      auto whole = *missing;
      whole.rows = rows;
      failed.emplace(std::move(whole));
    }
    return vexa::unexpected(Failure(std::move(*failed)));
  }
  if constexpr (!std::is_same_v<hadrim::Records<Tick>, std::vector<Tick>>) out.shrink_to_fit();
  return out;
}

}  // namespace quotarch::replay
