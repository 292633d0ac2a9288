#pragma once

// A TLS client handshake over an asio stream whose every step is a fork-gate section
// (common/fork_gate.h). The steps run on the calling thread with the socket non-blocking, so a
// step only computes, reads what has come and writes what it made; between them the socket is
// waited on asynchronously, outside the gate. A fork thus waits for one step at most, and never
// for the peer. The wait ends as any other on the socket does: cancelled, or by a close.
//
// A step's output is written at once, into a send buffer that is empty this early in a
// connection and far larger than a client's handshake messages.

#include <system_error>

#include <asio/redirect_error.hpp>
#include <asio/socket_base.hpp>
#include <asio/ssl/stream.hpp>
#include <asio/use_awaitable.hpp>

#include "common/fork_gate.h"

namespace quotarch::common {

// The handshake's outcome as asio's own handshake reports it.
template <class Next>
asio::awaitable<std::error_code> client_handshake(asio::ssl::stream<Next>& tls) {
  auto& socket = tls.lowest_layer();
  std::error_code ec;
  socket.non_blocking(true, ec);
  if (ec) co_return ec;
  for (;;) {
    {
      const ForkQuiet quiet;
      tls.handshake(asio::ssl::stream_base::client, ec);
    }
    if (ec != asio::error::would_block) break;
    co_await socket.async_wait(asio::socket_base::wait_read,
                               asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
  }
  std::error_code ignored;  // the stream's own operations work either way
  socket.non_blocking(false, ignored);
  co_return ec;
}

}  // namespace quotarch::common
