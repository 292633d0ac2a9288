#include "strevo/connection/connection.h"

#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>

#include "auth/creds/credentials.h"
#include "observability/testing.h"
#include "strevo/framing/framing.h"
#include "strevo/io_loop/login.h"
#include "support/python_peer.h"
#include "support/test_time.h"
#include "support/tls_server.h"

namespace quotarch::strevo::connection {
namespace {

using namespace std::chrono_literals;
using tests::support::PeerOptions;
using tests::support::PythonPeer;

// Sets VANTREL_STREVO_PIN for one scope.
struct ScopedPin {
  explicit ScopedPin(const std::string& value) { setenv("VANTREL_STREVO_PIN", value.c_str(), 1); }
  ~ScopedPin() { unsetenv("VANTREL_STREVO_PIN"); }
};

std::unique_ptr<PythonPeer> start(std::vector<std::string> args = {}) {
  args.insert(args.begin(), "--control=stdio");
  auto peer = PythonPeer::start({.script = "strevo/server.py", .args = args});
  EXPECT_TRUE(peer) << (peer ? "" : peer.error());
  return peer ? std::move(*peer) : nullptr;
}

auth::creds::Credentials creds() {
  return auth::creds::Credentials::make("user@example.com", auth::creds::WipedString("pw"));
}

Result<io_loop::login::Session> connect_and_log_in(std::uint16_t port, const std::string& host) {
  auto conn = connect_to_servers({{host, port}}, 2000ms, 5000ms);
  if (!conn) return vexa::unexpected(std::move(conn.error()));
  return io_loop::login::log_in(*conn->first, conn->second, creds(), io_loop::login::kDefaultLoginTimeout, 5000ms);
}

TEST(StrevoTls, PinnedKeyLogsInOnlyUnderThePinnedName) {
  auto peer = start();
  ASSERT_TRUE(peer);
  const std::string spki = peer->info()["spki_sha256"];
  {
    ScopedPin pin("localhost=" + spki);
    auto ok = connect_and_log_in(peer->port(), "localhost");
    ASSERT_TRUE(ok) << ok.error().to_string();

    auto by_ip = connect_and_log_in(peer->port(), "127.0.0.1");
    ASSERT_FALSE(by_ip);
    EXPECT_TRUE(by_ip.error().is<Error::Io>()) << by_ip.error().to_string();
  }
  {
    ScopedPin pin("localhost=" + std::string(64, 'a'));
    auto other = connect_and_log_in(peer->port(), "localhost");
    ASSERT_FALSE(other);
    ASSERT_TRUE(other.error().is<Error::Io>());
    EXPECT_NE(other.error().to_string().find(
                  "STREVO SPKI pin mismatch: presented leaf SubjectPublicKeyInfo did not match the "
                  "expected Vantrel pin for host \"localhost\""),
              std::string::npos)
        << other.error().to_string();
  }
  {
    ScopedPin pin("localhost=xyz");
    auto bad = connect_to_servers({{"localhost", peer->port()}}, 2000ms, 5000ms);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().get_if<Error::Config>()->message.view().rfind("VANTREL_STREVO_PIN: ", 0), 0u);
  }
}

// A server that asks for a renegotiation once the handshake is done gets the refusal: one
// ClientHello on the connection, and the login fails.
TEST(StrevoTls, ARenegotiationTheServerAsksForIsRefused) {
  auto p = PythonPeer::start({.script = "renegotiate/server.py"});
  ASSERT_TRUE(p) << p.error();
  auto& server = **p;
  ScopedPin pin("localhost=" + server.info()["spki_sha256"].get<std::string>());
  auto session = connect_and_log_in(server.port(), "localhost");
  ASSERT_FALSE(session);
  auto hellos = server.command("hellos");
  ASSERT_TRUE(hellos) << hellos.error();
  EXPECT_EQ(*hellos, nlohmann::json::array({1})) << session.error().to_string();
}

TEST(StrevoTls, ExpiredCertificateWithThePinnedKeyPasses) {
  auto peer = start({"--cert=expired"});
  ASSERT_TRUE(peer);
  ScopedPin pin("localhost=" + std::string(peer->info()["spki_sha256"]));
  auto ok = connect_and_log_in(peer->port(), "localhost");
  EXPECT_TRUE(ok) << ok.error().to_string();
}

TEST(StrevoTls, FailingEndpointsAreSkippedWithWarnings) {
  auto peer = start();
  ASSERT_TRUE(peer);
  ScopedPin pin("localhost=" + std::string(peer->info()["spki_sha256"]));
  observability::testing::LogCapture logs(observability::log::Level::Warn);
  // Port 1 refuses; the ".invalid" name never resolves.
  auto conn = connect_to_servers(
      {{"127.0.0.1", 1}, {"strevo.example.invalid", 20000}, {"localhost", peer->port()}}, 2000ms,
      5000ms);
  ASSERT_TRUE(conn) << conn.error().to_string();
  EXPECT_EQ(conn->second, "localhost:" + std::to_string(peer->port()));
  int warnings = 0;
  for (const auto& e : logs.events()) warnings += e.message == "STREVO connection failed";
  EXPECT_EQ(warnings, 2);

  auto none = connect_to_servers({{"strevo.example.invalid", 20000}}, 2000ms, 5000ms);
  ASSERT_FALSE(none);
  EXPECT_NE(none.error().to_string().find("DNS resolution failed for 'strevo.example.invalid:20000': "),
            std::string::npos);
  // Every endpoint that failed is named, with why, in the order tried.
  auto both = connect_to_servers({{"127.0.0.1", 1}, {"strevo.example.invalid", 20000}}, 2000ms, 5000ms);
  ASSERT_FALSE(both);
  const auto text = both.error().to_string();
  EXPECT_TRUE(both.error().is<Error::Strevo>()) << "the last endpoint's kind of error";
  EXPECT_NE(text.find("no streaming server could be reached; tried 2: 127.0.0.1:1 (IO error: "), std::string::npos)
      << text;
  EXPECT_NE(text.find("; strevo.example.invalid:20000 (STREVO error (ConnectionRefused): DNS resolution failed for "
                      "'strevo.example.invalid:20000': "),
            std::string::npos)
      << text;
  EXPECT_EQ(connect_to_servers({}, 2000ms, 5000ms).error().to_string(),
            "STREVO error (ConnectionRefused): no servers configured");
}

TEST(StrevoTls, LoginAgainstTheStandIn) {
  auto peer = start();
  ASSERT_TRUE(peer);
  ScopedPin pin("localhost=" + std::string(peer->info()["spki_sha256"]));
  nlohmann::json setup = nlohmann::json::parse(R"({
    "accounts": {"user@example.com": "pw"},
    "login": {"permissions": "STOCK.PRO", "before": [{"code": 10, "payload": "00"}, {"code": 4}]}
  })");
  ASSERT_TRUE(peer->command("configure", setup));
  auto ok = connect_and_log_in(peer->port(), "localhost");
  ASSERT_TRUE(ok) << ok.error().to_string();
  EXPECT_EQ(ok->permissions, "STOCK.PRO");
  ASSERT_EQ(ok->held.size(), 2u);
  auto frames = peer->command("frames");
  ASSERT_TRUE(frames);
  ASSERT_GE(frames->size(), 1u);
  EXPECT_EQ((*frames)[0]["code"], 0);
  EXPECT_EQ((*frames)[0]["payload"], "00001075736572406578616d706c652e636f6d7077");

