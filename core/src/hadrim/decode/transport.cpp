#include "hadrim/decode/transport.h"

#include <zstd.h>

#include <limits>
#include <memory>
#include <span>
#include <utility>

namespace quotarch::hadrim::decode::transport {

namespace {

constexpr std::int32_t kAlgoNone = 0;
constexpr std::int32_t kAlgoZstd = 1;
constexpr std::size_t kInitialBufferCapacity = 1048576;

// This thread's decompression context and output buffer. Created on the first zstd chunk of the
// thread, freed at its exit. The buffer only grows; it is never read past what zstd wrote, so it
// is not zero-filled.
struct ZstdState {
  explicit ZstdState(ZSTD_DCtx* ctx) : dctx(ctx) { reserve(kInitialBufferCapacity); }
  ~ZstdState() { ZSTD_freeDCtx(dctx); }
  ZstdState(const ZstdState&) = delete;
  ZstdState& operator=(const ZstdState&) = delete;

  void reserve(std::size_t size) {
    if (size <= capacity) return;
    buffer = std::make_unique_for_overwrite<std::uint8_t[]>(size);
    capacity = size;
  }

  ZSTD_DCtx* dctx;
  std::unique_ptr<std::uint8_t[]> buffer;
  std::size_t capacity = 0;
};

thread_local std::unique_ptr<ZstdState> zstd_state;

// The frame decompressed into this thread's buffer: a view of what zstd wrote, valid until the
// thread's next zstd chunk.
Result<std::span<const std::uint8_t>> zstd_into_thread_buffer(std::span<const std::uint8_t> src,
                                                               std::size_t size, std::size_t max) {
  if (!zstd_state) {
    // Only exhausted memory makes this fail; the chunk fails, the thread carries on.
    ZSTD_DCtx* ctx = ZSTD_createDCtx();
    if (ctx == nullptr) {
      return vexa::unexpected(
          Error::decompress_zstd("zstd decompressor creation failed (possible OOM)"));
    }
    zstd_state = std::make_unique<ZstdState>(ctx);
  }
  ZstdState& st = *zstd_state;
  st.reserve(size);
  // A frame may yield more than it announced: the whole allocation is offered, and what comes
  // out is held to the cap like an announced size, so no payload ever exceeds it.
  const std::size_t n =
      ZSTD_decompressDCtx(st.dctx, st.buffer.get(), st.capacity, src.data(), src.size());
  if (ZSTD_isError(n)) return vexa::unexpected(Error::decompress_zstd(ZSTD_getErrorName(n)));
  if (n > max) return vexa::unexpected(Error::decompress_message_too_large(n, max));
  return std::span<const std::uint8_t>(st.buffer.get(), n);
}

std::int32_t algo_of(const proto::ResponseData& response) noexcept {
  return response.compression_description ? response.compression_description->algo : kAlgoNone;
}

// The chunk's payload where it lies: an uncompressed chunk's own bytes, or a zstd chunk's in this
// thread's buffer. The checks of decompress_response_with_max, in its order.
Result<std::span<const std::uint8_t>> payload_in_place(const proto::ResponseData& response,
                                                       std::size_t max) {
  const std::int32_t algo = algo_of(response);
  if (algo == kAlgoNone) {
    const std::size_t n = response.compressed_data.size();
    if (n > max) return vexa::unexpected(Error::decompress_message_too_large(n, max));
    return std::span<const std::uint8_t>(response.compressed_data);
  }
  if (algo != kAlgoZstd) return vexa::unexpected(Error::decompress_unknown_algorithm(algo));
  // A negative announcement counts as larger than any cap.
  const std::size_t size = response.original_size >= 0
                               ? static_cast<std::size_t>(response.original_size)
                               : std::numeric_limits<std::size_t>::max();
  if (size > max) return vexa::unexpected(Error::decompress_message_too_large(size, max));
  return zstd_into_thread_buffer(response.compressed_data, size, max);
}

}  // namespace

Result<std::vector<std::uint8_t>> decompress_response_with_max(proto::ResponseData& response,
                                                               std::size_t max) {
  return decompress_response_with_max(response, max, {});
}

Result<std::vector<std::uint8_t>> decompress_response_with_max(proto::ResponseData& response,
                                                               std::size_t max,
                                                               std::vector<std::uint8_t>&& room) {
  auto payload = payload_in_place(response, max);
  if (!payload) return vexa::unexpected(std::move(payload.error()));
  if (algo_of(response) == kAlgoNone) return std::exchange(response.compressed_data, {});
  std::vector<std::uint8_t> out = std::move(room);
  out.assign(payload->begin(), payload->end());
  return out;
}

Result<proto::DataTable> decode_table_payload(std::span<const std::uint8_t> payload) {
  auto table = proto::decode_data_table(payload);
  if (!table) return vexa::unexpected(Error::decode_protobuf(table.error().to_string()));
  return std::move(*table);
}

Result<proto::DataTable> decode_payload(std::span<const std::uint8_t> payload,
                                        PayloadConverter* converter) {
  if (converter != nullptr) {
    proto::DataTable headers_only;
    if (converter->convert(payload, headers_only.headers)) return headers_only;
  }
  return decode_table_payload(payload);
}

Result<proto::DataTable> decode_response(proto::ResponseData& response, std::size_t max,
                                         PayloadConverter* converter) {
  auto payload = payload_in_place(response, max);
  if (!payload) return vexa::unexpected(std::move(payload.error()));
  return decode_payload(*payload, converter);
}

Result<proto::DataTable> decode_data_table_with_max(proto::ResponseData& response,
                                                    std::size_t max) {
  return decode_response(response, max, nullptr);
}

Result<proto::DataTable> decode_data_table(proto::ResponseData& response) {
  return decode_data_table_with_max(response, kDefaultMaxMessageSize);
}

std::size_t thread_buffer_capacity() noexcept {
  return zstd_state ? zstd_state->capacity : 0;
}

}  // namespace quotarch::hadrim::decode::transport
