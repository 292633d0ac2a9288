// fetch_csv against the REST stand-in: statuses, body caps, error bodies, UTF-8, the query
// string, a missing terminal, and closed or reset connections with SIGPIPE at its default.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cerrno>
#include <string>
#include <vector>

#include "auth/known_secrets.h"
#include "rest/client.h"
#include "rest/csv.h"
#include "runtime/task.h"
#include "support/python_peer.h"
#include "support/shared_peer.h"

namespace quotarch::rest::client {
namespace {

using tests::support::PythonPeer;

// One peer process serves the whole suite and gets a reset command before each test. SIGPIPE is
// set to its default action first, so a write to a closed socket that the client failed to guard
// would end the test program.
class RestFetch : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ::signal(SIGPIPE, SIG_DFL);
    peer_.start({.script = "rest/server.py"});
  }
  static void TearDownTestSuite() { peer_.stop(); }
  void SetUp() override {
    // A fatal failure in SetUp makes gtest skip the test body, so the tests can use the peer
    // without checking it again.
    ASSERT_TRUE(peer_.running());
    ASSERT_TRUE(peer_->command("reset"));
  }

  static std::string base() { return "http://127.0.0.1:" + std::to_string(peer_->port()); }
  // The result of create is dereferenced unchecked, so it takes only URLs that the client accepts.
  static RestClient client(const std::string& url = base()) { return *RestClient::create(url); }

  // Runs the request to its end on the calling thread, so the query may live in this frame. The
  // body is copied into a string of its own and the error is moved out, so the caller holds
  // nothing of the fetched object.
  static RestResult<std::string> fetch(const RestClient& c, std::string_view path,
                                       std::vector<QueryPair> query) {
    auto r = runtime::block_on(fetch_csv(c, path, query));
    EXPECT_TRUE(r);
    auto& got = *r;
    if (!got) return vexa::unexpected(std::move(got.error()));
    return std::string(std::string_view(*got));
  }
  static std::string message(const RestResult<std::string>& r) {
    return r ? "<ok>" : Error::from(r.error()).get_if<Error::Transport>()->message.str();
  }

  static inline tests::support::SharedPeer peer_;
};

// The size tests send this cap, 268435456, and its successor as decimal text. Those literals have
// to follow if the constant changes.
constexpr std::uint64_t kCap = RestClient::kMaxBodyBytes;

TEST_F(RestFetch, EmptySuccessBodyIsEmptyText) {
  const RestClient c = client();
  auto r = fetch(c, "/fault", {{"kind", "sized"}, {"bytes", "0"}});
  ASSERT_TRUE(r) << message(r);
  EXPECT_EQ(*r, "");
  // Fetching does not judge an empty success body. It is the table parser that turns it into an
  // error.
  auto t = csv::Table::parse(*r);
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().get_if<RestError::Decode>()->message, "empty body");
}

TEST_F(RestFetch, DeclaredLengthCap) {
  const RestClient c = client();
  // Exactly the cap is still accepted. The limit refuses only what exceeds it.
  auto at_cap = fetch(c, "/fault", {{"kind", "sized"}, {"bytes", "268435456"}});
  ASSERT_TRUE(at_cap) << message(at_cap);
  EXPECT_EQ(at_cap->size(), kCap);
  // The body is withheld: only a refusal at the end of the headers can return.
  auto over = fetch(c, "/fault", {{"kind", "length"}, {"bytes", "268435457"}});
  ASSERT_FALSE(over);
  const auto* b = over.error().get_if<RestError::BodyTooLarge>();
  ASSERT_NE(b, nullptr);
  // The size reported here comes from the declared length, as no byte of the body has arrived.
  EXPECT_EQ(b->bytes, kCap + 1);
  EXPECT_EQ(b->cap, kCap);
  EXPECT_EQ(message(over), "REST response body too large: 268435457 bytes exceeds 268435456-byte cap");
}

