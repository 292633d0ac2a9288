#include "hadrim/decode/transport.h"

#include <zstd.h>
#include <zstd_errors.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>
#include <span>
#include <utility>

#include "common/thread_scratch.h"

namespace quotarch::hadrim::decode::transport {

namespace {

constexpr std::int32_t kAlgoNone = 0;
constexpr std::int32_t kAlgoZstd = 1;
constexpr std::size_t kInitialBufferCapacity = 1048576;
// The smallest window a streamed frame may ask for (8 MiB, what compression level 19 uses), and
// the size of a decompression context the thread keeps after a stream.
constexpr int kStreamWindowLog = 23;
constexpr int kStreamWindowLogLimit = 27;  // zstd's own default bound
constexpr std::size_t kKeptContextBytes = 1u << 20;

// This thread's decompression context and output buffer. Created on the first zstd chunk of the
// thread, freed at its exit. The buffer only grows; it is never read past what zstd wrote, so it
// is not zero-filled.
struct ZstdState {
  explicit ZstdState(ZSTD_DCtx* ctx) : dctx(ctx) { reserve(kInitialBufferCapacity); }
  ~ZstdState() { ZSTD_freeDCtx(dctx); }
  ZstdState(const ZstdState&) = delete;
  ZstdState& operator=(const ZstdState&) = delete;

  // At least `size` bytes; the first `keep` bytes written stay.
  void reserve(std::size_t size, std::size_t keep = 0) {
    if (size <= capacity) return;
    auto grown = std::make_unique_for_overwrite<std::uint8_t[]>(size);
    if (keep > 0) std::memcpy(grown.get(), buffer.get(), keep);
    buffer = std::move(grown);
    capacity = size;
  }

