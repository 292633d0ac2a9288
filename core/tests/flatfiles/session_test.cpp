#include "flatfiles/session.h"

#include <gtest/gtest.h>

#include "flatfiles/hadrim_spki.h"
#include "flatfiles/io_kind.h"
#include "messages.h"
#include "stand_in.h"

namespace quotarch::flatfiles::session {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::creds;
using testing::message_of;
using testing::run;
using testing::StandIn;

Result<AuthedSession> log_in(std::vector<Endpoint> endpoints, Timeouts t = {}) {
  return run(connect_and_login(creds(), std::move(endpoints), t));
}

std::vector<Endpoint> twice(const StandIn& peer) {
  return {{"localhost", peer.port()}, {"localhost", peer.port()}};
}

json codes(std::initializer_list<int> list) {
  json out = json::array();
  for (int c : list) out.push_back(c == 3 ? json{{"code", 3}, {"text", "bundle"}} : json{{"code", c}});
  return out;
}

TEST(FlatFileSession, EndpointListAndItsDoor) {
  testing::ScopedEnv unset("VANTREL_FLATFILES_ENDPOINTS", std::nullopt);
  auto fixed = flatfile_endpoints();
  ASSERT_TRUE(fixed);
  ASSERT_EQ(fixed->size(), 4u);
  EXPECT_EQ((*fixed)[0].port, 12000);
  EXPECT_EQ((*fixed)[1].port, 12001);
  EXPECT_EQ((*fixed)[0].host, (*fixed)[1].host);
  EXPECT_NE((*fixed)[1].host, (*fixed)[2].host);
  EXPECT_EQ((*fixed)[3].port, 12001);

  auto lookup = [](std::string value) {
    return [value](std::string_view) -> std::optional<std::string> { return value; };
  };
  auto two = flatfile_endpoints(lookup("a.example:1,[::1]:2"));
  ASSERT_TRUE(two);
  EXPECT_EQ(*two, (std::vector<Endpoint>{{"a.example", 1}, {"::1", 2}}));
  for (const char* bad : {"", "host", "host:0", ":5", "a:1,", "a:x"}) {
    auto r = flatfile_endpoints(lookup(bad));
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(message_of(r.error()).rfind("VANTREL_FLATFILES_ENDPOINTS: ", 0), 0u) << bad;
  }
  auto pin = hadrim_spki::HadrimSpkiVerifier::make(lookup("localhost=xyz"));
  ASSERT_FALSE(pin);
  EXPECT_EQ(message_of(pin.error()).rfind("VANTREL_FLATFILES_PIN: ", 0), 0u);
  // Nothing turns pinning off: without the door only the production names are trusted.
  auto plain = hadrim_spki::HadrimSpkiVerifier::make(
      [](std::string_view) -> std::optional<std::string> { return std::nullopt; });
  ASSERT_TRUE(plain);
  EXPECT_EQ((*plain)->pins().size(), 2u);
}

TEST(FlatFileSession, WalksEndpointsInOrderPastDeadOnes) {
  auto peer = StandIn::start();
  ASSERT_TRUE(peer);
  const auto dead = testing::dead_port();
  peer->scripts(json::array({{{"refuse", true}}}));
  auto s = log_in({{"localhost", dead}, {"localhost", peer->port()}, {"localhost", peer->port()}});
  ASSERT_TRUE(s) << s.error().to_string();
  EXPECT_EQ(s->bundle, "stand-in bundle");
  EXPECT_EQ(peer->connections(), 2);  // the refusing one, then the one that logged in

  auto none = log_in({{"localhost", dead}});
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().is<Error::Io>()) << none.error().to_string();
  auto empty = log_in({});
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().to_string(), Error::config_missing("hadrim.hosts").to_string());
}