TEST_F(RestFetch, UndeclaredLengthCapCountsTheCrossingFrame) {
  const RestClient c = client();
  // Chunked transfer announces no total, so the client has to count the bytes as they come in.
  auto at_cap = fetch(c, "/fault", {{"kind", "chunked"}, {"bytes", "268435456"}});
  ASSERT_TRUE(at_cap) << message(at_cap);
  EXPECT_EQ(at_cap->size(), kCap);
  auto over = fetch(c, "/fault", {{"kind", "chunked"}, {"bytes", "268435457"}});
  ASSERT_FALSE(over);
  const auto* b = over.error().get_if<RestError::BodyTooLarge>();
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->bytes, kCap + 1);  // the last frame is the single byte that crosses
}

TEST_F(RestFetch, StatusDecides) {
  // Success is the range 200 to 299. A redirect or an informational status counts as a failure.
  for (long s : {200L, 204L, 299L}) EXPECT_TRUE(is_success_status(s)) << s;
  for (long s : {0L, 100L, 199L, 300L, 302L, 400L, 404L, 500L}) EXPECT_FALSE(is_success_status(s)) << s;

  const RestClient c = client();
  auto ok = fetch(c, "/fault", {{"kind", "status"}, {"status", "299"}, {"body", "text:ms_of_day"}});
  ASSERT_TRUE(ok) << message(ok);
  EXPECT_EQ(*ok, "ms_of_day");
  struct Case {
    std::string status, body, message;
  };
  // Only the first line of an error body enters the message, and an empty body leaves the message
  // ending after the colon and space.
  const Case cases[] = {
      {"400", "text:bad request", "REST returned HTTP 400: bad request"},
      {"404", "two_lines", "REST returned HTTP 404: first line"},
      {"404", "empty", "REST returned HTTP 404: "},
      {"302", "text:moved", "REST returned HTTP 302: moved"},  // redirects are not followed
  };
  for (const Case& k : cases) {
    auto r = fetch(c, "/fault", {{"kind", "status"}, {"status", k.status}, {"body", k.body}});
    ASSERT_FALSE(r) << k.status;
    EXPECT_EQ(message(r), k.message);
    EXPECT_EQ(Error::from(r.error()).get_if<Error::Transport>()->kind,
              quotarch::error::TransportErrorKind::UnexpectedHttpStatus);
  }
}

TEST_F(RestFetch, ErrorBodyIsCutAndNotReadToTheEnd) {
  const RestClient c = client();
  auto multibyte = fetch(c, "/fault", {{"kind", "status"}, {"status", "500"}, {"body", "multibyte"}});
  ASSERT_FALSE(multibyte);
  const auto* h = multibyte.error().get_if<RestError::Http>();
  ASSERT_NE(h, nullptr);
  std::string expected;
  // The cut counts characters, not bytes: 4,096 two-byte characters make 8,192 bytes of UTF-8. A
  // cut by bytes would keep half as many.
  for (int i = 0; i < 4096; ++i) expected += "\u00e9";
  EXPECT_EQ(h->body, expected);
  // An endless error body: the first bytes are kept and the transfer ends.
  auto endless = fetch(c, "/fault", {{"kind", "status"}, {"status", "503"}, {"body", "endless"}});
  ASSERT_FALSE(endless);
  h = endless.error().get_if<RestError::Http>();
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(h->status, 503);
  EXPECT_EQ(h->body, std::string(4096, 'a'));
  // The client stays usable.
  EXPECT_TRUE(fetch(c, "/fault", {{"kind", "sized"}, {"bytes", "3"}}));
}