  ZSTD_DCtx* dctx;
  std::unique_ptr<std::uint8_t[]> buffer;
  std::size_t capacity = 0;
};

// Each decode thread's, freed with it (thread_scratch: a thread_local of ours has no destructor).
using HeldZstdState = std::unique_ptr<ZstdState>;

Error zstd_error(std::size_t code) {
  return Error::decompress_zstd(quotarch::error::ours(ZSTD_getErrorName(code)));
}

// The frames decompressed as a stream into the thread's buffer, grown as they yield, and not
// past the cap: for a payload whose size no header gives.
Result<std::size_t> zstd_stream_into(ZstdState& st, std::span<const std::uint8_t> src,
                                     std::size_t max) {
  ZSTD_DCtx_reset(st.dctx, ZSTD_reset_session_only);
  // A stream keeps a window of the size its frame asks for: no larger than a payload under the
  // cap can use, with room for what the usual compression levels ask.
  int window_log = kStreamWindowLog;
  while (window_log < kStreamWindowLogLimit && (std::size_t{1} << window_log) < max) ++window_log;
  ZSTD_DCtx_setParameter(st.dctx, ZSTD_d_windowLogMax, window_log);
  const struct Shrink {
    ZstdState& st;
    // A window grown for the stream does not stay with the thread.
    ~Shrink() {
      if (ZSTD_sizeof_DCtx(st.dctx) <= kKeptContextBytes) return;
      if (ZSTD_DCtx* fresh = ZSTD_createDCtx()) {
        ZSTD_freeDCtx(st.dctx);
        st.dctx = fresh;
      }
    }
  } shrink{st};
  ZSTD_inBuffer in{src.data(), src.size(), 0};
  // One byte past the cap is room enough to tell a payload that exceeds it, and the same byte
  // tells it whatever the thread's buffer holds.
  const std::size_t limit = max == std::numeric_limits<std::size_t>::max() ? max : max + 1;
  std::size_t made = 0;
  for (;;) {
    if (made == st.capacity) {
      st.reserve(std::min(std::max(st.capacity * 2, kInitialBufferCapacity), limit), made);
    }
    ZSTD_outBuffer out{st.buffer.get(), std::min(st.capacity, limit), made};
    const std::size_t left = ZSTD_decompressStream(st.dctx, &out, &in);
    made = out.pos;
    if (ZSTD_isError(left)) return vexa::unexpected(zstd_error(left));
    if (made > max) return vexa::unexpected(Error::decompress_message_too_large(made, max));
    if (in.pos == in.size) {
      if (left == 0) return made;  // the last frame is whole
      // Input is over and the frame is not: cut short, unless zstd holds output back for room.
      if (out.pos < out.size) {
        return vexa::unexpected(
            Error::decompress_zstd(quotarch::error::ours(ZSTD_getErrorString(ZSTD_error_srcSize_wrong))));
      }
    }
  }
}

// The frame decompressed into this thread's buffer: a view of what zstd wrote, valid until the
// thread's next zstd chunk. The size the frame's header gives, when it gives one, is what the
// buffer is made ready for, checked against the cap first; without one the frame is
// decompressed as a stream. The announced size never decides: a chunk may state it low or not
// at all.
Result<std::span<const std::uint8_t>> zstd_into_thread_buffer(std::span<const std::uint8_t> src,
                                                               std::size_t max) {
  HeldZstdState* const held = common::thread_scratch<HeldZstdState>();
  if (held == nullptr) return vexa::unexpected(Error::out_of_memory());
  HeldZstdState& zstd_state = *held;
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
  const unsigned long long stated = ZSTD_getFrameContentSize(src.data(), src.size());
  std::size_t n = 0;
  if (stated == ZSTD_CONTENTSIZE_UNKNOWN) {
    auto made = zstd_stream_into(st, src, max);
    if (!made) return vexa::unexpected(std::move(made.error()));
    n = *made;
  } else {
    if (stated != ZSTD_CONTENTSIZE_ERROR) {
      if (stated > max) {
        return vexa::unexpected(
            Error::decompress_message_too_large(static_cast<std::size_t>(stated), max));
      }
      st.reserve(static_cast<std::size_t>(stated));
    }
    // The whole allocation is offered: frames after the first may add to what it states, and
    // what comes out is held to the cap like a stated size, so no payload ever exceeds it.
    n = ZSTD_decompressDCtx(st.dctx, st.buffer.get(), st.capacity, src.data(), src.size());
    if (ZSTD_isError(n) && ZSTD_getErrorCode(n) == ZSTD_error_dstSize_tooSmall) {
      // Later frames yield more than the allocation: the rest of the way as a stream.
      auto made = zstd_stream_into(st, src, max);
      if (!made) return vexa::unexpected(std::move(made.error()));
      n = *made;
    }
    if (ZSTD_isError(n)) return vexa::unexpected(zstd_error(n));
  }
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
  return zstd_into_thread_buffer(response.compressed_data, max);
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
  if (!table) return vexa::unexpected(Error::decode_protobuf(quotarch::error::ours(table.error().to_string())));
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

std::optional<std::size_t> payload_size_bound(const proto::ResponseData& response) noexcept {
  const std::int32_t algo = algo_of(response);
  const std::size_t held = response.compressed_data.size();
  if (algo != kAlgoZstd) return held;  // none, or refused before anything is decompressed
  const unsigned long long stated =
      ZSTD_getFrameContentSize(response.compressed_data.data(), held);
  if (stated == ZSTD_CONTENTSIZE_UNKNOWN) return std::nullopt;
  if (stated == ZSTD_CONTENTSIZE_ERROR) return held;  // refused by zstd at once
  const std::size_t announced =
      response.original_size > 0 ? static_cast<std::size_t>(response.original_size) : 0;
  return std::max({static_cast<std::size_t>(stated), announced, held});
}

std::size_t thread_buffer_capacity() noexcept {
  const HeldZstdState* const held = common::thread_scratch<HeldZstdState>();
  return held != nullptr && *held ? (*held)->capacity : 0;
}

}  // namespace quotarch::hadrim::decode::transport
