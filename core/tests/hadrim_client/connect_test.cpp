// The historical client end to end against the stand-ins: login at the Galdor stand-in, channels
// to the historical stand-in (h2c, and TLS with its CA added through the extra-roots setting),
// one call through its stub, a multi-chunk zstd response collected into one table; the connect's
// log events; and the failures after the login.

#include "hadrim/client.h"

#include <gtest/gtest.h>

#include <asio/ip/tcp.hpp>
#include <cstdlib>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "auth/galdor/login.h"
#include "auth/galdor_peer.h"
#include "hadrim/query_info.h"
#include "hadrim/stream.h"
#include "hadrim/tls_config.h"
#include "observability/testing.h"
#include "proto/beta_kestrium.h"
#include "runtime/task.h"
#include "support/python_peer.h"
#include "support/shared_peer.h"
#include "support/sanitizer.h"

namespace quotarch::hadrim {
namespace {

using nlohmann::json;
using tests::support::PythonPeer;
namespace obs = observability;

using auth::testing::kAccessKey;
// The rows arrive as 1000 + 1000 + 500, so the last chunk is a short one. The messages_sent of 3
// in fetch_and_check follows from this count and the chunk_rows scripted there; change them
// together.
constexpr std::size_t kRows = 2500;  // three zstd chunks of at most 1000 rows

// Gives null after a recorded failure, since ASSERT_* cannot be used in a function that returns a
// value. A caller has to check the pointer before using the peer.
std::unique_ptr<PythonPeer> start(std::string script, std::vector<std::string> args) {
  auto p = PythonPeer::start({.script = std::move(script), .args = std::move(args)});
  EXPECT_TRUE(p) << p.error();
  return p ? std::move(*p) : nullptr;
}

// A failed command is recorded and gives a null json. Reading a number out of that null with
// get<std::size_t>() throws, which ends the test at that point.
json command(PythonPeer& peer, std::string_view op, json fields = json::object()) {
  auto r = peer.command(op, std::move(fields));
  EXPECT_TRUE(r) << r.error();
  return r ? *r : json();
}

// A login reply whose user record has every tier at `tier`, or none at all.
json login_reply(std::optional<int> tier) {
  // The log test searches for the first eight characters of this id, so a new id here needs the
  // same change there, or that search would pass without testing anything.
  json body = {{"sessionId", "0f8fad5b-d9cb-469f-a165-70867728950e"}};
  // Without a tier the "user" key is absent altogether, not null. A client with no configured
  // channel count then opens 4.
  if (tier) {
    body["user"] = {{"email", "user@example.com"},
                    {"stockSubscription", *tier},
                    {"optionsSubscription", *tier},
                    {"indicesSubscription", *tier},
                    {"interestRateSubscription", *tier}};
  }
  return {{"status", 200}, {"json", body}};
}

// The quote table of the stand-in, one call, collected.
asio::awaitable<Result<proto::DataTable>> fetch_quotes(std::shared_ptr<HadrimClient> client) {
  // The permit is a local of the coroutine, so it stays held until the whole table is collected,
  // not just until the call is opened. With n permits, n of these calls stream at once and further
  // ones wait here.
  auto permit = co_await client->request_semaphore().acquire();
  // EXPECT and not ASSERT: a failing ASSERT does a plain return, which a coroutine does not allow.
  EXPECT_TRUE(permit);
  const auto session = co_await client->session_token().snapshot();
  proto::OptionHistoryQuoteRequest request;
  request.query_info = build_query_info(client->metadata(), client->client_type(), session.session_id);
  // The params have to be created before the two writes through the arrow below.
  request.params.emplace();
  request.params->contract = proto::ContractSpec{"SPY", "20250117", "*", "both"};
  request.params->date = "20240102";
  // Kept as a named local so that the pick lives in the coroutine's frame across both awaits
  // below, until the response has been read.
  auto pick = client->channel();
  auto call = co_await proto::beta_kestrium::get_option_history_quote(pick.channel, std::move(request));
  // A call that fails to open is turned into the same Error type that a failed collection gives,
  // so callers look in one place for both.
  if (!call) co_return vexa::unexpected(Error::from(std::move(call).error()));
  co_return co_await stream::collect_stream(std::move(*call), client->config().hadrim.max_message_size);
}

class HadrimConnect : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    galdor_.start({.script = "galdor/server.py", .args = {"--access-key", kAccessKey}});
    h2c_.start({.script = "hadrim/server.py"});
  }
  static void TearDownTestSuite() {
    h2c_.stop();
    galdor_.stop();
  }
  // Runs before each test and puts the environment back to a known state. The extra-roots variable
  // is removed because the TLS test sets it, and its first connect has to be refused. A failed
  // ASSERT here keeps the test body from running.
  void SetUp() override {
    ASSERT_TRUE(galdor_.running());
    ASSERT_TRUE(h2c_.running());
    ::setenv(std::string(auth::galdor::kCaFileVariable).c_str(), galdor_->ca_path().c_str(), 1);
    ::setenv(std::string(auth::galdor::kAccessKeyVariable).c_str(), kAccessKey, 1);
    ::unsetenv(std::string(kExtraTrustAnchorsVariable).c_str());
  }