TEST(FlatFileSession, LoginSequences) {
  auto peer = StandIn::start();
  ASSERT_TRUE(peer);
  struct Case {
    const char* name;
    json login;
    std::string error;  // empty: logs in
  };
  const std::vector<Case> cases = {
      {"bundle_then_token", codes({3, 1}), ""},
      {"skipped_frames", codes({3, 100, 100, 4}), ""},
      {"pair_completes_on_the_sixth", codes({100, 100, 100, 100, 3, 1}), ""},
      {"six_skipped", codes({100, 100, 100, 100, 100, 100}),
       "HADRIM auth did not return METADATA bundle"},
      {"bundle_no_token", codes({3, 100, 100, 100, 100, 100}),
       "HADRIM auth did not return SESSION_TOKEN"},
      {"unexpected_code", json::array({{{"code", 2}, {"payload", "0a0b0c"}}}),
       "unexpected HADRIM frame during login: msg=2 size=3"},
  };
  for (const auto& c : cases) {
    peer->command("reset");
    peer->scripts(json::array({{{"login", c.login}}}));
    auto s = log_in(twice(*peer));
    if (c.error.empty()) {
      ASSERT_TRUE(s) << c.name << ": " << s.error().to_string();
      EXPECT_EQ(s->bundle, "bundle") << c.name;
    } else {
      ASSERT_FALSE(s) << c.name;
      const auto* auth = s.error().get_if<Error::Auth>();
      ASSERT_NE(auth, nullptr) << c.name << ": " << s.error().to_string();
      EXPECT_EQ(auth->kind, error::AuthErrorKind::ServerError);
      EXPECT_EQ(auth->message, c.error) << c.name;
      EXPECT_EQ(peer->connections(), 1) << c.name << ": the walk stops";
    }
  }
  // The client's two login frames: credentials and the version announcement, both id -1.
  const json frames = peer->frames();
  ASSERT_GE(frames.size(), 2u);
  EXPECT_EQ(frames[0]["code"], 0);
  EXPECT_EQ(frames[0]["id"], -1);
  EXPECT_EQ(frames[0]["payload"], "00001075736572406578616d706c652e636f6d7077");
  EXPECT_EQ(frames[1]["code"], 5);
  EXPECT_EQ(frames[1]["id"], -1);
  const auto version = build_version_payload();
  const std::string json_text = R"({"terminal.version":"1.8.6-A","client":"quotarch"})";
  ASSERT_EQ(version.size(), 4 + json_text.size());
  EXPECT_EQ(version[3], json_text.size());
  EXPECT_EQ(std::string(version.begin() + 4, version.end()), json_text);
}

TEST(FlatFileSession, RefusalClosesTheSessionAndEndsTheWalk) {
  auto peer = StandIn::start();
  ASSERT_TRUE(peer);
  for (auto [payload, reason] : {std::pair{"0006", 6}, std::pair{"07", 0}}) {
    peer->command("reset");
    peer->scripts(json::array(
        {{{"login", json::array({{{"code", 102}, {"payload", payload}}})}, {"end_login", true}}}));
    auto s = log_in(twice(*peer));
    ASSERT_FALSE(s);
    const auto* ff = s.error().get_if<Error::FlatFilesUnavailable>();
    ASSERT_NE(ff, nullptr) << s.error().to_string();
    const auto* auth = std::get_if<FlatFilesUnavailableReason::AuthRejected>(&ff->reason.value);
    ASSERT_NE(auth, nullptr);
    EXPECT_EQ(auth->reason_code, reason);
    EXPECT_EQ(peer->connections(), 1);
    // The stand-in saw the close notification, not a cut connection.
    EXPECT_TRUE(testing::eventually([&] {
      for (const auto& f : peer->frames()) {
        if (f.value("event", "") == "close_notify") return true;
      }
      return false;
    })) << peer->frames().dump();
  }
}

TEST(FlatFileSession, PinnedKeyDecidesNotTheCertificate) {
  auto peer = StandIn::start();
  ASSERT_TRUE(peer);
  for (const char* cert : {"expired", "self-signed", "ca"}) {
    peer->scripts(json::array({{{"cert", cert}}}));
    auto s = log_in({{"localhost", peer->port()}});
    EXPECT_TRUE(s) << cert << ": " << s.error().to_string();
  }
  struct Case {
    const char* cert;
    std::string host;
    std::string text;
  };
  const std::vector<Case> refused = {
      {"other-key", "localhost", "HADRIM server SPKI does not match pinned Vantrel keypair"},
      {"ca", "127.0.0.1", "unexpected SNI: IpAddress(127.0.0.1)"},
  };
  for (const auto& c : refused) {
    peer->scripts(json::array({{{"cert", c.cert}}}));
    auto s = run(connect_tls(c.host, peer->port()));
    ASSERT_FALSE(s) << c.cert;
    ASSERT_TRUE(s.error().is<Error::Io>()) << s.error().to_string();
    EXPECT_NE(s.error().to_string().find(c.text), std::string::npos) << s.error().to_string();
  }
  // The key matches, the name is not allow-listed.
  peer->pin_as("elsewhere.invalid");
  auto s = run(connect_tls("localhost", peer->port()));
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().to_string().find("HADRIM host \"localhost\" not in allowlist"), std::string::npos)
      << s.error().to_string();

  auto bad_name = run(connect_tls("bad name", peer->port()));
  ASSERT_FALSE(bad_name);
  EXPECT_EQ(message_of(bad_name.error()), "hadrim.sni: invalid SNI \"bad name\": invalid character");
}

TEST(FlatFileSession, SilentPeersTimeOut) {
  auto peer = StandIn::start();
  ASSERT_TRUE(peer);
  for (const char* where : {"tcp", "login"}) {
    peer->scripts(json::array({{{"silent", where}}}));
    const auto timeouts = testing::short_timeouts();
    auto s = log_in({{"localhost", peer->port()}}, timeouts);
    ASSERT_FALSE(s) << where;
    EXPECT_EQ(io_kind(s.error()), IoKind::TimedOut) << s.error().to_string();
    EXPECT_EQ(s.error().to_string(), "IO error: TLS handshake and login timed out after " +
                                         std::to_string(timeouts.login.count()) + " ms");
  }
}

}  // namespace
}  // namespace quotarch::flatfiles::session