  ASSERT_TRUE(peer->command("configure",
                            nlohmann::json::parse(R"({"accounts": {"user@example.com": "x"}})")));
  auto refused = connect_and_log_in(peer->port(), "localhost");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(),
            "STREVO error (Disconnected): server rejected login: InvalidCredentials");

  // 126 + 126 bytes fit one frame; one byte more is refused before anything is written.
  auto conn = connect_to_servers({{"localhost", peer->port()}}, 2000ms, 5000ms);
  ASSERT_TRUE(conn);
  auto big = io_loop::login::log_in(
      *conn->first, conn->second,
      auth::creds::Credentials::make(std::string(126, 'u'), auth::creds::WipedString(std::string(127, 'p'))),
      io_loop::login::kDefaultLoginTimeout, 5000ms);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().to_string(),
            "STREVO error (ProtocolError): frame payload too large: 256 bytes (max 255)");
}

TEST(StrevoTls, WriteToAClosedConnectionIsAnIoErrorNotASignal) {
  auto peer = start();
  ASSERT_TRUE(peer);
  ScopedPin pin("localhost=" + std::string(peer->info()["spki_sha256"]));
  auto conn = connect_to_servers({{"localhost", peer->port()}}, 2000ms, 5000ms);
  ASSERT_TRUE(conn);
  auto session = io_loop::login::log_in(*conn->first, conn->second, creds(), io_loop::login::kDefaultLoginTimeout, 5000ms);
  ASSERT_TRUE(session) << session.error().to_string();
  ASSERT_TRUE(peer->command("fault", nlohmann::json::parse(R"({"now": true})")));
  // Writes go on until the close has reached this end; from then on they fail.
  Result<void> w;
  tests::support::eventually([&] {
    w = framing::write_raw_frame(*conn->first, 10, std::vector<std::uint8_t>(200, 0));
    return !w;
  });
  ASSERT_FALSE(w) << "writes to a closed connection fail";
  EXPECT_TRUE(w.error().is<Error::Io>()) << w.error().to_string();
}

