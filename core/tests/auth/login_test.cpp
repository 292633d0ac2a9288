// The Galdor login against the HTTPS stand-in: request form, reply matrix, retries, the URL and
// redirect rules, certificate verification, the access-key setting and abandonment.

#include "auth/galdor/login.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>

#include "auth/galdor_peer.h"
#include "observability/testing.h"
#include "runtime/time.h"

namespace quotarch::auth::testing {
namespace {

using galdor::authenticate_at;
using nlohmann::json;
namespace obs = observability;
// Drives authenticate_at against local Python servers and checks what the caller gets back as well
// as what the server saw. A typical test queues replies with script(), runs the login to its end
// on the test thread, then reads the outcome, the recorded requests and the captured logs and
// metrics. Scripted replies are used up one per request, and the record of requests grows for as
// long as a server runs, so counts within a test are cumulative. Log and metrics captures have to
// exist before the login they observe. The settings are environment variables that SetUp writes
// again for each test, which lets a test change or unset them.
constexpr const char* kId = "0f8fad5b-d9cb-469f-a165-70867728950e";

// Decodes two digits at a time, so "61ff" gives the bytes 0x61 and 0xFF. An odd digit at the end
// is dropped, and std::stoi throws if a pair does not start with a hex digit.
std::string from_hex(const std::string& hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return out;
}

// Each recorded header is a pair of name and value. Only the recorded name is lowered before the
// comparison, so callers must pass the name in lower case. The first match wins, and "<absent>"
// keeps a missing header distinct from one sent with an empty value.
std::string header(const json& request, std::string name) {
  for (const auto& h : request["headers"]) {
    std::string k = h[0];
    // The cast to unsigned char is required: std::tolower is undefined for negative values other
    // than EOF, which a plain char above 0x7F can be.
    for (auto& c : k) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (k == name) return h[1];
  }
  return "<absent>";
}

class GaldorLogin : public GaldorPeerTest {
 protected:
  // The mixed-case address shows that the login posts it in lower case. The password holds a
  // quote, which JSON must escape, and a two-byte UTF-8 letter, which must go out as it is.
  creds::Credentials creds_ =
      creds::Credentials::make("User@Example.com", creds::WipedString("pa\"ss w\xC3\xB6rd"));
};

TEST_F(GaldorLogin, PostsTheBodyAndHeadersAndReturnsTheReplyVerbatim) {
  // Upper case is a valid UUID spelling but not the canonical one, so getting it back unchanged
  // proves that the id is not normalised on the way.
  const std::string upper = "0F8FAD5B-D9CB-469F-A165-70867728950E";
  script(json::array({{{"session_id", upper}}}));
  obs::testing::LogCapture logs;
  obs::testing::MetricsCapture metrics;
  const std::string u = url();
  auto reply = run(authenticate_at(u, creds_));
  ASSERT_TRUE(reply.has_value()) << reply.error().to_string();
  EXPECT_EQ(reply->session_id, upper);
  ASSERT_TRUE(reply->user.has_value());
  EXPECT_EQ(reply->user->max_concurrent_requests(), 4u);

  const json recorded = requests();
  // This has to stop the test on a mismatch, because indexing a const json array past its end is
  // undefined.
  ASSERT_EQ(recorded.size(), 1u);
  EXPECT_EQ(recorded[0]["path"], "/identity/terminal/auth_user");
  EXPECT_EQ(header(recorded[0], "kestrium-key"), kAccessKey);
  EXPECT_EQ(header(recorded[0], "accept"), "application/json");
  EXPECT_EQ(header(recorded[0], "content-type"), "application/json");
  EXPECT_EQ(header(recorded[0], "user-agent"), "<absent>");
  // Compared as raw bytes, which pins the key order, the absence of whitespace and the escaping,
  // none of which a comparison of parsed JSON would notice.
  EXPECT_EQ(from_hex(recorded[0]["body_hex"]),
            "{\"email\":\"user@example.com\",\"password\":\"pa\\\"ss w\xC3\xB6rd\"}");

  const auto events = logs.sink().events_of("quotarch::auth::galdor");
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].message, "authenticating against Galdor API");
  EXPECT_EQ(events[0].field("email_prefix")->value, "use...@example.com");
  EXPECT_EQ(events[1].message, "Galdor auth URL");
  EXPECT_EQ(events[2].message, "authenticated successfully (session_id redacted)");
  // Walks the events of every target, not just the login's own, so a secret logged by a lower
  // layer fails here too.
  for (const auto& e : logs.events()) {
    for (const auto& f : e.fields) {
      // The password is searched for by its last word. An escaped copy would write the quote as \"
      // and so would not contain the whole password, but it would still contain this part.
      for (const std::string& secret :
           {std::string("w\xC3\xB6rd"), upper, std::string(kAccessKey)}) {
        EXPECT_EQ(f.value.find(secret), std::string::npos) << e.message;
      }
    }
  }
  EXPECT_EQ(metrics.recorder().counter("quotarch.auth.requests"), 1u);
  EXPECT_EQ(metrics.recorder().histogram("quotarch.auth.latency_ms").size(), 1u);
}

