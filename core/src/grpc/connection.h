#pragma once

// One HTTP/2 client connection over nghttp2: the session, its connection driver, the send handle
// that opens streams on it, and the receive half of one stream.
//
// The nghttp2 session is not thread-safe, so everything that touches it runs on the connection's
// own strand: the driver (which reads and writes the transport), stream submission, flow-control
// release and stream reset. The strand sits on the transport's executor, which for the sockets
// the channels open is a single-threaded I/O context of the connection (see
// runtime::connection_executor), so the connection's work never changes threads. Callers on other executors reach it only through posts to that
// strand; what a stream received waits for them in a mutex-guarded record, so reading a response
// needs no strand hop. A reader is woken once per read of the transport, after the whole read is
// handled, and then takes everything its stream received in it as one chunk.
//
// Flow control is manual: the session is made with automatic WINDOW_UPDATE off, and the stream's
// reader returns credit for every chunk it takes (`ResponseBody::release_capacity`). A
// WINDOW_UPDATE goes out once half a window is owed, as the HTTP/2 library paces it, or sooner
// only while the window is what holds a distant server back (see WindowEdge in connection.cpp);
// on TCP it is written right there on the strand when the writer is idle, without waking the
// writer. Once the session has closed a stream (its whole answer is in, the
// usual case for a small one), what its reader credits or leaves is the connection's alone: it is
// gathered without a strand hop and handed to the session with the next request, or on its own
// once it reaches 16 KiB; releasing such a stream needs no hop either. Nothing else of the
// client's HTTP/2 defaults is changed: its first SETTINGS frame is empty and no
// connection-level WINDOW_UPDATE is sent at start.
//
// A path can go silent without a word (a NAT that forgot the mapping, a line that stops
// carrying packets): with nothing left to send, TCP never notices. So while a call is open and
// the connection has read nothing for a while, it asks with a PING; no byte in answer within the
// bound ends the connection as lost, as a reset would (see Liveness).

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "grpc/bytes.h"
#include "grpc/channel_error.h"
#include "grpc/headers.h"
#include "grpc/tls_stream.h"
#include "runtime/runtime.h"
#include "runtime/task.h"
#include "vexa/error/expected.h"

namespace quotarch::grpc::connection {

using TcpStream = asio::ip::tcp::socket;

using channel::H2Error;
using channel::kMaxResponseHeaderList;

// A response head: the status and the regular header fields, in arrival order.
struct ResponseHead {
  std::uint16_t status = 0;
  HeaderList headers;
  bool end_stream = false;  // the head ended the stream (no body, no trailers)
};


namespace detail {
class Connection;
struct StreamShared;
}  // namespace detail

// What the next read of a response body gave.
struct EndOfData {};
using DataEvent = std::variant<Bytes, EndOfData, H2Error>;
// What the trailer read gave: the trailers, their absence (the stream ended without them), or
// the stream's error.
struct NoTrailers {};
using TrailersEvent = std::variant<HeaderList, NoTrailers, H2Error>;

// The receive half of one stream. Dropping it resets a stream that has not ended and returns
// the flow-control credit of whatever it still held. Move-only; one task reads it at a time.
class ResponseBody {
 public:
  // Made by the connection when a stream opens.
  ResponseBody(std::shared_ptr<detail::Connection> conn,
               std::shared_ptr<detail::StreamShared> stream) noexcept;
  ResponseBody(ResponseBody&&) noexcept = default;
  ResponseBody& operator=(ResponseBody&&) noexcept;
  ResponseBody(const ResponseBody&) = delete;
  ResponseBody& operator=(const ResponseBody&) = delete;
  ~ResponseBody();

  // Waits for the response head (once, before any body read). Cancellable.
  asio::awaitable<vexa::Expected<ResponseHead, H2Error>> head();
  // Waits for the next DATA chunk (all bytes received since the last read, in order), the end
  // of the body, or the stream's error. The chunk's credit is not yet returned. Cancellable.
  asio::awaitable<DataEvent> data();
  // After EndOfData: waits for the trailers. Cancellable.
  asio::awaitable<TrailersEvent> trailers();
  // Returns `n` bytes of flow-control credit to the stream and the connection; never blocks.
  // On a runtime thread, with the connection's strand free, the credit (and the WINDOW_UPDATE
  // it brings) goes to the session before this returns.
  void release_capacity(std::size_t n) noexcept;