// A connection whose bytes come one at a time, each in a socket read of its own: the handshake,
// the login and, once the stream is pumped, every TLS record are put together across the reads;
// a pumped read that hears nothing for the read timeout says so and leaves the stream usable.
TEST(StrevoTls, RecordsArrivingAByteAtATimeAreReadWhole) {
  auto peer = start();
  ASSERT_TRUE(peer);
  ASSERT_TRUE(peer->command("configure", {{"ping", nullptr}}));  // only the bytes sent below come
  ScopedPin pin("localhost=" + std::string(peer->info()["spki_sha256"]));
  auto relay = PythonPeer::start({.script = "relay/server.py", .args = {"--upstream", std::to_string(peer->port())}});
  ASSERT_TRUE(relay) << relay.error();
  ASSERT_TRUE((*relay)->command("trickle", {{"count", 1}, {"interval", 0.0005}}));
  auto conn = connect_to_servers({{"localhost", (*relay)->port()}}, 2000ms, 5000ms);
  ASSERT_TRUE(conn) << conn.error().to_string();
  TlsStream& stream = *conn->first;
  auto session = io_loop::login::log_in(stream, conn->second, creds(), io_loop::login::kDefaultLoginTimeout, 5000ms);
  ASSERT_TRUE(session) << session.error().to_string();
  ASSERT_FALSE(stream.set_read_timeout(50ms));
  ASSERT_FALSE(stream.pump(nullptr));

  std::uint8_t buf[4096];
  const auto quiet = stream.read_some(buf);
  EXPECT_TRUE(framing::is_timed_out(quiet.ec)) << quiet.ec.message();

  // Three frames in one record, then one in a record of its own.
  const auto frames = nlohmann::json::parse(R"([{"code": 23, "payload": "0102030405060708090a"},
                                                  {"code": 10, "payload": "00"}, {"code": 30}])");
  ASSERT_TRUE(peer->command("send", {{"frames", frames}}));
  ASSERT_TRUE(peer->command("send", {{"frames", nlohmann::json::array()}, {"raw", "031701d0ff"}}));
  const std::vector<std::uint8_t> expected = {10, 23, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 1, 10, 0, 0, 30, 3, 23, 1, 0xd0, 0xff};
  std::vector<std::uint8_t> got;
  std::size_t reads = 0;
  tests::support::eventually([&] {
    const auto r = stream.read_some(buf);
    if (r.ec) {
      EXPECT_TRUE(framing::is_timed_out(r.ec)) << r.ec.message();
      return !framing::is_timed_out(r.ec);
    }
    ++reads;
    got.insert(got.end(), buf, buf + r.n);
    return r.n == 0 || got.size() >= expected.size();
  }, 30s, 0ms);
  EXPECT_EQ(got, expected);
  EXPECT_EQ(reads, 2u) << "one read a record";
}

// Bytes for a pumped stream to write, as the I/O loop's pending writes hand them over.
struct Up : PendingWrites {
  TlsStream* stream = nullptr;
  const std::string* bytes = nullptr;
  std::size_t at = 0;
  std::error_code ec;
  bool wants_write() const override { return !ec && at < bytes->size(); }
  void on_writable() override {
    while (wants_write()) {
      const auto r = stream->write_some(
          {reinterpret_cast<const std::uint8_t*>(bytes->data()) + at, bytes->size() - at});
      if (r.ec) ec = r.ec;
      if (r.n == 0) return;
      at += r.n;
    }
  }
};

