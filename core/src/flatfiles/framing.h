#pragma once

// Frames of the flat-file connection: a 14-byte big-endian header (u32 payload length, u16
// code, i64 request id) and the payload. Reads refuse payloads over 64 MiB; writes refuse
// payloads over the 32-bit length field. Both run on any asio stream (the TLS stream here).

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <system_error>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/read.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "auth/known_secrets.h"
#include "error/error.h"

namespace quotarch::flatfiles::framing {

inline constexpr std::size_t kHeaderLen = 14;
inline constexpr std::uint32_t kMaxReadPayload = 67'108'864;

// Message codes of the exchange.
namespace code {
inline constexpr std::uint16_t kCredentials = 0;
inline constexpr std::uint16_t kSessionToken = 1;
inline constexpr std::uint16_t kMetadata = 3;
inline constexpr std::uint16_t kSessionToken2 = 4;
inline constexpr std::uint16_t kVersion = 5;
inline constexpr std::uint16_t kIgnored = 100;
inline constexpr std::uint16_t kRequestRejected = 101;
inline constexpr std::uint16_t kDisconnected = 102;
inline constexpr std::uint16_t kFlatFile = 217;
inline constexpr std::uint16_t kFlatFileEnd = 218;
}  // namespace code

inline constexpr std::int64_t kLoginId = -1;

struct Frame {
  std::uint16_t code = 0;
  std::int64_t id = 0;
  std::vector<std::uint8_t> payload;
  // The payload's length as sent: more than payload.size() for a text frame kept in part.
  std::uint32_t length = 0;
};

std::array<std::uint8_t, kHeaderLen> encode_header(std::uint32_t length, std::uint16_t code,
                                                   std::int64_t id) noexcept;
struct Header {
  std::uint32_t length;
  std::uint16_t code;
  std::int64_t id;
};
Header decode_header(std::span<const std::uint8_t, kHeaderLen> bytes) noexcept;

// A text frame (codes 3 and 101) is only ever quoted by an error or a log line, screened, so
// reading keeps no more of its payload than the screen reads; the rest is read and dropped.
constexpr bool is_text_code(std::uint16_t c) noexcept {
  return c == code::kMetadata || c == code::kRequestRejected;
}
inline constexpr std::size_t kKeptTextBytes = auth::known_secrets::Screen::kReadBytes;
// The disconnect reason of a code 102 payload: its first two bytes, big-endian; 0 when shorter.
std::uint16_t disconnect_reason(std::span<const std::uint8_t> payload) noexcept;

// A read failure as the core error: a stream that ended early (a clean end, "early eof", or a
// TLS stream cut without close notification) is an unexpected end of file.
Error read_error(const std::error_code& ec);
// A write that the stream took with zero bytes.
Error write_zero_error();
Error oversize_read_error(std::uint32_t length);
Error oversize_write_error(std::size_t length);

template <class Stream>
asio::awaitable<Result<Frame>> read_frame(Stream& stream) {
  std::array<std::uint8_t, kHeaderLen> head{};
  std::error_code ec;
  co_await asio::async_read(stream, asio::buffer(head), asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return vexa::unexpected(read_error(ec));
  const Header h = decode_header(head);
  if (h.length > kMaxReadPayload) co_return vexa::unexpected(oversize_read_error(h.length));
  Frame f{h.code, h.id, {}, h.length};
  if (h.length > 0) {
    const std::size_t keep =
        is_text_code(h.code) ? std::min<std::size_t>(h.length, kKeptTextBytes) : h.length;
    f.payload.resize(keep);
    co_await asio::async_read(stream, asio::buffer(f.payload),
                              asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return vexa::unexpected(read_error(ec));
    if (keep < h.length) {
      std::vector<std::uint8_t> sink(std::min<std::size_t>(h.length - keep, 65536));
      for (std::size_t left = h.length - keep; left > 0;) {
        const std::size_t n = std::min(left, sink.size());
        co_await asio::async_read(stream, asio::buffer(sink.data(), n),
                                  asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return vexa::unexpected(read_error(ec));
        left -= n;
      }
    }
  }
  co_return f;
}

// Writes the header and then the payload, without joining them; asio's write leaves nothing
// buffered, so the frame has left when this returns.
template <class Stream>
asio::awaitable<Result<void>> write_frame(Stream& stream, std::uint16_t code, std::int64_t id,
                                          std::span<const std::uint8_t> payload) {
  if (payload.size() > 0xFFFF'FFFFull) co_return vexa::unexpected(oversize_write_error(payload.size()));
  const auto head = encode_header(static_cast<std::uint32_t>(payload.size()), code, id);
  std::error_code ec;
  std::size_t n = co_await asio::async_write(stream, asio::buffer(head),
                                             asio::redirect_error(asio::use_awaitable, ec));
  if (!ec && n != head.size()) co_return vexa::unexpected(write_zero_error());
  if (!ec && !payload.empty()) {
    n = co_await asio::async_write(stream, asio::buffer(payload.data(), payload.size()),
                                   asio::redirect_error(asio::use_awaitable, ec));
    if (!ec && n != payload.size()) co_return vexa::unexpected(write_zero_error());
  }
  if (ec) co_return vexa::unexpected(Error::io(ec));
  co_return Result<void>{};
}

}  // namespace quotarch::flatfiles::framing