// An error body that quotes a secret the process keeps known (the historical client's session
// id and password), in any form, is withheld whole.
TEST_F(RestFetch, AnErrorBodyQuotingAKnownSecretIsWithheld) {
  // Both secrets are held by named locals, so they stay alive through every request below.
  const auto id = auth::known_secrets::Known::secret("0f8fad5b-d9cb-469f-a165-70867728950e");
  const auto password = auth::known_secrets::Known::secret("p&ss w\xC3\xB6rd");
  const RestClient c = client();
  // The second body carries the password form-encoded: & as %26, the space as + and the two bytes
  // of the umlaut as %C3%B6. Comparing with the plain text alone would miss it.
  for (const char* body : {"text:no session 0f8fad5b-d9cb-469f-a165-70867728950e",
                           "text:login=user%40example.com&pw=p%26ss+w%C3%B6rd"}) {
    SCOPED_TRACE(body);
    auto r = fetch(c, "/fault", {{"kind", "status"}, {"status", "401"}, {"body", body}});
    ASSERT_FALSE(r);
    EXPECT_EQ(message(r),
              "REST returned HTTP 401: <withheld: the reply may quote the request's credentials>");
  }
}

// A server that asks for a renegotiation (an https base URL) gets the refusal: one ClientHello
// on the connection, and the request fails.
TEST_F(RestFetch, ARenegotiationTheServerAsksForIsRefused) {
  auto p = PythonPeer::start({.script = "renegotiate/server.py"});
  ASSERT_TRUE(p) << p.error();
  auto& server = **p;
  ::setenv("SSL_CERT_FILE", server.ca_path().c_str(), 1);
  // SSL_CERT_FILE names the peer's CA while the client is created and used. It is unset before the
  // first assertion that can leave the test early, so later tests do not inherit it.
  const RestClient c = client("https://localhost:" + std::to_string(server.port()));
  auto r = fetch(c, "/v3/option/history/quote", {{"format", "csv"}});
  ::unsetenv("SSL_CERT_FILE");
  ASSERT_FALSE(r);
  auto hellos = server.command("hellos");
  ASSERT_TRUE(hellos) << hellos.error();
  // Failure alone would not show how the exchange went. The list must hold a single 1, whereas
  // agreeing to renegotiate would send a second ClientHello.
  EXPECT_EQ(*hellos, nlohmann::json::array({1})) << message(r);
}

TEST_F(RestFetch, InvalidUtf8) {
  const RestClient c = client();
  auto r = fetch(c, "/fault", {{"kind", "invalid_utf8"}});
  ASSERT_FALSE(r);
  EXPECT_EQ(message(r),
            "REST CSV decode at row 0: response body is not valid UTF-8: "
            "invalid utf-8 sequence of 1 bytes from index 18");

  struct Case {
    std::string_view bytes;
    std::optional<std::string_view> fault;
  };
  // "Incomplete" means that the input ended inside a sequence that was still well formed.
  // "Invalid" means that a byte cannot continue it: E2 82 at the end is incomplete, but followed
  // by x it is a fault of 2 bytes. The index is the byte offset where the sequence starts.
  const Case cases[] = {
      {"plain \xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", std::nullopt},
      {"ab\xE2\x82", "incomplete utf-8 byte sequence from index 2"},
      {"ab\xE2\x82x", "invalid utf-8 sequence of 2 bytes from index 2"},
      {"\xC0\x80", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"\xED\xA0\x80", "invalid utf-8 sequence of 1 bytes from index 0"},  // a surrogate
      {"0123456789\xF4\x90\x80\x80", "invalid utf-8 sequence of 1 bytes from index 10"},
      {"0123456789\xF0\x9F\x98", "incomplete utf-8 byte sequence from index 10"},
  };
  for (const Case& k : cases) EXPECT_EQ(utf8_fault(k.bytes), k.fault) << k.bytes;
}