// A connection to the tests' own TLS server, pumped (serving `writes`) with a short read timeout;
// a send buffer of `send_buffer` bytes when that is not 0.
std::unique_ptr<TlsStream> pumped(std::uint16_t port, PendingWrites* writes = nullptr, int send_buffer = 0) {
  auto conn = connect_to_servers({{"localhost", port}}, 2000ms, 5000ms);
  EXPECT_TRUE(conn) << conn.error().to_string();
  if (!conn) return nullptr;
  std::unique_ptr<TlsStream> stream = std::move(conn->first);
  if (send_buffer > 0) {
    EXPECT_EQ(::setsockopt(stream->native_handle(), SOL_SOCKET, SO_SNDBUF, &send_buffer, sizeof send_buffer), 0);
  }
  stream->lift_read_bound();
  EXPECT_FALSE(stream->set_read_timeout(50ms));
  EXPECT_FALSE(stream->pump(writes));
  return stream;
}

// Reads into `into` until `done` holds or the stream ends (a minute at most); the end's error,
// none for the server's close notification.
std::error_code read_until(TlsStream& stream, std::string& into, const std::function<bool()>& done) {
  std::vector<std::uint8_t> buf(64 << 10);
  std::error_code end;
  tests::support::eventually([&] {
    for (;;) {
      if (done()) return true;
      const auto r = stream.read_some(buf);
      into.append(reinterpret_cast<const char*>(buf.data()), r.n);
      if (framing::is_timed_out(r.ec)) return false;
      end = r.ec;
      if (r.ec || r.n == 0) return true;
    }
  }, 60s, 0ms);
  return end;
}

// Pumped, as the I/O loop drives it: the server asks for a KeyUpdate before every record it
// sends and reads nothing meanwhile, so the pending writes wait for room all along while the
// reads answer each request. Every round arrives whole both ways.
TEST(StrevoTls, KeyUpdatesAnsweredWhileAPumpedWriteWaitsLoseNothing) {
  using tests::support::pattern;
  // More than the socket buffers on both sides hold, so that the write waits for room.
  const std::string up = pattern(8 << 20, 6);
  const std::string down = pattern(1 << 20, 7);
  ScopedPin pin("localhost=" + tests::support::identity_spki_sha256());
  for (int round = 0; round < 5 && !HasFailure(); ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::string received_up;  // read once the server is done
    std::string received_down;
    std::error_code end;
    Up writes;
    {
      tests::support::TlsServer server(
          [&](SSL* ssl, int fd) { tests::support::key_update_flood(ssl, fd, down, up.size(), received_up); }, false);
      writes.bytes = &up;
      auto stream = pumped(server.port(), &writes);
      ASSERT_TRUE(stream);
      writes.stream = stream.get();
      writes.on_writable();
      // Until the server's close notification, which follows the last byte it read.
      end = read_until(*stream, received_down, [] { return false; });
    }
    EXPECT_FALSE(end) << end.message();
    EXPECT_FALSE(writes.ec) << writes.ec.message();
    EXPECT_TRUE(received_down == down) << received_down.size() << " bytes came of " << down.size();
    EXPECT_TRUE(received_up == up) << received_up.size() << " bytes came of " << up.size();
  }
}

// Pumped, the server asks for a KeyUpdate before every record, sends its close notification and,
// once the client's socket has taken every byte, resets the connection; the client reads the
// last records only then, so that the answers to their KeyUpdates cannot go. Every record that
// came is read, the stream ends at the close notification, and a write reports the failed send.
TEST(StrevoTls, WhatCameIsReadWholeThoughTheAnswersToKeyUpdatesCannotGo) {
  const std::string down = tests::support::pattern(2 << 20, 8);
  constexpr std::size_t kLate = 1 << 10;  // the last record, read once the server has gone
  ScopedPin pin("localhost=" + tests::support::identity_spki_sha256());
  for (int round = 0; round < 5 && !HasFailure(); ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::string received;
    std::error_code end;
    framing::IoRead wrote;
    std::atomic<bool> send_late{false};
    {
      tests::support::TlsServer server(
          [&](SSL* ssl, int fd) { tests::support::key_updates_then_reset(ssl, fd, down, kLate, send_late); },
          false);
      auto stream = pumped(server.port());
      ASSERT_TRUE(stream);
      end = read_until(*stream, received, [&] { return received.size() >= down.size() - kLate; });
      send_late = true;
      ASSERT_FALSE(end) << "the stream ended early: " << end.message();
      ASSERT_TRUE(tests::support::eventually([&] { return server.closed(); }, 60s));
      end = read_until(*stream, received, [] { return false; });
      const std::uint8_t late[] = {'l', 'a', 't', 'e'};
      wrote = stream->write_some(late);
    }
    EXPECT_FALSE(end) << end.message();
    EXPECT_TRUE(received == down) << received.size() << " bytes came of " << down.size();
    EXPECT_TRUE(wrote.ec == std::error_code(ECONNRESET, std::system_category()) ||
                wrote.ec == std::error_code(EPIPE, std::system_category()))
        << wrote.ec.message();
  }
}