TEST_F(GaldorLogin, EveryReplyEndsTheLoginAfterOneAttempt) {
  struct Case {
    json reply;
    std::string kind;
    std::string message;
  };
  const std::string parse = "failed to parse Galdor API response: error decoding response body";
  // The 503 body is the bytes 61 FF 62 E2 82. FF can't occur in UTF-8 and E2 82 is a three-byte
  // sequence cut short, so each becomes one U+FFFD (EF BF BD) around the letter b. The expected
  // literal is split after \xBD because a following b would be read as another hex digit. In the
  // last row the id counts 34 bytes, 32 digits and two braces, and fails because braces are
  // accepted around the hyphenated form alone.
  const Case cases[] = {
      {{{"status", 401}, {"body", "no"}},
       "InvalidCredentials",
       "invalid credentials (server returned 401/404)"},
      {{{"status", 404}, {"body", ""}},
       "InvalidCredentials",
       "invalid credentials (server returned 401/404)"},
      {{{"status", 500}, {"body", "oops"}},
       "ServerError",
       "Galdor API returned HTTP 500 Internal Server Error: oops"},
      {{{"status", 503}, {"body_hex", "61ff62e282"}},
       "ServerError",
       "Galdor API returned HTTP 503 Service Unavailable: a\xEF\xBF\xBD"
       "b\xEF\xBF\xBD"},
      {{{"status", 599}, {"body", "?"}},
       "ServerError",
       "Galdor API returned HTTP 599 <unknown status code>: ?"},
      {{{"status", 500}, {"cut", true}, {"body", "pa"}},
       "ServerError",
       "Galdor API returned HTTP 500 Internal Server Error: <unreadable>"},
      // Never followed: the password is not re-posted to wherever the server points.
      {{{"status", 307}, {"location", "https://localhost:1/steal"}},
       "ServerError",
       "Galdor API returned HTTP 307 Temporary Redirect: "},
      {{{"status", 308}, {"location", "/elsewhere"}},
       "ServerError",
       "Galdor API returned HTTP 308 Permanent Redirect: "},
      {{{"status", 200}, {"body", ""}}, "ServerError", parse},
      {{{"status", 200}, {"body", "<html>"}}, "ServerError", parse},
      {{{"status", 200}, {"json", {{"user", json::object()}}}}, "ServerError", parse},
      {{{"status", 200}, {"json", {{"sessionId", kId}, {"user", {{"stockSubscription", "3"}}}}}},
       "ServerError",
       parse},
      {{{"status", 200}, {"session_id", "abc"}},
       "ServerError",
       "Galdor API returned invalid session UUID '<3 bytes withheld>': invalid length: expected length 32 for "
       "simple format, found 3"},
      {{{"status", 200}, {"session_id", "{0f8fad5bd9cb469fa16570867728950e}"}},
       "ServerError",
       "Galdor API returned invalid session UUID '<34 bytes withheld>': invalid "
       "group count: expected 5, found 1"},
  };
  obs::testing::MetricsCapture metrics;
  const std::string u = url();
  // The server's record is not cleared between cases, so the expected size rises by one per login;
  // a hidden retry would push it ahead of this count.
  std::size_t made = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply.dump());
    script(json::array({c.reply}));
    auto reply = run(authenticate_at(u, creds_));
    ASSERT_FALSE(reply.has_value());
    EXPECT_EQ(auth_parts(reply.error()), std::make_pair(c.kind, c.message));
    EXPECT_EQ(requests().size(), ++made) << "exactly one attempt";
  }
  // Failed logins are counted as requests but leave no latency sample.
  EXPECT_EQ(metrics.recorder().counter("quotarch.auth.requests"), made);
  EXPECT_TRUE(metrics.recorder().histogram("quotarch.auth.latency_ms").empty());

  // The other accepted spellings must come back exactly as sent, with braces, prefix or missing
  // hyphens intact.
  for (const std::string& id : {std::string("{") + kId + "}", std::string("urn:uuid:") + kId,
                                std::string("0f8fad5bd9cb469fa16570867728950e")}) {
    script(json::array({{{"session_id", id}}}));
    auto reply = run(authenticate_at(u, creds_));
    ASSERT_TRUE(reply.has_value()) << reply.error().to_string();
    EXPECT_EQ(reply->session_id, id);
  }
}

