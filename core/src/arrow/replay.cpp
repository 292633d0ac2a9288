/*
 * Reads one recorded chunk in two steps, first the message and then its table, and tags a failure
 * with the step that failed and the chunk's index.
 */
#include "arrow/replay.h"

#include "hadrim/decode/transport.h"

namespace quotarch::replay {

std::string ChunkError::to_string() const {
  const std::string at = "decode_response_bytes: chunk " + std::to_string(index);
  if (kind == Kind::NotResponseData) return at + " is not a valid proto::ResponseData: " + text;
  return at + " decode failed: " + text;
}

vexa::Expected<proto::DataTable, ChunkError> decode_chunk(Chunk bytes, std::size_t index) {
  auto message = proto::decode_response_data(bytes);
  if (!message) {
    return vexa::unexpected(
        ChunkError{ChunkError::Kind::NotResponseData, index, message.error().to_string()});
  }
  auto table = hadrim::decode::transport::decode_data_table(*message);
  if (!table) {
    return vexa::unexpected(
        ChunkError{ChunkError::Kind::DecodeFailed, index, table.error().to_string()});
  }
  // Dereferencing the named result gives an lvalue, so without the move the table's rows would be
  // copied.
  return std::move(*table);
}

}  // namespace quotarch::replay
