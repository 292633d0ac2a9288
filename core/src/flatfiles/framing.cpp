/*
 * Converts frame headers to and from their 14 big-endian bytes and builds the errors that the
 * stream templates return. The conversions shift bytes explicitly, so the result does not depend
 * on the machine's byte order.
 */
#include "flatfiles/framing.h"

#include <asio/error.hpp>
#include <asio/ssl/error.hpp>

#include "error/text.h"
#include "flatfiles/io_kind.h"
#include "strevo/framing/io.h"

namespace quotarch::flatfiles::framing {

std::array<std::uint8_t, kHeaderLen> encode_header(std::uint32_t length, std::uint16_t code,
                                                   std::int64_t id) noexcept {
  std::array<std::uint8_t, kHeaderLen> h{};
  // Highest byte first: a length of 258 becomes 0, 0, 1, 2.
  for (int i = 0; i < 4; ++i) h[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(length >> (24 - 8 * i));
  h[4] = static_cast<std::uint8_t>(code >> 8);
  h[5] = static_cast<std::uint8_t>(code);
  // Shifted as unsigned; the login id -1 goes out as eight 0xFF bytes, and decode_header turns
  // them back into -1.
  const auto uid = static_cast<std::uint64_t>(id);
  for (int i = 0; i < 8; ++i) h[static_cast<std::size_t>(6 + i)] = static_cast<std::uint8_t>(uid >> (56 - 8 * i));
  return h;
}

Header decode_header(std::span<const std::uint8_t, kHeaderLen> b) noexcept {
  Header h{};
  h.length = (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) | b[3];
  h.code = static_cast<std::uint16_t>((b[4] << 8) | b[5]);
  std::uint64_t id = 0;
  for (int i = 0; i < 8; ++i) id = (id << 8) | b[static_cast<std::size_t>(6 + i)];
  h.id = static_cast<std::int64_t>(id);
  return h;
}

std::uint16_t disconnect_reason(std::span<const std::uint8_t> payload) noexcept {
  if (payload.size() < 2) return 0;
  return static_cast<std::uint16_t>((payload[0] << 8) | payload[1]);
}

Error read_error(const std::error_code& ec) {
  // Both kinds of early end become the same unexpected end of file, which lets the download
  // recognise a truncated stream without knowing how it was cut.
  if (ec == asio::error::eof) return Error::io(strevo::framing::unexpected_eof(), "early eof");
  if (ec == asio::ssl::error::stream_truncated) {
    return Error::io(strevo::framing::unexpected_eof(), error::ours(ec.message()));
  }
  return Error::io(ec);
}

Error write_zero_error() {
  return io_error(IoKind::WriteZero, "failed to write whole buffer");
}

Error oversize_read_error(std::uint32_t length) {
  return Error::transport(error::TransportErrorKind::Codec, {"flatfiles: server frame size ", length, " exceeds ", kMaxReadPayload});
}

Error oversize_write_error(std::size_t length) {
  return Error::config_internal({"flatfiles: payload ", length, " bytes exceeds u32"});
}

}  // namespace quotarch::flatfiles::framing
