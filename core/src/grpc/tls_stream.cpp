#include "grpc/tls_stream.h"

#include <openssl/err.h>
#include <sys/socket.h>

#include <asio/redirect_error.hpp>
#include <asio/ssl/error.hpp>
#include <asio/use_awaitable.hpp>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <utility>

#include "common/fork_gate.h"
#include "common/transport_bio.h"

namespace quotarch::grpc::connection {

namespace {

// A socket read takes up to this much: the records of a large answer, several at a time.
constexpr std::size_t kInput = 64 * 1024;

int bio_write(BIO* bio, const char* data, int len) {
  auto* io = static_cast<TlsStream::Io*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  // What the socket does not take now waits in the backlog, and what cannot go is dropped there
  // with the failure kept for the stream to report: the library never holds a record, and a
  // read that wrote goes on delivering what has come.
  io->backlog.write(io->fd, data, static_cast<std::size_t>(len));
  return len;
}

int bio_read(BIO* bio, char* data, int len) {
  auto* io = static_cast<TlsStream::Io*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  const std::size_t n = std::min(io->end - io->begin, static_cast<std::size_t>(len));
  if (n == 0) {
    BIO_set_retry_read(bio);
    return -1;
  }
  std::memcpy(data, io->in.get() + io->begin, n);
  io->begin += n;
  if (io->begin == io->end) io->begin = io->end = 0;
  return static_cast<int>(n);
}

BIO_METHOD* socket_bio_method() {
  static BIO_METHOD* const method =
      common::new_transport_bio_method({"quotarch-h2-socket", bio_read, bio_write});
  return method;
}

}  // namespace

TlsStream::TlsStream(asio::ip::tcp::socket socket, asio::ssl::context& context)
    : socket_(std::move(socket)), io_(std::make_unique<Io>()) {
  io_->fd = socket_.native_handle();
  io_->in = std::make_unique<unsigned char[]>(kInput);
  BIO_METHOD* method = socket_bio_method();
  ssl_ = method != nullptr ? SSL_new(context.native_handle()) : nullptr;
  bio_ = ssl_ != nullptr ? BIO_new(method) : nullptr;
  if (bio_ == nullptr) {
    if (ssl_ != nullptr) SSL_free(ssl_);
    ERR_clear_error();
    throw std::bad_alloc();
  }
  BIO_set_data(bio_, io_.get());
  SSL_set_bio(ssl_, bio_, bio_);  // the one reference, for both sides
  // A write may return once a record is out, and be resumed from the same bytes wherever they
  // have moved; the record buffers stay for the connection's life; one socket read takes in
  // every record that has come.
  SSL_set_mode(ssl_, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  SSL_clear_mode(ssl_, SSL_MODE_RELEASE_BUFFERS);
  SSL_set_read_ahead(ssl_, 1);
  SSL_set_options(ssl_, SSL_OP_NO_RENEGOTIATION);
  // The server must show a certificate the context's verifier takes.
  SSL_set_verify(ssl_, SSL_VERIFY_PEER, SSL_get_verify_callback(ssl_));
  SSL_set_connect_state(ssl_);
}

TlsStream::TlsStream(TlsStream&& other) noexcept
    : socket_(std::move(other.socket_)),
      io_(std::move(other.io_)),
      ssl_(std::exchange(other.ssl_, nullptr)),
      bio_(std::exchange(other.bio_, nullptr)),
      read_failure_(other.read_failure_),
      alert_(other.alert_),
      input_end_(other.input_end_) {}

TlsStream::~TlsStream() {
  if (ssl_ != nullptr) SSL_free(ssl_);
}

void TlsStream::begin_call() noexcept {
  // What another user of the TLS library left on this thread's error queue is not this call's.
  ERR_clear_error();
  BIO_clear_retry_flags(bio_);
}

std::error_code TlsStream::flush_backlog() { return io_->backlog.flush(io_->fd); }

std::optional<asio::socket_base::wait_type> TlsStream::retry_wait() const noexcept {
  if (BIO_should_read(bio_)) return asio::socket_base::wait_read;
  if (BIO_should_write(bio_)) return asio::socket_base::wait_write;
  return std::nullopt;
}

std::error_code TlsStream::failure(int ret) {
  const int kind = SSL_get_error(ssl_, ret);
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  // A fatal alert of the peer's is its own word on why the stream ended: every call after it
  // names it, though the library has raised the received-shutdown flag for it as well.
  if (common::is_received_alert(code)) alert_ = {static_cast<int>(code), asio::error::get_ssl_category()};
  if (alert_) return alert_;
  if (kind == SSL_ERROR_ZERO_RETURN || (SSL_get_shutdown(ssl_) & SSL_RECEIVED_SHUTDOWN) != 0) {
    return asio::error::eof;  // the peer's close notification
  }
  switch (kind) {
    case SSL_ERROR_SYSCALL:
      if (code != 0) return {static_cast<int>(code), asio::error::get_ssl_category()};
      return asio::ssl::error::stream_truncated;  // the socket's end, without a notification
    case SSL_ERROR_SSL:
      if (ERR_GET_REASON(code) == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
        return asio::ssl::error::stream_truncated;
      }
      if (code != 0) return {static_cast<int>(code), asio::error::get_ssl_category()};
      return asio::ssl::error::unexpected_result;
    default:
      return asio::ssl::error::unexpected_result;
  }
}

std::error_code TlsStream::first_failure(std::error_code ec) const {
  // The peer's own word on the end (its close notification, an alert) and a cancel stand; any
  // other failure follows from a send that failed before, if one did, and is named as that.
  if (ec == asio::error::eof || ec == asio::error::operation_aborted || (alert_ && ec == alert_)) return ec;
  if (const std::error_code& sent = io_->backlog.failure()) return sent;
  return ec;
}

asio::awaitable<std::error_code> TlsStream::wait_for(asio::socket_base::wait_type wait) {
  std::error_code ec;
  if (wait == asio::socket_base::wait_write) {
    co_await socket_.async_wait(wait, asio::redirect_error(asio::use_awaitable, ec));
    co_return ec;
  }
  if (input_end_) co_return input_end_;
  // The library asks for input only once it has taken all there was.
  const std::size_t n = co_await socket_.async_read_some(
      asio::buffer(io_->in.get(), kInput), asio::redirect_error(asio::use_awaitable, ec));
  io_->begin = 0;
  io_->end = n;
  if (ec == asio::error::eof) {
    // Without the peer's close notification before it, the end cuts the stream short.
    if ((SSL_get_shutdown(ssl_) & SSL_RECEIVED_SHUTDOWN) == 0) ec = asio::ssl::error::stream_truncated;
    input_end_ = ec;
  }
  co_return ec;
}

asio::awaitable<std::error_code> TlsStream::handshake() {
  std::error_code ec;
  socket_.non_blocking(true, ec);
  if (ec) co_return ec;
  for (;;) {
    std::optional<asio::socket_base::wait_type> wait;
    {
      const common::ForkQuiet quiet;
      begin_call();
      const int ret = SSL_do_handshake(ssl_);
      if (ret == 1) break;
      wait = retry_wait();
      if (!wait) {
        ec = failure(ret);
        break;
      }
    }
    // A flight the socket did not take whole goes out before the peer can answer it.
    if (ec = flush_backlog(); ec) break;
    if (!io_->backlog.empty()) wait = asio::socket_base::wait_write;
    ec = co_await wait_for(*wait);
    if (ec) break;
  }
  // The last flight (the client's Finished) goes out whole before the stream is used.
  while (!ec) {
    if (ec = flush_backlog(); ec || io_->backlog.empty()) break;
    ec = co_await wait_for(asio::socket_base::wait_write);
  }
  co_return ec;
}

asio::awaitable<std::size_t> TlsStream::read_some(asio::mutable_buffer buf, std::error_code& ec) {
  ec.clear();
  if (read_failure_) {
    ec = std::exchange(read_failure_, {});
    co_return 0;
  }
  // A peer that let the backlog fill with answers it asked for and never read ends the reads.
  if (ec = io_->backlog.stopped_reading(); ec) co_return 0;
  auto* const into = static_cast<char*>(buf.data());
  const std::size_t room = buf.size();
  std::size_t taken = 0;
  for (;;) {
    if (!socket_.is_open()) {
      ec = asio::error::bad_descriptor;
      co_return 0;
    }
    begin_call();
    std::size_t got = 0;
    const int ret = SSL_read_ex(ssl_, into + taken, room - taken, &got);
    // What the read wrote (an answer to the peer's KeyUpdate) goes out as the socket takes it;
    // a write under way, or the next one, sends the rest, or reports the send that failed: the
    // read goes on with what has come.
    (void)flush_backlog();
    const std::error_code refused = io_->backlog.stopped_reading();
    if (ret == 1) {
      taken += got;
      // More that has come goes out with this read.
      if (!refused && taken < room && (io_->begin != io_->end || SSL_has_pending(ssl_) == 1)) continue;
      co_return taken;
    }
    if (refused) {
      if (taken == 0) ec = refused;
      co_return taken;
    }
    const auto wait = retry_wait();
    if (!wait) {
      (taken > 0 ? read_failure_ : ec) = first_failure(failure(ret));
      co_return taken;
    }
    if (taken > 0) co_return taken;
    ec = co_await wait_for(*wait);
    if (ec) {
      ec = first_failure(ec);
      co_return 0;
    }
  }
}

asio::awaitable<void> TlsStream::write_all(asio::const_buffer buf, std::error_code& ec) {
  ec.clear();
  const auto* from = static_cast<const char*>(buf.data());
  std::size_t left = buf.size();
  for (;;) {
    if (!socket_.is_open()) {
      ec = asio::error::bad_descriptor;
      co_return;
    }
    // What waits goes first; the library writes no further record until it has gone. A send
    // that failed, in this write or before it (in a read's answer), fails every write from then
    // on, named as the peer's fatal alert once a call met one: the reset that follows an alert
    // is not the cause.
    if (ec = flush_backlog(); ec) {
      if (alert_) ec = alert_;
      co_return;
    }
    if (!io_->backlog.empty()) {
      ec = co_await wait_for(asio::socket_base::wait_write);
      if (ec && alert_) ec = alert_;
      if (ec) co_return;
      continue;
    }
    if (left == 0) co_return;
    begin_call();
    std::size_t put = 0;
    const int ret = SSL_write_ex(ssl_, from, left, &put);
    if (ret == 1) {
      from += put;
      left -= put;
      continue;
    }
    // The backlog takes every byte the socket does not, so the library asks for no wait: only
    // a renegotiation would have a write read, and it is refused.
    ec = retry_wait() ? asio::ssl::error::unexpected_result : failure(ret);
    if (!ec) ec = asio::ssl::error::unexpected_result;
    co_return;
  }
}

}  // namespace quotarch::grpc::connection