  static config::DirectConfig config_for(const PythonPeer& hadrim, bool tls,
                                         std::size_t concurrent_requests) {
    config::DirectConfig c;
    c.auth.galdor_url =
        "https://localhost:" + std::to_string(galdor_->port()) + "/identity/terminal/auth_user";
    // Clear text is accepted only to a loopback address, and the log and time-out checks expect
    // exactly this spelling of the host.
    c.hadrim.host = tls ? "localhost" : "127.0.0.1";
    c.hadrim.port = hadrim.port();
    c.hadrim.tls = tls;
    // 0 leaves the number of channels to the tier in the login reply: tier 2 gives 4 and tier 3
    // gives 8. Another number is taken as it is.
    c.hadrim.concurrent_requests = concurrent_requests;
    return c;
  }

  // Two results are nested here. The outer one belongs to block_on and is checked at once; the
  // inner one is the connect's own and is returned unjudged, because the TLS test expects it to be
  // an error.
  static Result<std::shared_ptr<HadrimClient>> connect(config::DirectConfig config) {
    auto r = runtime::block_on(HadrimClient::connect(creds_, std::move(config)));
    EXPECT_TRUE(r) << r.error().message;
    return std::move(*r);
  }

  // `calls` collections at once (each on its own task), checked row by row.
  static void fetch_and_check(const std::shared_ptr<HadrimClient>& client, std::size_t calls,
                              PythonPeer& hadrim) {
    command(hadrim, "script", {{"script", {{"default", {{"rows", kRows}, {"chunk_rows", 1000}}}}}});
    // Without the clearing, the second case of the channel test would find 1 + 4 = 5 recorded
    // calls instead of 4.
    command(hadrim, "calls", {{"clear", true}});
    std::vector<runtime::JoinHandle<Result<proto::DataTable>>> tasks;
    // All tasks are started before the first is joined, so the calls can overlap. Joining inside
    // this loop would run them one after another and leave the other channels untested.
    for (std::size_t i = 0; i < calls; ++i) tasks.push_back(runtime::spawn(fetch_quotes(client)));
    for (auto& t : tasks) {
      auto joined = t.join_blocking();
      // Three layers: joined is the task's outcome, *joined the call's Result and **joined the
      // table. A failing ASSERT returns from this helper only; the test that called it goes on.
      ASSERT_TRUE(joined) << joined.error().message;
      ASSERT_TRUE(*joined) << joined->error().to_string();
      const proto::DataTable& table = **joined;
      ASSERT_EQ(table.data_table.size(), kRows);
      EXPECT_EQ(table.headers.front(), "ms_of_day");
      EXPECT_EQ(table.headers.back(), "right");
      // ASSERT stops at the first wrong row, where EXPECT could report up to 2500 of them.
      for (std::size_t i = 0; i < kRows; ++i) {
        const auto& first = table.data_table[i].values.at(0).data_type;
        ASSERT_TRUE(first.has_value()) << "row " << i;
        const auto* n = std::get_if<std::int64_t>(&*first);
        ASSERT_NE(n, nullptr) << "row " << i;
        // Each value depends on the row's place in the whole table: row 0 holds 34200000, row 1000
        // (the first of the second chunk) 35200000 and row 2499 36699000. A chunk that is lost,
        // repeated or out of order therefore shows at its first row.
        ASSERT_EQ(*n, 34200000 + static_cast<std::int64_t>(i) * 1000) << "row " << i;
      }
    }
    const auto session = runtime::block_on(client->session_token().snapshot());
    ASSERT_TRUE(session);
    const json recorded = command(hadrim, "calls");
    ASSERT_EQ(recorded.size(), calls);
    for (const auto& call : recorded) {
      EXPECT_EQ(call["method"], "GetOptionHistoryQuote");
      EXPECT_EQ(call["session_id"], session->session_id);
      EXPECT_TRUE(call["time_remaining"].is_null()) << "a stub sent grpc-timeout";
      EXPECT_EQ(call["messages_sent"], 3);
      EXPECT_TRUE(call["completed"]);
    }
    // A finished call must give back its place on its channel, as the in-flight count would
    // otherwise stay above zero once all tasks are joined.
    for (const auto& ch : client->channel_pool().channels()) EXPECT_EQ(ch->in_flight(), 0u);
  }

