#pragma once

// The TLS client stream under an HTTPS connection of the channels.
//
// The socket is read by its executor's reactor into a buffer of the stream's own, which the TLS
// library reads through a BIO of ours, and the library writes the socket itself through the same
// BIO (send, without SIGPIPE): no memory pipe between them and no second output buffer. The
// socket is non-blocking; a read calls the library at once and waits on the socket only when the
// library asks for bytes that have not come. The library reads ahead, so one `read_some` hands
// out every record that has come and fits.
//
// What the socket does not take of a record waits in a backlog of ours (common/send_backlog.h),
// and a write waits for room until it has gone before the library writes the next record: the
// library never holds a record it began. A read may write (TLS 1.3 answers a KeyUpdate that asks
// for one with its own) while a write waits for room; its answer then goes out behind the bytes
// that wait, where a record held by the library would have refused it and ended the connection.
// A send that fails (the peer gone, or a peer that let the backlog fill with answers it never
// read) drops what cannot go and is reported by the next write; a read goes on delivering the
// records that have come, but for a peer that filled the backlog, which ends the reads too.
//
// Whether a call must wait is told by our BIO's own retry flags, cleared before every call. The
// thread's error queue is emptied before every call too, so that a failure is told by what the
// call itself raised, never by what another user of the library left on the thread.
//
// Reads and writes may be under way at once (a read waiting for input while a write goes out),
// from one thread at a time, as the connection's strand runs them. Renegotiation is refused, as
// HTTP/2 requires, so a write never has to read.

#include <openssl/ssl.h>

#include <asio/awaitable.hpp>
#include <asio/buffer.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ssl/context.hpp>
#include <cstddef>
#include <memory>
#include <optional>
#include <system_error>

#include "common/send_backlog.h"

namespace quotarch::grpc::connection {

class TlsStream {
 public:
  // A client of `context` over the connected `socket`. Throws std::bad_alloc when the TLS
  // library cannot make the connection's state.
  TlsStream(asio::ip::tcp::socket socket, asio::ssl::context& context);
  TlsStream(TlsStream&& other) noexcept;
  TlsStream& operator=(TlsStream&&) = delete;
  TlsStream(const TlsStream&) = delete;
  TlsStream& operator=(const TlsStream&) = delete;
  ~TlsStream();

  SSL* native_handle() const noexcept { return ssl_; }
  asio::ip::tcp::socket& socket() noexcept { return socket_; }
  // The memory held for the bytes the socket has not taken yet: at most SendBacklog::kLimit.
  std::size_t backlog_memory() const noexcept { return io_->backlog.capacity(); }

  // The client handshake; each of its steps is a fork-gate section (common/fork_gate.h), the
  // waits between them are not. Fails as the TLS library reports it (the verifier's refusal
  // among them), or with the socket's error.
  asio::awaitable<std::error_code> handshake();

  // The bytes of the records that have come, at least one byte; waits for input when none has.
  // The end of the stream is asio::error::eof after the peer's close notification, the TLS
  // library's error for the peer's fatal alert (every call after it names it), and
  // asio::ssl::error::stream_truncated without either; an end that follows a send that failed
  // is named as that send's failure.
  asio::awaitable<std::size_t> read_some(asio::mutable_buffer buf, std::error_code& ec);
  // All of `buf`, waiting for room as the socket needs; returns once the socket has taken it.
  // Fails with the first send that failed, this write's or a read's before it.
  asio::awaitable<void> write_all(asio::const_buffer buf, std::error_code& ec);

  // What the BIO works with: the socket, what the socket gave that the library has not taken
  // yet, and what the library wrote that the socket has not taken yet.
  struct Io {
    int fd = -1;
    std::unique_ptr<unsigned char[]> in;
    std::size_t begin = 0;
    std::size_t end = 0;
    common::SendBacklog backlog;
  };

 private:

  // Before each call of the library: its retry flags and the thread's error queue emptied.
  void begin_call() noexcept;
  // Sends what the backlog holds, as much as the socket takes now; the backlog's failure.
  std::error_code flush_backlog();
  // The wait the last call of the library asks for, or none when it failed.
  std::optional<asio::socket_base::wait_type> retry_wait() const noexcept;
  // Waits for what the library asked for: input from the socket, or room in it.
  asio::awaitable<std::error_code> wait_for(asio::socket_base::wait_type wait);
  // What the library's call that returned `ret` failed with; empties the error queue.
  std::error_code failure(int ret);
  // `ec`, a failure of a read, or the failed send it follows from.
  std::error_code first_failure(std::error_code ec) const;

  asio::ip::tcp::socket socket_;
  std::unique_ptr<Io> io_;
  SSL* ssl_ = nullptr;
  BIO* bio_ = nullptr;  // owned by ssl_
  // A failure met after a read had already taken bytes: the next read reports it.
  std::error_code read_failure_;
  // The fatal alert the peer sent, once a call met it: every later failure names it.
  std::error_code alert_;
  // The socket's end once a read met it: every later read that needs input ends there too, as
  // the socket signals its end only once.
  std::error_code input_end_;
};

}  // namespace quotarch::grpc::connection
