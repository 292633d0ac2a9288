#pragma once

// One historical response chunk to its DataTable, under a size cap. Runs on the decoder-pool
// threads and, without a pool, on the task that reads the stream. zstd work uses one
// decompression context and one output buffer per thread, kept for the thread's life.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "error/error.h"
#include "proto/response.h"

namespace quotarch::hadrim::decode::transport {

// The cap of decode_data_table: 4 MiB.
inline constexpr std::size_t kDefaultMaxMessageSize = 4194304;

// The chunk's uncompressed payload. Uncompressed chunks (no description, or algo 0) give their
// bytes up without a copy, leaving `compressed_data` empty; zstd chunks are left unchanged and
// their payload is a new vector of exactly the bytes zstd produced, never more than `max` (a
// frame that yields more than `max` fails with MessageTooLarge and the size it yielded, or, as
// a stream, the bytes it had yielded when it passed `max`). The announced size, then the size
// the frame states, is checked against `max` before anything is allocated for it; a frame that
// states none is decompressed as a stream into a buffer that grows up to `max`, so neither an
// announcement of 0 nor one below the truth decides whether the chunk decodes. A decompression
// context that cannot be created (memory exhausted) fails the chunk with "zstd decompressor
// creation failed (possible OOM)".
Result<std::vector<std::uint8_t>> decompress_response_with_max(proto::ResponseData& response,
                                                               std::size_t max);
// The same, the decompressed bytes written into `room` (a buffer of an earlier chunk, whose
// pages are already the process's), which becomes the result.
Result<std::vector<std::uint8_t>> decompress_response_with_max(proto::ResponseData& response,
                                                               std::size_t max,
                                                               std::vector<std::uint8_t>&& room);

// decompress_response_with_max, then the DataTable decode; a bad table is Decode/Protobuf. The
// payload is read where it lies (as decode_response does).
Result<proto::DataTable> decode_data_table_with_max(proto::ResponseData& response, std::size_t max);

// decode_data_table_with_max with the 4 MiB cap.
Result<proto::DataTable> decode_data_table(proto::ResponseData& response);

// The payload bytes as a DataTable; a bad table is Decode/Protobuf with the decoder's text.
Result<proto::DataTable> decode_table_payload(std::span<const std::uint8_t> payload);

// A request's own reading of its payloads, which takes their rows straight into its records
// instead of building a DataTable. It runs where the table would be decoded (a decoder-pool
// worker, or the reading task), one payload at a time.
class PayloadConverter {
 public:
  virtual ~PayloadConverter() = default;
  // True when the payload's rows went into the request's records; `headers` then holds the
  // payload's own header list (empty if it has none). False when nothing was taken: the payload
  // is then decoded as a table.
  virtual bool convert(std::span<const std::uint8_t> payload, std::vector<std::string>& headers) = 0;
};

// The payload through `converter` when there is one and it takes it: a DataTable holding only
// the payload's header list. Else decode_table_payload.
Result<proto::DataTable> decode_payload(std::span<const std::uint8_t> payload,
                                        PayloadConverter* converter);

// decompress_response_with_max then decode_payload, on this thread, with the same results and
// errors in the same order, but without the payload's copy: a zstd payload is read where zstd
// wrote it, in this thread's buffer, and an uncompressed one in the chunk (which keeps it).
Result<proto::DataTable> decode_response(proto::ResponseData& response, std::size_t max,
                                         PayloadConverter* converter);

// What decoding `response` makes of it, as far as the chunk tells before it is decoded: the
// larger of the size its zstd frame states and the one it announces (its own bytes when not
// compressed). Nothing when the frame states no size: the chunk may hold anything up to the cap.
std::optional<std::size_t> payload_size_bound(const proto::ResponseData& response) noexcept;

// Allocated size of this thread's zstd output buffer (0 before its first zstd chunk).
std::size_t thread_buffer_capacity() noexcept;

}  // namespace quotarch::hadrim::decode::transport