// Pumped, the server sends a fatal alert while the pending writes wait for room: the read ends
// naming the alert, and so does the write, whether the server then reads again or resets the
// connection.
TEST(StrevoTls, AFatalAlertMidWriteIsNamedByTheReadAndTheWrite) {
  const std::string up = tests::support::pattern(8 << 20, 9);
  ScopedPin pin("localhost=" + tests::support::identity_spki_sha256());
  for (const bool reset : {false, true}) {
    SCOPED_TRACE(reset ? "then a reset" : "then reading");
    std::atomic<bool> read_ended{false};
    tests::support::TlsServer server(
        [&](SSL* ssl, int fd) { tests::support::fatal_alert(ssl, fd, read_ended, reset); }, false);
    Up writes;
    writes.bytes = &up;
    auto stream = pumped(server.port(), &writes);
    ASSERT_TRUE(stream);
    writes.stream = stream.get();
    writes.on_writable();
    std::string received;
    const std::error_code end = read_until(*stream, received, [] { return false; });
    const std::string read_text = Error::io(end, error::ours(stream->take_error_detail())).to_string();
    read_ended = true;
    tests::support::eventually([&] {
      writes.on_writable();
      return !writes.wants_write();
    }, 60s, 1ms);
    const std::string write_text = Error::io(writes.ec, error::ours(stream->take_error_detail())).to_string();
    for (const auto& [what, text] : {std::pair{"read", read_text}, std::pair{"write", write_text}}) {
      EXPECT_NE(text.find("alert bad record mac"), std::string::npos) << what << ": " << text;
    }
  }
}

// The two steps of a server script that writes only once the client's handshake is done: the
// script raises `accepted` as it starts (its accept took the client's Finished, so the client's
// handshake is over), then waits for `open`.
struct OpenGate {
  std::atomic<bool> accepted{false};
  std::atomic<bool> open{false};
  void wait_open() {
    accepted = true;
    tests::support::eventually([&] { return open.load(); }, 60s, 1ms);
  }
};

// `pumped`, its handshake done while the server's script waits in `gate`, which then opens. The
// reads go on until the server has accepted, however late its thread runs.
std::unique_ptr<TlsStream> pumped_then_open(std::uint16_t port, OpenGate& gate) {
  auto stream = pumped(port);
  if (!stream) return nullptr;
  std::uint8_t buf[64];
  const bool accepted = tests::support::eventually([&] {
    const auto r = stream->read_some(buf);  // nothing comes before `open`
    EXPECT_TRUE(framing::is_timed_out(r.ec)) << r.ec.message();
    return gate.accepted.load() || !framing::is_timed_out(r.ec);
  }, 60s, 1ms);
  EXPECT_TRUE(accepted && gate.accepted) << "the server did not accept the connection";
  gate.open = true;
  return stream;
}