  static inline tests::support::SharedPeer galdor_;
  static inline tests::support::SharedPeer h2c_;
  // The echo test searches error texts for this password as a literal, so the two have to change
  // together.
  static inline const auth::creds::Credentials creds_ =
      auth::creds::Credentials::make("user@example.com", auth::creds::WipedString("secret"));
};

TEST_F(HadrimConnect, OneFourAndEightChannelsEachCarryACollectedMultiChunkResponse) {
  struct Case {
    std::size_t configured;  // hadrim.concurrent_requests
    std::optional<int> tier;
    std::size_t channels;
  };
  // The first case shows that a configured count wins over the tier: tier 2 alone gives 4
  // channels, as the second case has it, but 1 is configured.
  for (const Case& c : {Case{1, 2, 1}, Case{0, 2, 4}, Case{0, 3, 8}}) {
    SCOPED_TRACE(c.channels);
    // Has to come before the connect, which performs the login and reads the tier from this reply.
    command(*galdor_, "script", {{"replies", json::array({login_reply(c.tier)})}});
    const std::size_t before = command(*h2c_, "connections").get<std::size_t>();
    auto client = connect(config_for(*h2c_, false, c.configured));
    ASSERT_TRUE(client) << client.error().to_string();
    EXPECT_EQ((*client)->pool_size(), c.channels);
    // One connection per channel (the stand-in may accept them a little after the client sent
    // its preface: the channel does not wait for the server's answer).
    std::size_t accepted = 0;
    // The first look is immediate, then up to 99 waits of 20 ms follow, about two seconds in all.
    // The loop ends as soon as the count is reached.
    for (int i = 0; i < 100 && accepted < c.channels; ++i) {
      if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
      accepted = command(*h2c_, "connections").get<std::size_t>() - before;
    }
    EXPECT_EQ(accepted, c.channels);
    EXPECT_EQ((*client)->request_semaphore().available_permits(), c.channels);
    EXPECT_EQ((*client)->metadata(), (proto::StringMap{{"client", "terminal"}}));
    fetch_and_check(*client, c.channels, *h2c_);
  }
}

// The same server is tried twice, before and after its CA is put into the variable, so the setting
// is the one thing that differs between refusal and success.
TEST_F(HadrimConnect, TlsChannelsTrustTheStandInOnlyThroughTheExtraRootsSetting) {
  auto tls = start("hadrim/server.py", {"--tls"});
  ASSERT_NE(tls, nullptr);
  auto refused = connect(config_for(*tls, true, 2));
  ASSERT_FALSE(refused);
  const auto* t = refused.error().get_if<Error::Transport>();
  ASSERT_NE(t, nullptr) << refused.error().to_string();
  EXPECT_EQ(t->kind, error::TransportErrorKind::Tls);
  // An rfind limited to position 0 tests for a prefix. The prefix shows that the login had passed
  // and that opening the first channel is what failed.
  EXPECT_EQ(t->message.view().rfind("channel 0: ", 0), 0u) << t->message.str();

  ::setenv(std::string(kExtraTrustAnchorsVariable).c_str(), tls->ca_path().c_str(), 1);
  auto client = connect(config_for(*tls, true, 2));
  ASSERT_TRUE(client) << client.error().to_string();
  EXPECT_EQ((*client)->pool_size(), 2u);
  fetch_and_check(*client, 2, *tls);
}

