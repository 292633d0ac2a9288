#pragma once

// The response side of one server-streaming call: DATA chunks in, decoded `ResponseData`
// messages out, then the gRPC status from the trailers.
//
//   auto reader = co_await channel.server_streaming(path, request);   // Expected<ServerStreaming>
//   while (auto item = co_await reader->next()) {                      // nullopt: the end
//     if (!*item) { ... item->error() is the call's one error ... }
//     else        { ... **item is one ResponseData chunk ... }
//   }
//
// Frames already buffered are delivered before more data is read; each chunk's flow-control
// credit goes back to the connection the moment it is taken. After an error the reader ends: a
// consumer sees at most one error. Only the outer message is decoded here; decompression and the
// table inside belong to the decoder pool, whose handle the reader carries for its consumer.

#include <asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include "config/duration.h"
#include "grpc/channel_error.h"
#include "grpc/codec.h"
#include "grpc/connection.h"
#include "grpc/decoder_pool.h"
#include "grpc/pool.h"
#include "grpc/reconnect.h"
#include "proto/response.h"
#include "vexa/error/expected.h"

namespace quotarch::grpc::stream {

enum class ReadState : std::uint8_t {
  Data,      // reading DATA chunks
  Trailers,  // DATA finished, reading the trailers
  Done,      // the stream has ended
};

class ServerStreaming {
 public:
  using Item = vexa::Expected<proto::ResponseData, channel::ChannelError>;

  // A reader over `body` in state Data, with no deadline, token, decoder or reconnect handle.
  static ServerStreaming with_codec(connection::ResponseBody body, std::size_t max_message_size);
  // As with_codec, with a deadline `timeout` from now; the reader's deadline error reports
  // `timeout` in whole milliseconds.
  static ServerStreaming with_deadline_and_codec(connection::ResponseBody body,
                                                 const config::Duration& timeout,
                                                 std::size_t max_message_size);
  // A reader without a body that ends at its first read (a trailers-only OK response).
  static ServerStreaming ended();

  ServerStreaming(ServerStreaming&&) noexcept = default;
  ServerStreaming& operator=(ServerStreaming&&) noexcept = default;
  ServerStreaming(const ServerStreaming&) = delete;
  ServerStreaming& operator=(const ServerStreaming&) = delete;
  // Releases, in order: the body (a stream not yet ended is reset), the buffered bytes, the
  // deadline, the in-flight token (the channel's count falls by one), the decoder handle, the
  // reconnect handle.
  ~ServerStreaming();

  // The reader, holding `decoder` from now on (dropping one held before).
  ServerStreaming with_decoder(std::shared_ptr<const decoder_pool::DecoderHandle> decoder) &&;
  // The reader, holding `token` until it is dropped (releasing one held before).
  ServerStreaming with_in_flight_token(pool::InFlightClaim token) &&;
  // The same two in place, for a reader built where it is to stay (the channel's call result).
  void set_decoder(std::shared_ptr<const decoder_pool::DecoderHandle> decoder);
  void set_in_flight_token(pool::InFlightClaim token);
  // Lets a lost connection seen by this reader trigger the channel's reconnect.
  void set_reconnect_handle(reconnect::ReconnectHandle handle);

  // The next message, the call's error, or nullopt at the end (and on every read after it).
  // Suspends only to wait for data; cancellable. One task reads at a time.
  asio::awaitable<std::optional<Item>> next();

  // The decoder handle of the channel that carries the call (null when it has none); the
  // consumer submits each chunk through it.
  const std::shared_ptr<const decoder_pool::DecoderHandle>& decoder() const noexcept {
    return decoder_;
  }
  ReadState state() const noexcept { return state_; }
  bool has_in_flight_token() const noexcept { return in_flight_.has_value(); }
  bool has_reconnect_handle() const noexcept { return reconnect_.has_value(); }

 private:
  ServerStreaming(std::optional<connection::ResponseBody> body, std::size_t max_message_size);

  Item fail(channel::ChannelError e);
  Item fail_h2(const connection::H2Error& e);
  bool deadline_passed() const noexcept;
  std::optional<std::chrono::milliseconds> time_left() const noexcept;

  std::optional<connection::ResponseBody> body_;
  codec::FrameAccumulator acc_;
  codec::Codec<proto::ResponseData> codec_;
  std::optional<std::chrono::steady_clock::time_point> deadline_;
  std::uint64_t deadline_ms_ = 0;
  std::optional<pool::InFlightClaim> in_flight_;
  std::shared_ptr<const decoder_pool::DecoderHandle> decoder_;
  std::optional<reconnect::ReconnectHandle> reconnect_;
  ReadState state_ = ReadState::Data;
};

}  // namespace quotarch::grpc::stream