// Pumped, closed in good order while the server's bytes wait unread: the last record and the
// close notification reach a server that reads them only once the close has begun (a socket
// closed with unread input is reset, which throws away what it had not sent), and the close
// ends when the server closes its side. Against a server that reads nothing, the close ends at
// its bound and counts the bytes the server never acknowledged.
TEST(StrevoTls, ACloseInGoodOrderDeliversTheLastRecordOrCountsWhatDidNotGo) {
  const std::string last = tests::support::pattern(16 << 10, 5);
  ScopedPin pin("localhost=" + tests::support::identity_spki_sha256());
  for (const bool reads : {true, false}) {
    SCOPED_TRACE(reads ? "a server that reads late" : "a server that reads nothing");
    OpenGate gate;
    std::atomic<bool> closing{false};
    std::atomic<bool> closed{false};
    std::string got;
    bool notified = false;
    TlsStream::Undelivered undelivered;
    {
      tests::support::TlsServer server(
          [&](SSL* ssl, int) {
            gate.wait_open();
            (void)SSL_write(ssl, "unread", 6);
            tests::support::eventually([&] { return closing.load(); }, 60s, 1ms);
            if (!reads) {
              tests::support::eventually([&] { return closed.load(); }, 60s, 1ms);
              return;
            }
            char buf[4096];
            int n = 0;
            while ((n = SSL_read(ssl, buf, sizeof buf)) > 0) got.append(buf, static_cast<std::size_t>(n));
            notified = SSL_get_error(ssl, n) == SSL_ERROR_ZERO_RETURN;
          },
          false, 4096);
      auto stream = pumped_then_open(server.port(), gate);
      ASSERT_TRUE(stream);
      ASSERT_TRUE(tests::support::eventually([&] {
        int waiting = 0;
        return ::ioctl(stream->native_handle(), FIONREAD, &waiting) == 0 && waiting > 0;
      })) << "the server's record did not come";
      const auto wrote = stream->write_some({reinterpret_cast<const std::uint8_t*>(last.data()), last.size()});
      ASSERT_FALSE(wrote.ec) << wrote.ec.message();
      ASSERT_EQ(wrote.n, last.size());
      closing = true;
      const auto bound = reads ? tests::support::scaled(60s) : std::chrono::milliseconds(200);
      undelivered = stream->close_in_order(std::chrono::steady_clock::now() + bound);
      closed = true;
    }
    if (reads) {
      EXPECT_FALSE(undelivered.error) << undelivered.error.message();
      EXPECT_EQ(undelivered.bytes, 0u);
      EXPECT_TRUE(got == last) << got.size() << " bytes came of " << last.size();
      EXPECT_TRUE(notified) << "no close notification";
    } else {
      EXPECT_EQ(undelivered.error, std::errc::timed_out) << undelivered.error.message();
      EXPECT_GT(undelivered.bytes, 0u);
    }
  }
}

// A server that sends without pause and reads nothing (its small receive buffer full of the
// client's last record) holds a close in good order no longer than its bound: every read of the
// close looks at the clock.
TEST(StrevoTls, AServerThatSendsWithoutPauseHoldsACloseNoLongerThanItsBound) {
  const std::string last = tests::support::pattern(64 << 10, 7);
  ScopedPin pin("localhost=" + tests::support::identity_spki_sha256());
  OpenGate gate;
  std::atomic<bool> closed{false};
  TlsStream::Undelivered undelivered;
  std::chrono::milliseconds took{0};
  {
    tests::support::TlsServer server(
        [&](SSL*, int fd) {
          gate.wait_open();
          // Bytes below the TLS layer: only the close reads them.
          const std::string flood(256 << 10, 'x');
          while (!closed && ::send(fd, flood.data(), flood.size(), MSG_NOSIGNAL) > 0) {
          }
        },
        false, 4096);
    auto stream = pumped_then_open(server.port(), gate);
    ASSERT_TRUE(stream);
    for (std::size_t at = 0; at < last.size();) {
      const auto wrote = stream->write_some({reinterpret_cast<const std::uint8_t*>(last.data()) + at, last.size() - at});
      ASSERT_FALSE(wrote.ec) << wrote.ec.message();
      if (wrote.n == 0) break;  // the rest would wait for room
      at += wrote.n;
    }
    const auto start = std::chrono::steady_clock::now();
    undelivered = stream->close_in_order(start + 1s);
    took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    closed = true;
  }
  EXPECT_EQ(undelivered.error, std::errc::timed_out) << undelivered.error.message();
  EXPECT_GT(undelivered.bytes, 0u);
  EXPECT_LT(took, 1s + tests::support::scaled(100ms));
}

// Pumped, a server that asks for a KeyUpdate with every record and reads none of the answers:
// the client's memory for them stays within the backlog's limit, and its reads end there,
// saying that the server stopped reading.
TEST(StrevoTls, AServerThatReadsNoAnswersEndsTheStreamAtTheLimit) {
  ScopedPin pin("localhost=" + tests::support::identity_spki_sha256());
  tests::support::TlsServer server(tests::support::key_updates_unread, false, 4096);
  // A small send buffer, as the backlog must fill only once the socket's buffer has.
  auto stream = pumped(server.port(), nullptr, 4096);
  ASSERT_TRUE(stream);
  std::string received;
  std::size_t most_held = 0;
  const std::error_code end = read_until(*stream, received, [&] {
    most_held = std::max(most_held, stream->backlog_memory());
    return false;
  });
  EXPECT_EQ(end, common::peer_stopped_reading()) << end.message();
  const std::string text = Error::io(end, error::ours(stream->take_error_detail())).to_string();
  EXPECT_NE(text.find("the server stopped reading"), std::string::npos) << text;
  EXPECT_LE(most_held, common::SendBacklog::kLimit);
}

}  // namespace
}  // namespace quotarch::strevo::connection
