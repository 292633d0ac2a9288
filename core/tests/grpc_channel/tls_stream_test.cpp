// The TLS client stream of the HTTPS connections against a TLS server of this file (a thread
// with the TLS library's own server over a loopback socket), which shapes its records and its
// ending as each test needs: many records of odd sizes in both directions through small socket
// buffers, KeyUpdates asked for while the client's write waits for room, every way a stream can
// end (with a stale error of another library on the client's thread), and a cancelled read.

#include "grpc/tls_stream.h"

#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/ssl/error.hpp>
#include <asio/this_coro.hpp>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "support/test_time.h"
#include "support/tls_server.h"

namespace quotarch::grpc::connection {
namespace {

using tests::support::eventually;
using tests::support::fatal_alert;
using tests::support::identity;
using tests::support::key_update_flood;
using tests::support::key_updates_then_reset;
using tests::support::key_updates_unread;
using tests::support::pattern;
using tests::support::TlsServer;

// A client stream over a connected socket that trusts the server's certificate for "localhost";
// a send buffer of `send_buffer` bytes when that is not 0.
struct Client {
  asio::io_context io;
  asio::ssl::context ctx{asio::ssl::context::tls_client};
  std::optional<TlsStream> tls;

  explicit Client(std::uint16_t port, int send_buffer = 0) {
    X509_STORE_add_cert(SSL_CTX_get_cert_store(ctx.native_handle()), identity().cert);
    asio::ip::tcp::socket socket(io);
    socket.connect({asio::ip::make_address("127.0.0.1"), port});
    if (send_buffer > 0) {
      ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_SNDBUF, &send_buffer, sizeof send_buffer);
    }
    tls.emplace(std::move(socket), ctx);
    SSL_set1_host(tls->native_handle(), "localhost");
  }

  // Makes the handshake, then runs `body` on the I/O context until it ends (or a minute, scaled
  // by the run's time factor, has passed: a failure).
  void run(std::function<asio::awaitable<void>(TlsStream&)> body) {
    bool done = false;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
      const std::error_code hs = co_await tls->handshake();
      EXPECT_FALSE(hs) << hs.message();
      if (hs) co_return;
      co_await body(*tls);
      done = true;
    }, asio::detached);
    io.run_for(tests::support::scaled(std::chrono::seconds(60)));
    EXPECT_TRUE(done) << "the client did not finish within its bound";
  }
};

// What another user of the TLS library may leave on the thread's error queue: never the error of
// a call of the stream's.
void leave_stale_error() {
  ERR_raise(ERR_LIB_X509, X509_R_CERT_ALREADY_IN_HASH_TABLE);
}

// Reads until the stream fails; the bytes, and the failure that ended them. Each read meets a
// stale error on the thread's queue.
asio::awaitable<std::error_code> read_to_end(TlsStream& tls, std::string& into) {
  std::vector<char> buf(64 * 1024);
  for (;;) {
    leave_stale_error();
    std::error_code ec;
    const std::size_t n = co_await tls.read_some(asio::buffer(buf), ec);
    into.append(buf.data(), n);
    if (ec) co_return ec;
    EXPECT_GT(n, 0u);
  }
}