TEST_F(RestFetch, QueryStringAndUrl) {
  const RestClient c = client();
  // A pair with an empty value is dropped. The rest is form-encoded: a space becomes +, while &,
  // =, ~, / and the bytes of non-ASCII characters become percent escapes, and * - . _ pass
  // unchanged.
  auto r = fetch(c, "/fault",
                 {{"kind", "echo"}, {"absent", ""}, {"q", "x y&z=w"}, {"s", "*-._~/\xC3\xA9"}});
  ASSERT_TRUE(r) << message(r);
  EXPECT_EQ(*r, "/fault?kind=echo&q=x+y%26z%3Dw&s=*-._%7E%2F%C3%A9");

  // The base URL is joined to the path as it stands, so its trailing slash yields a double one.
  // Only the recorded target matters here, hence the ignored result.
  const RestClient slash = client(base() + "/");
  (void)fetch(slash, "/v3/option/history/quote", {{"format", "csv"}});
  auto targets = peer_->command("requests");
  ASSERT_TRUE(targets);
  EXPECT_EQ(targets->back(), "//v3/option/history/quote?format=csv");
}

TEST_F(RestFetch, NoTerminalIsConnectionClosed) {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  // The port is zero, so the system picks a free one and getsockname reads it back. Closing the
  // socket then leaves a port that refuses connections.
  ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&a), len), 0);
  ASSERT_EQ(::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len), 0);
  ::close(s);  // nothing listens there now
  const RestClient c = client("http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)));
  auto r = fetch(c, "/v3/option/history/quote", {{"format", "csv"}});
  ASSERT_FALSE(r);
  const Error e = Error::from(r.error());
  EXPECT_EQ(e.get_if<Error::Transport>()->kind, quotarch::error::TransportErrorKind::ConnectionClosed);
  EXPECT_EQ(message(r).rfind("REST transport: ", 0), 0u) << message(r);
}

TEST_F(RestFetch, ClosedAndResetConnectionsLeaveTheProcessAlive) {
  // signal returns the previous action, so this also checks that the earlier client use left
  // SIGPIPE at its default.
  ASSERT_EQ(::signal(SIGPIPE, SIG_DFL), SIG_DFL);
  const RestClient c = client();
  // The peer closes a connection it announced as reusable: the next request must not die
  // writing to it.
  for (int i = 0; i < 5; ++i) {
    // Every round after the first may find a pooled connection that the peer has closed. The
    // request must still succeed.
    auto r = fetch(c, "/fault", {{"kind", "close_after"}});
    ASSERT_TRUE(r) << message(r);
    EXPECT_EQ(*r, "ms_of_day,date\n");
  }
  auto reset = fetch(c, "/fault", {{"kind", "reset"}});
  ASSERT_FALSE(reset);
  EXPECT_EQ(message(reset).rfind("REST transport: ", 0), 0u) << message(reset);
  // A connection lost inside the body is an error. The part already received is not passed off as
  // a short answer.
  auto cut = fetch(c, "/fault", {{"kind", "close_mid_body"}});
  ASSERT_FALSE(cut);
  EXPECT_EQ(message(cut).rfind("REST transport: ", 0), 0u) << message(cut);
  EXPECT_TRUE(fetch(c, "/fault", {{"kind", "sized"}, {"bytes", "1"}}));
}

TEST(RestSigpipe, BlockedWhileDrivingAndDiscarded) {
  ASSERT_EQ(::signal(SIGPIPE, SIG_DFL), SIG_DFL);
  int fds[2];
  // With the other end closed, a write to fds[0] fails with EPIPE and raises SIGPIPE in the
  // writing thread.
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  ::close(fds[1]);
  {
    // On leaving the scope the guard must discard the pending signal before it restores the mask.
    // Unblocking first would deliver it, and the default action ends the process.
    SigpipeBlock guard;
    EXPECT_EQ(::write(fds[0], "x", 1), -1);  // would end the process without the guard
    EXPECT_EQ(errno, EPIPE);
  }
  sigset_t now;
  // With a null set the call changes nothing and only reads the current mask.
  pthread_sigmask(SIG_BLOCK, nullptr, &now);
  EXPECT_FALSE(sigismember(&now, SIGPIPE));
  sigset_t pending;
  sigpending(&pending);
  EXPECT_FALSE(sigismember(&pending, SIGPIPE));
  ::close(fds[0]);
}

}  // namespace
}  // namespace quotarch::rest::client