  std::int32_t stream_id() const noexcept;

 private:
  void release() noexcept;

  std::shared_ptr<detail::Connection> conn_;
  std::shared_ptr<detail::StreamShared> stream_;
};

// The send handle of one connection; copies share it. Opening a stream is thread-safe.
class SendRequest {
 public:
  explicit SendRequest(std::shared_ptr<detail::Connection> conn) noexcept
      : conn_(std::move(conn)) {}

  // Opens a stream with the request head (":method", ":scheme", ":authority", ":path" first,
  // then `headers` in order) and hands `body` over with END_STREAM. Fails when the connection
  // has ended or is closing. Never waits for the peer; on the connection's own strand (a call
  // started there, see executor()) the stream opens before this returns, without a hop.
  asio::awaitable<vexa::Expected<ResponseBody, H2Error>> send_request(
      std::string_view scheme, std::string_view authority, std::string_view path,
      const HeaderList& headers, Bytes body) const;

  // True once the connection's driver has ended.
  bool is_closed() const noexcept;
  // The connection's own strand, where its session lives: a call started here opens its
  // stream, reads its answer and finishes on the connection's thread, with no hand-off.
  asio::any_io_executor executor() const noexcept;
  // True when both handles open their streams on one and the same connection.
  bool same_connection(const SendRequest& other) const noexcept { return conn_ == other.conn_; }

  // Waits until the server's first SETTINGS frame has arrived, which shows that an HTTP/2
  // server answers on this connection. Fails with the connection's end when it ends first.
  // Cancellable.
  asio::awaitable<vexa::Expected<void, H2Error>> server_settings() const;

 private:
  std::shared_ptr<detail::Connection> conn_;
};

// A byte stream under the connection: TCP, or TLS over TCP.
class IoStream {
 public:
  virtual ~IoStream() = default;
  virtual asio::awaitable<std::size_t> read_some(asio::mutable_buffer buf,
                                                 std::error_code& ec) = 0;
  virtual asio::awaitable<void> write_all(asio::const_buffer buf, std::error_code& ec) = 0;
  // Writes what the transport takes at once without waiting; 0 when it takes nothing now or
  // cannot write that way (TLS). Only while no write_all is under way.
  virtual std::size_t try_write(asio::const_buffer buf, std::error_code& ec) = 0;
  // Cancels pending operations of the stream; the owner closes it afterwards.
  virtual void cancel() noexcept = 0;
  virtual void close() noexcept = 0;
  // Where the transport's operations complete, and so where its connection runs; a stream
  // that does not say runs on the shared runtime.
  virtual asio::any_io_executor executor() { return runtime::Runtime::shared().executor(); }
};

std::unique_ptr<IoStream> make_io(TcpStream tcp);
std::unique_ptr<IoStream> make_io(TlsStream tls);

// When a connection asks whether its peer is still there, and how long the answer may take.
// A PING goes out once a connection with a call open has read nothing for `silence` (counted
// from the call's start when it found the connection idle), or right away when a call gives up
// on a stream that received nothing, or whose answer has stalled (nothing read for a second, or
// for `silence` if that is shorter); when no byte arrives within `ping_timeout` of it, the
// connection ends as lost. What a gRPC server's default policy allows bounds the PINGs: after
// one is answered, the next waits until the server has sent a response head or data since, or,
// with a call open, five minutes. An idle connection sends nothing. Zero `silence`: no PING.
struct Liveness {
  std::chrono::milliseconds silence{20000};
  std::chrono::milliseconds ping_timeout{10000};
};

// The result of a handshake: the send handle and the join handle of the running driver.
struct Handshaken {
  SendRequest send;
  runtime::JoinHandle<void> driver;
};

// Starts an HTTP/2 client session over `io` with the client's default settings: writes the
// connection preface and an empty SETTINGS frame, then spawns the connection driver on the
// shared runtime. Fails (with the transport's text) when the preface cannot be written.
asio::awaitable<vexa::Expected<Handshaken, H2Error>> handshake(std::unique_ptr<IoStream> io,
                                                             Liveness liveness = {});

}  // namespace quotarch::grpc::connection