TEST_F(GaldorLogin, A401Or404IsDecidedAtItsHeadersWithoutReadingTheBody) {
  // The stand-in sends the headers, then a burst larger than both sockets' buffers, then stalls
  // the rest of the body. A login that read the body would take the whole burst and wait for
  // the stall to time out; one that decides at the headers closes the connection under it.
  constexpr std::int64_t kBurst = std::int64_t{64} << 20;
  // No request may be left half-read for the sake of the next one: each round here is a separate
  // login with its own scripted reply.
  const std::string u = url();
  for (const int status : {401, 404}) {
    SCOPED_TRACE(status);
    script(json::array({{{"status", status}, {"stall", true}, {"burst", kBurst}}}));
    auto reply = run(authenticate_at(u, creds_));
    ASSERT_FALSE(reply.has_value());
    EXPECT_EQ(auth_parts(reply.error()),
              std::make_pair(std::string("InvalidCredentials"),
                             std::string("invalid credentials (server returned 401/404)")));
    const json recorded = requests();
    ASSERT_FALSE(recorded.empty());
    // back() picks this round's request, since the record still holds the 401 when the 404 is
    // checked. It needs a non-empty array, hence the assertion before it.
    EXPECT_EQ(recorded.back()["burst_sent"], false) << "the body was read";
  }
}

// A success of 1 GiB is refused once it passes 64 KiB, without reading on: the stand-in is
// left with nearly all of it unsent.
TEST_F(GaldorLogin, AReplyBodyPastTheBoundIsRefusedUnread) {
  // The shift is done in 64 bits and gives 1,073,741,824 bytes.
  script(json::array({{{"status", 200}, {"huge", std::int64_t{1} << 30}}}));
  auto reply = run(authenticate_at(url(), creds_));
  ASSERT_FALSE(reply.has_value());
  EXPECT_EQ(auth_parts(reply.error()),
            std::make_pair(std::string("ServerError"),
                           std::string("failed to parse Galdor API response: the reply body is "
                                       "larger than 65536 bytes")));
  const json recorded = requests();
  ASSERT_EQ(recorded.size(), 1u) << "one attempt";
  // The limit is 64 MiB, a sixteenth of the reply. It is far above the 64 KiB the login accepts
  // because the server can hand bytes to the socket buffers before it notices that the client has
  // gone.
  EXPECT_LT(recorded[0]["huge_sent"].get<std::int64_t>(), std::int64_t{64} << 20);
}