// Megabytes each way: up through a send buffer of a few kilobytes, so that the client's write
// waits for room; down in records of every size from one byte to the largest, so that the
// client's reads find partial records and several whole ones in one socket read.
TEST(TlsStream, ManyRecordsBothWaysArriveWholeAndInOrder) {
  const std::string up = pattern(4 << 20, 1);
  const std::string down = pattern(1 << 20, 2);
  std::string received_up;  // read once the server is done
  std::string received_down;
  std::error_code end;
  {
    TlsServer server(
      [&](SSL* ssl, int) {
        std::vector<char> buf(16384);
        while (received_up.size() < up.size()) {
          const int n = SSL_read(ssl, buf.data(), static_cast<int>(buf.size()));
          if (n <= 0) return;
          received_up.append(buf.data(), static_cast<std::size_t>(n));
        }
        const std::size_t sizes[] = {1, 7, 100, 16384, 5000, 3, 1500, 16383, 2};
        std::size_t at = 0;
        for (std::size_t i = 0; at < down.size(); ++i) {
          const std::size_t n = std::min(sizes[i % std::size(sizes)], down.size() - at);
          if (SSL_write(ssl, down.data() + at, static_cast<int>(n)) <= 0) return;
          at += n;
        }
        SSL_shutdown(ssl);
      });
    Client client(server.port(), 4096);
    client.run([&](TlsStream& tls) -> asio::awaitable<void> {
      std::error_code ec;
      co_await tls.write_all(asio::buffer(up), ec);
      EXPECT_FALSE(ec) << ec.message();
      end = co_await read_to_end(tls, received_down);
    });
  }
  EXPECT_TRUE(received_up == up) << received_up.size() << " bytes came of " << up.size();
  EXPECT_TRUE(received_down == down) << received_down.size() << " bytes came of " << down.size();
  EXPECT_EQ(end, asio::error::eof) << end.message();
}