TEST_F(HadrimConnect, LogsEachStepWithItsFieldsAndNeverTheSession) {
  command(*galdor_, "script", {{"replies", json::array({login_reply(std::nullopt)})}});
  // Capturing has to start before the connect, whose login already logs.
  obs::testing::LogCapture logs;
  auto client = connect(config_for(*h2c_, false, 0));
  ASSERT_TRUE(client) << client.error().to_string();
  EXPECT_EQ((*client)->pool_size(), 4u);  // no user record: 4

  const auto events = logs.sink().events_of("quotarch::hadrim::client");
  std::vector<std::string> messages;
  for (const auto& e : events) messages.emplace_back(e.message);
  EXPECT_EQ(messages, (std::vector<std::string>{
                          "authenticating with Galdor API",
                          "Galdor auth URL",
                          "session established (session_id redacted)",
                          "connecting to HADRIM gRPC",
                          "HADRIM two-stage decode pipeline initialised",
                          "HADRIM gRPC channel pool connected (4 h2 connections)",
                          "request semaphore initialized",
                      }));
  // Fatal, because the lines below index the events up to 6.
  ASSERT_EQ(events.size(), 7u);
  EXPECT_EQ(events[2].field("stock_tier"), nullptr);
  EXPECT_EQ(events[3].field("host")->value, "127.0.0.1");
  EXPECT_EQ(events[3].field("port")->value, std::to_string(h2c_->port()));
  EXPECT_EQ(events[3].field("tls")->value, "false");
  EXPECT_EQ(events[4].field("queue_depth")->value, "256");
  EXPECT_EQ(events[5].field("pool_size")->value, "4");
  // The resolved count is logged, not the configured 0, and auto_detected tells that it was
  // derived.
  EXPECT_EQ(events[6].field("hadrim_concurrent_requests")->value, "4");
  EXPECT_EQ(events[6].field("auto_detected")->value, "true");
  // This goes through the events of all captured targets, not just the client's, and a part of the
  // id is enough to fail.
  for (const auto& e : logs.events()) {
    for (const auto& f : e.fields) {
      EXPECT_EQ(f.value.find("0f8fad5b"), std::string::npos) << e.message;
    }
  }
}

// A server whose status message quotes what the request carried shows nothing of the session
// id (the library's own logs redact it), raw or %-escaped, nor of the password.
TEST_F(HadrimConnect, AStatusMessageThatEchoesTheRequestQuotesNoSecret) {
  // With one channel there is one permit, so a failed call that kept it would leave the next fetch
  // waiting. The repeated calls below thus also need errors to release it.
  auto client = connect(config_for(*h2c_, false, 1));
  ASSERT_TRUE(client);
  const auto session = runtime::block_on((*client)->session_token().snapshot());
  ASSERT_TRUE(session);
  for (const char* echo : {"request", "session", "session_percent"}) {
    SCOPED_TRACE(echo);
    const json status = {{"code", "INVALID_ARGUMENT"}, {"echo", echo}};
    command(*h2c_, "script", {{"script", {{"default", {{"status", status}}}}}});
    auto r = runtime::block_on(fetch_quotes(*client));
    ASSERT_TRUE(r);
    ASSERT_FALSE(*r);
    const std::string text = r->error().to_string();
    // The placeholder is required in addition to the id's absence, because an escaped id would
    // slip past the plain search below.
    EXPECT_NE(text.find("<withheld: the reply may quote the request's credentials>"),
              std::string::npos)
        << text;
    EXPECT_EQ(text.find(session->session_id), std::string::npos) << text;
  }
  command(*h2c_, "script",
          {{"script", {{"default", {{"status", {{"code", "INVALID_ARGUMENT"},
                                                {"details", "bad password secret"}}}}}}}});
  auto r = runtime::block_on(fetch_quotes(*client));
  ASSERT_TRUE(r);
  ASSERT_FALSE(*r);
  EXPECT_EQ(r->error().to_string().find("secret"), std::string::npos) << r->error().to_string();
}

// The IPv6 loopback address, in brackets as a URL writes it or bare, is a loopback host for
// clear text and connects: dialled as the address, carried in brackets in the authority.
TEST_F(HadrimConnect, TheIpv6LoopbackConnectsWithOrWithoutBrackets) {
  auto v6 = start("hadrim/server.py", {"--host", "::1"});
  ASSERT_NE(v6, nullptr);
  for (const char* host : {"[::1]", "::1"}) {
    SCOPED_TRACE(host);
    config::DirectConfig config = config_for(*v6, false, 1);
    config.hadrim.host = host;
    auto client = connect(std::move(config));
    ASSERT_TRUE(client) << client.error().to_string();
    fetch_and_check(*client, 1, *v6);
  }
}