// An error page that quotes the request back, as sent or escaped for the page, shows nothing of
// itself: not the access key of its headers, nor the password in any escape. The e-mail shows
// only masked, and a page that runs on for a MiB is cut to 4,096 characters.
TEST_F(GaldorLogin, AnErrorBodyIsCutAndNeverQuotesTheSecrets) {
  // The password mixes characters that the escapes change in different ways: &, <, > and the quote
  // for HTML, the space, %, + and / for URLs, and a non-ASCII letter. A screen that looked for the
  // plain text alone would miss the escaped copies.
  const auto tricky = creds::Credentials::make("User@Example.com",
                                               creds::WipedString("p&ss<\"w\xC3\xB6rd>% x+y/1"));
  const std::string head = "Galdor API returned HTTP 500 Internal Server Error: ";
  struct Case {
    const char* what;
    json reply;
  };
  const std::vector<Case> cases = {
      {"headers and body", {{"status", 500}, {"echo", true}, {"pad", 1 << 20}}},
      {"the body HTML-escaped", {{"status", 500}, {"echo", "body"}, {"escape", "html"}}},
      {"the body URL-encoded", {{"status", 500}, {"echo", "body"}, {"escape", "url"}}},
      {"the body in base64", {{"status", 500}, {"echo", "body"}, {"escape", "base64"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    script(json::array({c.reply}));
    auto reply = run(authenticate_at(url(), tricky));
    ASSERT_FALSE(reply.has_value());
    // One match withholds the complete body; nothing around the secret is kept.
    EXPECT_EQ(auth_parts(reply.error()),
              std::make_pair(std::string("ServerError"),
                             head + "<withheld: the reply may quote the request's credentials>"));
  }

  // Two replies for the two logins below, in this order. The first writes the address with %40 for
  // the @, and it must be recognised and masked in that form as well.
  script(json::array({{{"status", 500}, {"body", "no account user%40example.com"}},
                      {{"status", 500}, {"huge", 1 << 20}}}));
  auto masked = run(authenticate_at(url(), tricky));
  ASSERT_FALSE(masked.has_value());
  EXPECT_EQ(auth_parts(masked.error()).second, head + "no account use...@example.com");
  auto cut = run(authenticate_at(url(), tricky));
  ASSERT_FALSE(cut.has_value());
  const std::string message = auth_parts(cut.error()).second;
  // Must be an assertion that stops the test: the subtraction below is unsigned and would wrap to
  // a huge number if the message were shorter than the head.
  ASSERT_TRUE(message.starts_with(head + "{\"sessionId\"")) << message.substr(0, 200);
  EXPECT_EQ(message.size() - head.size(), 4096u) << "ASCII: 4,096 characters are as many bytes";
}

// A session id that is not a UUID is quoted through the same screen as an error body: never a
// secret in any of its forms, at most 4,096 characters.
// A session id is a bearer token: a slightly malformed real one, an echo of the password or
// anything else, the message says only its length and what is wrong with its shape.
TEST_F(GaldorLogin, AnInvalidSessionIdIsNeverQuoted) {
  const std::string id = "0f8fad5b-d9cb-469f-a165-70867728950e";
  struct Case {
    const char* what;
    std::string id;
    std::string fault;
  };
  // Positions count from 1: the id has 36 characters, so a character added at the end is at 37.
  // Groups count from 0, so group 4 is the fifth, with 12 digits plus one. Doubling the id fuses
  // the last group of one copy with the first of the other, giving 5 + 5 - 1 = 9 groups. The NUL
  // is built with a count because appending the literal "\0" would append nothing.
  const std::vector<Case> cases = {
      {"a leading space", " " + id, "found a space at 1"},
      {"a trailing newline", id + "\n", "found a control character at 37"},
      {"a trailing NUL", id + std::string(1, '\0'), "found a control character at 37"},
      {"in quotes", "\"" + id + "\"", "found a punctuation character at 1"},
      {"one character more", id + "a", "invalid group length in group 4: expected 12, found 13"},
      {"doubled", id + id, "invalid group count: expected 5, found 9"},
      {"the password", "pa\"ss w\xC3\xB6rd", "found a letter other than a-f at 1"},
      {"the e-mail", "user@example.com", "found a letter other than a-f at 1"},
      {"60,000 characters", std::string(60000, 'z'), "found a letter other than a-f at 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    script(json::array({{{"status", 200}, {"session_id", c.id}}}));
    auto reply = run(authenticate_at(url(), creds_));
    ASSERT_FALSE(reply.has_value());
    const auto [kind, message] = auth_parts(reply.error());
    EXPECT_EQ(kind, "ServerError");
    // The size is in bytes, not characters: the password row has ten characters but reports 11, as
    // its ö takes two bytes.
    const std::string head = error::cat("Galdor API returned invalid session UUID '<",
                                        c.id.size(), " bytes withheld>': ");
    EXPECT_TRUE(message.starts_with(head)) << message.substr(0, 300);
    EXPECT_TRUE(message.ends_with(c.fault)) << message;
    // The beginning and the end are checked above, and this bounds what may stand between them, so
    // the 60,000-character id can't slip in there.
    EXPECT_LT(message.size(), head.size() + 200);
  }
}

TEST_F(GaldorLogin, RefusedConnectionsAreTriedThreeTimesWithTwoWarnings) {
  command("close_listener");
  // Captures from Warn upwards, which leaves out the login's informational events and keeps the
  // retry warnings.
  obs::testing::LogCapture logs(obs::log::Level::Warn);
  obs::testing::MetricsCapture metrics;
  const std::string u = url();
  auto reply = run(authenticate_at(u, creds_));
  ASSERT_FALSE(reply.has_value());
  auto [kind, message] = auth_parts(reply.error());
  EXPECT_EQ(kind, "NetworkError");
  EXPECT_TRUE(
      message.starts_with("Galdor API request failed: error sending request for url (" + u + ")"))
      << message;
  const auto warns = logs.sink().events_of("quotarch::auth::galdor");
  // A warning announces a further attempt, so three attempts give two warnings, numbered 1 and 2,
  // and the last failure is returned without one.
  ASSERT_EQ(warns.size(), 2u);
  for (std::size_t i = 0; i < warns.size(); ++i) {
    EXPECT_EQ(warns[i].message, "Galdor auth request failed (transient), retrying");
    EXPECT_EQ(warns[i].field("attempt")->value, std::to_string(i + 1));
    EXPECT_EQ(warns[i].field("max")->value, "3");
    EXPECT_EQ(warns[i].field("delay_secs")->value, "2");
  }
  // The counter goes up once per login, not once per attempt.
  EXPECT_EQ(metrics.recorder().counter("quotarch.auth.requests"), 1u);
  EXPECT_TRUE(metrics.recorder().histogram("quotarch.auth.latency_ms").empty());
}

// A certificate the client refuses stays refused: one handshake, no warning, no pause.
TEST_F(GaldorLogin, AnUntrustedCertificateIsRefusedAtTheFirstAttempt) {
  ::unsetenv(std::string(galdor::kCaFileVariable).c_str());  // the system store knows no test CA
  obs::testing::LogCapture logs(obs::log::Level::Warn);
  const std::string u = url();
  auto reply = run(authenticate_at(u, creds_));
  ASSERT_FALSE(reply.has_value());
  EXPECT_EQ(auth_parts(reply.error()).first, "NetworkError") << reply.error().to_string();
  // The server records a request once it arrives over HTTP, so an empty record means that neither
  // the access key nor the password left the client.
  EXPECT_TRUE(requests().empty()) << "nothing was sent over the unverified connection";
  // Every retry logs a warning, so no event at this level means no second attempt; the handshake
  // count confirms it from the server's side.
  EXPECT_TRUE(logs.sink().events_of("quotarch::auth::galdor").empty()) << "a repeated attempt";
  EXPECT_EQ(command("handshakes"), 1);
}

// A server that offers only TLS 1.1 shares no version with the login (TLS 1.2 at least): one
// handshake, no repeat, and the error names the refusal.
TEST_F(GaldorLogin, AServerWithoutACommonTlsVersionIsRefusedAtTheFirstHandshake) {
  // A second server next to the fixture's own. The CA setting has to move to this one before the
  // login, or the failure could come from an unknown certificate instead of the TLS version.
  auto old = start_peer({"--tls-1-1"});
  ASSERT_NE(old, nullptr);
  ::setenv(std::string(galdor::kCaFileVariable).c_str(), old->ca_path().c_str(), 1);
  obs::testing::LogCapture logs(obs::log::Level::Warn);
  auto reply = run(authenticate_at(url("https", old.get()), creds_));
  ASSERT_FALSE(reply.has_value());
  auto [kind, message] = auth_parts(reply.error());
  EXPECT_EQ(kind, "NetworkError");
  EXPECT_NE(message.find("protocol version"), std::string::npos) << message;
  EXPECT_TRUE(logs.sink().events_of("quotarch::auth::galdor").empty()) << "a repeated attempt";
  // Asked of this server directly, because the fixture's command() talks to peer_, which took no
  // part in this login.
  auto handshakes = old->command("handshakes");
  ASSERT_TRUE(handshakes) << handshakes.error();
  EXPECT_EQ(*handshakes, 1);
}

// A server whose certificate chain is larger than the client takes (13 intermediates of 15 KB)
// sends it again at every attempt: one handshake, no repeat.
TEST_F(GaldorLogin, AChainTooLargeForTheClientIsRefusedAtTheFirstHandshake) {
  // The CA setting again follows the new server, which leaves the size of the chain as the reason
  // for the refusal. The error text checked below tells the two apart.
  auto big = start_peer({"--big-chain"});
  ASSERT_NE(big, nullptr);
  ::setenv(std::string(galdor::kCaFileVariable).c_str(), big->ca_path().c_str(), 1);
  obs::testing::LogCapture logs(obs::log::Level::Warn);
  auto reply = run(authenticate_at(url("https", big.get()), creds_));
  ASSERT_FALSE(reply.has_value());
  auto [kind, message] = auth_parts(reply.error());
  EXPECT_EQ(kind, "NetworkError");
  EXPECT_NE(message.find("excessive message size"), std::string::npos) << message;
  EXPECT_TRUE(logs.sink().events_of("quotarch::auth::galdor").empty()) << "a repeated attempt";
  auto handshakes = big->command("handshakes");
  ASSERT_TRUE(handshakes) << handshakes.error();
  EXPECT_EQ(*handshakes, 1);
}

// A server that asks for a renegotiation once the handshake is done gets the refusal: no
// second ClientHello on the connection, and the login fails at once.
TEST_F(GaldorLogin, ARenegotiationTheServerAsksForIsRefused) {
  // Started without start_peer, which is tied to the Galdor script and adds an --access-key
  // argument.
  auto p = tests::support::PythonPeer::start({.script = "renegotiate/server.py"});
  ASSERT_TRUE(p) << p.error();
  // The first * opens the result and the second the owning pointer. p keeps ownership, so it must
  // outlive this reference.
  auto& server = **p;
  ::setenv(std::string(galdor::kCaFileVariable).c_str(), server.ca_path().c_str(), 1);
  auto reply = run(authenticate_at(url("https", &server), creds_));
  ASSERT_FALSE(reply.has_value());
  // The kind is ServerError here, unlike the NetworkError of the failed handshakes above, since
  // this connection was already established.
  EXPECT_EQ(auth_parts(reply.error()).first, "ServerError") << reply.error().to_string();
  auto hellos = server.command("hellos");
  ASSERT_TRUE(hellos) << hellos.error();
  EXPECT_EQ(*hellos, json::array({1})) << "a second handshake ran on the connection";
}

// A handshake cut short (here: a server that does not speak TLS) may go through next time.
TEST_F(GaldorLogin, AHandshakeCutShortIsTransient) {
  // The https URL below points at a server that answers in plain HTTP. No certificate is ever
  // presented, so the CA setting can stay as it is.
  auto plain = start_peer({"--plain"});
  ASSERT_NE(plain, nullptr);
  obs::testing::LogCapture logs(obs::log::Level::Warn);
  auto reply = run(authenticate_at(url("https", plain.get()), creds_));
  ASSERT_FALSE(reply.has_value());
  EXPECT_EQ(auth_parts(reply.error()).first, "NetworkError") << reply.error().to_string();
  // Two warnings stand for three attempts, in contrast to the refusals above, which stop at the
  // first.
  EXPECT_EQ(logs.sink().events_of("quotarch::auth::galdor").size(), 2u);
}

TEST_F(GaldorLogin, PlainHttpOnlyToLoopbackAndNeverWithoutAnAccessKey) {
  for (const std::string& bad :
       {std::string("http://galdor.example.invalid/identity/terminal/auth_user"),
        std::string("http://128.0.0.1:1/x"), std::string("http://[::2]:1/x"),
        std::string("http://localhost.example.invalid/x"), std::string("ftp://localhost/x"),
        std::string("not a url")}) {
    SCOPED_TRACE(bad);
    auto reply = run(authenticate_at(bad, creds_));
    ASSERT_FALSE(reply.has_value());
    auto [kind, message] = auth_parts(reply.error());
    EXPECT_EQ(kind, "ServerError");
    EXPECT_TRUE(message.starts_with("Galdor API request failed: builder error")) << message;
  }

  // Nothing is scripted for this server, so both logins rely on its default reply, which is a
  // success.
  auto plain = start_peer({"--plain"});
  ASSERT_NE(plain, nullptr);
  const std::string loopback = url("http", plain.get());
  auto reply = run(authenticate_at(loopback, creds_));
  EXPECT_TRUE(reply.has_value()) << reply.error().to_string();
  // The same server by number: the loopback rule must accept the literal address as well as the
  // name.
  const std::string by_address =
      "http://127.0.0.1:" + std::to_string(plain->port()) + "/identity/terminal/auth_user";
  auto by_address_reply = run(authenticate_at(by_address, creds_));
  EXPECT_TRUE(by_address_reply.has_value()) << by_address_reply.error().to_string();

  ::unsetenv(std::string(galdor::kAccessKeyVariable).c_str());
  // Created after the two plain logins, so the count of 1 below belongs to the login without a key
  // alone. That login is counted although it fails before a client exists.
  obs::testing::MetricsCapture metrics;
  const std::string u = url();
  auto no_key = run(authenticate_at(u, creds_));
  ASSERT_FALSE(no_key.has_value());
  EXPECT_EQ(auth_parts(no_key.error()),
            std::make_pair(std::string("NetworkError"),
                           std::string("failed to build HTTP client: the Galdor access key is not "
                                       "set (environment variable VANTREL_GALDOR_ACCESS_KEY)")));
  EXPECT_EQ(metrics.recorder().counter("quotarch.auth.requests"), 1u);
  // Asks the fixture's server, which the plain logins did not touch, so the record is empty unless
  // the login without a key sent something.
  EXPECT_TRUE(requests().empty());
}

TEST_F(GaldorLogin, DroppingTheLoginAbandonsTheRequestInFlight) {
  script(json::array({{{"hang", true}}}));
  const std::string u = url();
  const auto started = std::chrono::steady_clock::now();
  // The deadline of 300 ms runs out while the server is still holding the request, and the
  // unfinished login is dropped with it.
  auto r = run(runtime::run_with_optional_deadline(std::chrono::milliseconds(300),
                                                   authenticate_at(u, creds_)));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().deadline, std::chrono::milliseconds(300));
  // Five seconds is half of one attempt's 10 s limit, so finishing below it shows that the drop
  // did not wait for the attempt to time out.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
}

// The one slow test: a server that accepts and never answers costs three 10 s attempts.
TEST_F(GaldorLogin, SilentServerTimesOutAfterThreeAttempts) {
  // One hanging reply per attempt. With fewer, a later attempt would get the server's default
  // success and the login would go through.
  script(json::array({{{"hang", true}}, {{"hang", true}}, {{"hang", true}}}));
  const std::string u = url();
  auto reply = run(authenticate_at(u, creds_));
  ASSERT_FALSE(reply.has_value());
  auto [kind, message] = auth_parts(reply.error());
  // Running out of time keeps its own kind, apart from the NetworkError of a refused connection.
  EXPECT_EQ(kind, "Timeout");
  EXPECT_TRUE(message.starts_with("Galdor API request failed: ")) << message;
  EXPECT_EQ(requests().size(), 3u);
}

}  // namespace
}  // namespace quotarch::auth::testing