// Each way a stream ends, after a record that arrives whole: the peer's close notification is
// the end of the stream, a close without one is a truncated stream (also in the middle of a
// record), and a record that fails to decrypt is the TLS library's error.
TEST(TlsStream, EachEndingIsReportedAfterTheBytesBeforeIt) {
  enum class Ending { Notified, Closed, MidRecord, Garbage };
  struct Case {
    const char* what;
    Ending ending;
    std::function<bool(const std::error_code&)> expected;
  };
  const Case cases[] = {
      {"close notification", Ending::Notified,
       [](const std::error_code& ec) { return ec == asio::error::eof; }},
      {"close without notification", Ending::Closed,
       [](const std::error_code& ec) { return ec == asio::ssl::error::stream_truncated; }},
      {"close in the middle of a record", Ending::MidRecord,
       [](const std::error_code& ec) { return ec == asio::ssl::error::stream_truncated; }},
      {"a record that does not decrypt", Ending::Garbage,
       [](const std::error_code& ec) {
         return ec.category() == asio::error::get_ssl_category() &&
                ERR_GET_LIB(static_cast<unsigned long>(ec.value())) == ERR_LIB_SSL;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TlsServer server([&](SSL* ssl, int fd) {
      SSL_write(ssl, "hello", 5);
      switch (c.ending) {
        case Ending::Notified:
          SSL_shutdown(ssl);
          break;
        case Ending::Closed:
          break;
        case Ending::MidRecord: {
          // The record is made into memory, and only its first half is sent.
          BIO* mem = BIO_new(BIO_s_mem());
          SSL_set0_wbio(ssl, mem);
          SSL_write(ssl, "half of a record", 16);
          char* data = nullptr;
          const long n = BIO_get_mem_data(mem, &data);
          (void)::send(fd, data, static_cast<std::size_t>(n / 2), MSG_NOSIGNAL);
          break;
        }
        case Ending::Garbage: {
          const std::string record = std::string("\x17\x03\x03\x00\x20", 5) + pattern(32, 3);
          (void)::send(fd, record.data(), record.size(), MSG_NOSIGNAL);
          break;
        }
      }
      // The end goes out; what the client sends before it closes, if anything, is read so that
      // the close does not reset the connection.
      ::shutdown(fd, SHUT_WR);
      char drain[256];
      while (::recv(fd, drain, sizeof drain, 0) > 0) {
      }
    }, false);  // no session tickets: their handling would empty the client's error queue
    Client client(server.port());
    std::string received;
    std::error_code end;
    client.run([&](TlsStream& tls) -> asio::awaitable<void> {
      end = co_await read_to_end(tls, received);
      // Read again, the stream stays ended.
      std::string more;
      const std::error_code again = co_await read_to_end(tls, more);
      EXPECT_TRUE(again) << "a second read after the end succeeded";
      EXPECT_EQ(more, "");
      tls.socket().close();
    });
    EXPECT_EQ(received, "hello");
    EXPECT_TRUE(c.expected(end)) << end.message() << " (" << end.category().name() << ")";
  }
}

// The server asks for a KeyUpdate before every record it sends and reads nothing meanwhile, so
// the client's write waits for room all along while its reads answer each request. Every round
// arrives whole both ways.
TEST(TlsStream, KeyUpdatesAnsweredWhileAWriteWaitsForRoomLoseNothing) {
  const std::string up = pattern(256 << 10, 4);
  const std::string down = pattern(1 << 20, 5);
  for (int round = 0; round < 20 && !HasFailure(); ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::string received_up;  // read once the server is done
    std::string received_down;
    std::error_code wrote;
    std::error_code end;
    {
      TlsServer server(
          [&](SSL* ssl, int fd) { key_update_flood(ssl, fd, down, up.size(), received_up); },
          false);
      Client client(server.port(), 4096);
      client.run([&](TlsStream& tls) -> asio::awaitable<void> {
        using namespace asio::experimental::awaitable_operators;
        auto write = [&]() -> asio::awaitable<void> {
          leave_stale_error();
          co_await tls.write_all(asio::buffer(up), wrote);
        };
        auto read = [&]() -> asio::awaitable<void> {
          end = co_await read_to_end(tls, received_down);
          // A failed read leaves the write no peer to wait for.
          if (end != asio::error::eof) tls.socket().cancel();
        };
        co_await (write() && read());
      });
    }
    EXPECT_FALSE(wrote) << wrote.message();
    EXPECT_EQ(end, asio::error::eof) << end.message();
    EXPECT_TRUE(received_down == down) << received_down.size() << " bytes came of " << down.size();
    EXPECT_TRUE(received_up == up) << received_up.size() << " bytes came of " << up.size();
  }
}

// The server asks for a KeyUpdate before every record, sends its close notification and, once
// the client's socket has taken every byte, resets the connection; the client reads the last
// records only then, so that the answers to their KeyUpdates cannot go. Every record that came
// is read, the stream ends at the close notification, and a write reports the failed send.
TEST(TlsStream, WhatCameIsReadWholeThoughTheAnswersToKeyUpdatesCannotGo) {
  const std::string down = pattern(2 << 20, 8);
  constexpr std::size_t kLate = 1 << 10;  // the last record, read once the server has gone
  for (int round = 0; round < 5 && !HasFailure(); ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::string received;
    std::error_code end;
    std::error_code wrote;
    std::atomic<bool> send_late{false};
    {
      TlsServer server([&](SSL* ssl, int fd) { key_updates_then_reset(ssl, fd, down, kLate, send_late); },
                       false);
      Client client(server.port());
      client.run([&](TlsStream& tls) -> asio::awaitable<void> {
        std::vector<char> buf(16 << 10);
        while (received.size() < down.size() - kLate) {
          std::error_code ec;
          const std::size_t n = co_await tls.read_some(asio::buffer(buf), ec);
          received.append(buf.data(), n);
          if (ec) {
            ADD_FAILURE() << "the stream ended early: " << ec.message();
            co_return;
          }
        }
        send_late = true;
        EXPECT_TRUE(eventually([&] { return server.closed(); }, std::chrono::seconds(60)));
        end = co_await read_to_end(tls, received);
        co_await tls.write_all(asio::buffer(std::string_view("late")), wrote);
      });
    }
    EXPECT_EQ(end, asio::error::eof) << end.message();
    EXPECT_TRUE(received == down) << received.size() << " bytes came of " << down.size();
    EXPECT_TRUE(wrote == std::error_code(ECONNRESET, std::system_category()) ||
                wrote == std::error_code(EPIPE, std::system_category()))
        << wrote.message();
  }
}

// The server sends a fatal alert while the client's write waits for room: the read ends naming
// the alert, and so does the write, whether the server then reads again or resets the connection.
TEST(TlsStream, AFatalAlertMidWriteIsNamedByTheReadAndTheWrite) {
  for (const bool reset : {false, true}) {
    SCOPED_TRACE(reset ? "then a reset" : "then reading");
    const std::string up = pattern(4 << 20, 9);
    std::atomic<bool> read_ended{false};
    std::error_code end;
    std::error_code wrote;
    {
      TlsServer server([&](SSL* ssl, int fd) { fatal_alert(ssl, fd, read_ended, reset); }, false);
      Client client(server.port(), 4096);
      client.run([&](TlsStream& tls) -> asio::awaitable<void> {
        using namespace asio::experimental::awaitable_operators;
        auto write = [&]() -> asio::awaitable<void> { co_await tls.write_all(asio::buffer(up), wrote); };
        auto read = [&]() -> asio::awaitable<void> {
          std::string received;
          end = co_await read_to_end(tls, received);
          read_ended = true;
        };
        co_await (write() && read());
      });
    }
    for (const auto& [what, ec] : {std::pair{"read", end}, std::pair{"write", wrote}}) {
      EXPECT_TRUE(ec.category() == asio::error::get_ssl_category() &&
                  ERR_GET_REASON(static_cast<unsigned long>(ec.value())) == SSL_R_SSLV3_ALERT_BAD_RECORD_MAC)
          << what << ": " << ec.message();
    }
  }
}

// A server that asks for a KeyUpdate with every record and reads none of the answers: the
// client's memory for them stays within the backlog's limit, and its reads end there, saying
// that the server stopped reading.
TEST(TlsStream, AServerThatReadsNoAnswersEndsTheStreamAtTheLimit) {
  TlsServer server(key_updates_unread, false, 4096);
  Client client(server.port(), 4096);
  std::error_code end;
  std::size_t most_held = 0;
  client.run([&](TlsStream& tls) -> asio::awaitable<void> {
    std::vector<char> buf(16 << 10);
    for (;;) {
      const std::size_t n = co_await tls.read_some(asio::buffer(buf), end);
      most_held = std::max(most_held, tls.backlog_memory());
      if (end || n == 0) break;
    }
    tls.socket().close();
  });
  EXPECT_EQ(end, common::peer_stopped_reading()) << end.message();
  EXPECT_NE(end.message().find("the server stopped reading"), std::string::npos) << end.message();
  EXPECT_LE(most_held, common::SendBacklog::kLimit);
}

// A read waiting for input ends with operation_aborted when the socket's operations are
// cancelled, and the stream is still usable afterwards.
TEST(TlsStream, ACancelledReadEndsAndTheStreamGoesOn) {
  TlsServer server([](SSL* ssl, int) {
    char buf[16];
    if (SSL_read(ssl, buf, sizeof buf) != 4) return;  // the client's "ping", after its cancel
    SSL_write(ssl, "pong", 4);
    SSL_shutdown(ssl);
  }, false);
  Client client(server.port());
  std::error_code cancelled;
  std::string received;
  std::error_code end;
  client.run([&](TlsStream& tls) -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    // The cancel runs once the read below waits.
    asio::post(ex, [&] { tls.socket().cancel(); });
    std::vector<char> buf(64);
    (void)co_await tls.read_some(asio::buffer(buf), cancelled);
    std::error_code ec;
    co_await tls.write_all(asio::buffer(std::string_view("ping")), ec);
    EXPECT_FALSE(ec) << ec.message();
    end = co_await read_to_end(tls, received);
  });
  EXPECT_EQ(cancelled, asio::error::operation_aborted) << cancelled.message();
  EXPECT_EQ(received, "pong");
  EXPECT_EQ(end, asio::error::eof) << end.message();
}

}  // namespace
}  // namespace quotarch::grpc::connection