TEST_F(HadrimConnect, FailuresAfterTheLoginAreReportedAsTheyCame) {
  // A port that refuses connections: bound, never listening.
  asio::io_context io;
  // The acceptor stays open through the test, so the system cannot give its port to another
  // process. Binding to port 0 lets the system choose a free one, which is read back below.
  asio::ip::tcp::acceptor closed(io);
  closed.open(asio::ip::tcp::v4());
  closed.bind({asio::ip::make_address("127.0.0.1"), 0});
  const auto closed_port = closed.local_endpoint().port();

  struct Case {
    const char* what;
    std::function<void(config::DirectConfig&)> change;
    std::string field;    // "" for a transport error, "status" for a time-out, else the config key
    std::string message;  // the error's message, or its beginning when it ends in "..."
  };
  const Case cases[] = {
      {"nothing listens", [&](config::DirectConfig& c) { c.hadrim.port = closed_port; }, "",
       "channel 0: ..."},
      {"the decode pipeline refuses its ring size, after the channels were opened",
       [](config::DirectConfig& c) { c.hadrim.decoder_ring_size = 100; }, "hadrim_decoder_pool",
       "decoder ring size invalid: ring_size 100 must be a power of two; nearest valid value is "
       "128"},
      {"the ring size is valid but more than memory holds",
       [](config::DirectConfig& c) { c.hadrim.decoder_ring_size = std::size_t{1} << 52; },
       "hadrim_decoder_pool",
       "decoder ring size invalid: ring_size 4503599627370496 does not fit in memory"},
      {"the connect timeout is already over",
       [](config::DirectConfig& c) { c.hadrim.connect_timeout_secs = 0; }, "status",
       "h2c connect to 127.0.0.1:" + std::to_string(h2c_->port()) + " timed out after 0s"},
      {"clear text to a host that is not a loopback address, refused before connecting",
       [](config::DirectConfig& c) { c.hadrim.host = "hadrim.example.com"; }, "hadrim.tls",
       "cleartext HTTP/2 to hadrim.example.com refused: the session token would travel "
       "unencrypted (cleartext is allowed only to a loopback address)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Built anew for each case, so one case's change does not reach the next. With three channels,
    // a failure that comes after they were opened has several connections to close.
    config::DirectConfig config = config_for(*h2c_, false, 3);
    c.change(config);
    // 2^52 is a power of two, so it passes the check that rejects 100 and fails on its size alone.
    // The case is left out where the allocator would end the process instead of reporting a
    // failure.
    if (tests::support::kAllocatorEndsOnImpossibleSize &&
        config.hadrim.decoder_ring_size == std::size_t{1} << 52) {
      continue;
    }
    auto r = runtime::block_on(HadrimClient::connect(creds_, std::move(config)));
    ASSERT_TRUE(r);
    ASSERT_FALSE(*r);
    const Error& e = r->error();
    std::string message;
    if (c.field.empty()) {
      const auto* t = e.get_if<Error::Transport>();
      ASSERT_NE(t, nullptr) << e.to_string();
      EXPECT_EQ(t->kind, error::TransportErrorKind::Tcp);
      message = t->message;
    } else if (c.field == "status") {
      const auto* status = e.get_if<Error::Grpc>();
      ASSERT_NE(status, nullptr) << e.to_string();
      // A connect that runs out of time is reported as a gRPC status, unlike a refused connection,
      // which is a transport error.
      EXPECT_EQ(status->kind, error::GrpcStatusKind::DeadlineExceeded);
      message = status->message;
    } else {
      const auto* config_error = e.get_if<Error::Config>();
      ASSERT_NE(config_error, nullptr) << e.to_string();
      const auto* invalid =
          std::get_if<error::ConfigErrorKind::InvalidValue>(&config_error->kind.value);
      ASSERT_NE(invalid, nullptr) << e.to_string();
      EXPECT_EQ(invalid->field, c.field);
      message = invalid->message;
    }
    // The three dots are cut off and the rest compared as a prefix: "channel 0: ..." requires a
    // message that begins with "channel 0: ", whatever the system's text after it.
    if (c.message.ends_with("...")) {
      EXPECT_EQ(message.rfind(c.message.substr(0, c.message.size() - 3), 0), 0u) << message;
    } else {
      EXPECT_EQ(message, c.message);
    }
    // The channels opened before the failure are closed: the stand-in sees every connection end.
    std::size_t open = 0;
    for (int i = 0; i < 500; ++i) {
      if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
      open = command(*h2c_, "open_connections").get<std::size_t>();
      if (open == 0) break;
    }
    EXPECT_EQ(open, 0u);
  }
}

}  // namespace
}  // namespace quotarch::hadrim
