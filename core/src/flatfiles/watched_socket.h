#pragma once

// The TCP socket under a flat-file TLS stream, with a watchdog. A bound is either a fixed
// deadline (the connect; the handshake and login) or an idle span that every read and write
// moves ahead (the download: so long without a byte). When a bound passes the watchdog closes
// the socket, so the pending operation fails at once and `timed_out()` tells why. Dropping the
// socket closes it at once as well, which is how a cancelled pull drops its connection.
//
// `close_reads()` makes every later read end at once with end-of-file: the TLS layer can then
// send its close notification without waiting for the peer's.
//
// Everything runs on the socket's executor (the pull's strand); nothing here is thread-safe.

#include <chrono>
#include <memory>
#include <string>
#include <system_error>
#include <utility>

#include <asio/experimental/append.hpp>
#include <asio/async_result.hpp>
#include <asio/error.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>

namespace quotarch::flatfiles::session {

using WatchClock = std::chrono::steady_clock;

namespace detail {

struct Watch {
  explicit Watch(const asio::any_io_executor& ex) : socket(ex), timer(ex) {}

  asio::ip::tcp::socket socket;
  asio::steady_timer timer;
  WatchClock::time_point deadline = WatchClock::time_point::max();
  WatchClock::duration idle{};  // non-zero: reads and writes move the deadline this far ahead
  std::string bound;            // what the current bound limits, for the time-out text
  bool armed = false;
  bool fired = false;
  bool stopped = false;
  bool reads_closed = false;

  void touch() {
    if (idle.count() > 0) deadline = WatchClock::now() + idle;
  }
};

void arm(const std::shared_ptr<Watch>& w);

struct InitiateRead {
  Watch* w;
  template <class Handler, class Buffers>
  void operator()(Handler&& handler, const Buffers& buffers) const {
    if (w->reads_closed || w->fired) {
      auto ex = asio::get_associated_executor(handler, w->socket.get_executor());
      asio::post(ex, asio::experimental::append(std::forward<Handler>(handler),
                                  std::error_code(asio::error::eof), std::size_t{0}));
      return;
    }
    w->touch();
    w->socket.async_read_some(buffers, std::forward<Handler>(handler));
  }
};

struct InitiateWrite {
  Watch* w;
  template <class Handler, class Buffers>
  void operator()(Handler&& handler, const Buffers& buffers) const {
    w->touch();
    w->socket.async_write_some(buffers, std::forward<Handler>(handler));
  }
};

}  // namespace detail

class WatchedSocket {
 public:
  using executor_type = asio::ip::tcp::socket::executor_type;
  using lowest_layer_type = asio::ip::tcp::socket::lowest_layer_type;

  explicit WatchedSocket(const asio::any_io_executor& ex)
      : w_(std::make_shared<detail::Watch>(ex)) {}
  WatchedSocket(WatchedSocket&& o) noexcept = default;
  WatchedSocket& operator=(WatchedSocket&&) = delete;
  WatchedSocket(const WatchedSocket&) = delete;
  WatchedSocket& operator=(const WatchedSocket&) = delete;
  ~WatchedSocket() { stop(); }

  executor_type get_executor() noexcept { return w_->socket.get_executor(); }
  lowest_layer_type& lowest_layer() noexcept { return w_->socket.lowest_layer(); }
  asio::ip::tcp::socket& socket() noexcept { return w_->socket; }

  // Closes the socket once `deadline` has passed; `what` names the bound in the time-out text.
  void bound_until(WatchClock::time_point deadline, std::string what);
  // Closes the socket once `idle` passes without a read or write being started.
  void bound_idle(WatchClock::duration idle, std::string what);
  // True once a bound closed the socket.
  bool timed_out() const noexcept { return w_->fired; }
  // "{what} timed out after {n} ms"-style text of the bound that passed.
  const std::string& bound() const noexcept { return w_->bound; }
  // Every later read ends at once with end-of-file.
  void close_reads() noexcept { w_->reads_closed = true; }
  // Closes the socket and ends the watchdog.
  void stop() noexcept;

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(std::error_code, std::size_t)>(
        detail::InitiateRead{w_.get()}, token, buffers);
  }
  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(std::error_code, std::size_t)>(
        detail::InitiateWrite{w_.get()}, token, buffers);
  }
  // The same at once, for a handshake's steps on the socket made non-blocking
  // (common/tls_handshake.h).
  template <class Buffers>
  std::size_t read_some(const Buffers& buffers, std::error_code& ec) {
    if (w_->reads_closed || w_->fired) {
      ec = asio::error::eof;
      return 0;
    }
    w_->touch();
    return w_->socket.read_some(buffers, ec);
  }
  template <class Buffers>
  std::size_t write_some(const Buffers& buffers, std::error_code& ec) {
    w_->touch();
    return w_->socket.write_some(buffers, ec);
  }

 private:
  std::shared_ptr<detail::Watch> w_;
};

}  // namespace quotarch::flatfiles::session
