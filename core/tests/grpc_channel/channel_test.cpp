// Channels against the grpcio stand-in of the historical server: calls over h2c and TLS, many
// streams on one channel, and the connect failures.

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/use_awaitable.hpp>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "grpc_channel/channel_support.h"
#include "observability/testing.h"
#include "support/python_peer.h"
#include "support/shared_peer.h"

namespace quotarch::grpc::testing {
namespace {

using channel::Channel;
using channel::ChannelError;
using tests::support::PythonPeer;

void put_varint(std::string& out, std::uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<char>(v | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}

// The wire bytes of a ResponseData.
std::string response_data(const std::string& payload, int algo, int original_size) {
  std::string out;
  out.push_back(0x0a);
  put_varint(out, payload.size());
  out += payload;
  out.append({0x12, 0x02, 0x08, static_cast<char>(algo)});
  out.push_back(0x18);
  put_varint(out, static_cast<std::uint64_t>(original_size));
  return out;
}

std::string to_hex(const std::string& bytes) {
  static const char* kHex = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
  }
  return out;
}

std::unique_ptr<PythonPeer> start_hadrim(std::vector<std::string> args = {}) {
  auto peer = PythonPeer::start({.script = "hadrim/server.py", .args = std::move(args)});
  if (!peer) {
    ADD_FAILURE() << peer.error();
    return nullptr;
  }
  return std::move(*peer);
}

std::unique_ptr<Channel> connect_h2c(std::uint16_t port) {
  auto ch = run(Channel::connect_h2c_with_max_message_size("127.0.0.1", port, kMaxMessage));
  if (!ch) throw std::runtime_error(ch.error().to_string().str());
  return std::move(*ch);
}

class HadrimChannel : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    h2c_.start({.script = "hadrim/server.py"});
    tls_.start({.script = "hadrim/server.py", .args = {"--tls"}});
  }
  static void TearDownTestSuite() {
    h2c_.stop();
    tls_.stop();
  }
  void SetUp() override {
    ASSERT_TRUE(h2c_.running());
    ASSERT_TRUE(tls_.running());
    for (auto* p : {h2c_.get(), tls_.get()}) ASSERT_TRUE(p->command("reset"));
  }
  static inline tests::support::SharedPeer h2c_;
  static inline tests::support::SharedPeer tls_;
};

// Two scripted messages, one far beyond the 64 KiB windows (so it only arrives if every chunk's
// credit is returned), come back exactly; the server saw our request bytes and headers.
TEST_F(HadrimChannel, CallOverH2cAndTlsReturnsTheMessagesSent) {
  const std::string small = response_data("abc", 1, 42);
  std::string big_payload(300 * 1024, '\0');
  for (std::size_t i = 0; i < big_payload.size(); ++i) big_payload[i] = static_cast<char>(i * 7);
  const std::string big = response_data(big_payload, 0, 300 * 1024);

  for (auto* peer : {h2c_.get(), tls_.get()}) {
    SCOPED_TRACE(peer == tls_.get() ? "tls" : "h2c");
    ASSERT_TRUE(peer->command(
        "script", {{"script", {{"default", {{"messages_hex", {to_hex(small), to_hex(big)}}}}}}}));
    std::unique_ptr<Channel> ch;
    if (peer == tls_.get()) {
      auto opened = run(Channel::connect_tls_with_max_message_size(
          "localhost", peer->port(), tls_context(peer->ca_path()), kMaxMessage));
      ASSERT_TRUE(opened) << opened.error().to_string();
      ch = std::move(*opened);
      EXPECT_EQ(ch->authority(), "localhost:" + std::to_string(peer->port()));
    } else {
      ch = connect_h2c(peer->port());
    }
    const auto request = calendar_request();
    auto reader = run(ch->server_streaming(kCalendarPath, request));
    ASSERT_TRUE(reader) << reader.error().to_string();
    EXPECT_EQ(ch->in_flight(), 1u);
    auto got = run(collect(*reader));
    ASSERT_FALSE(got.error) << got.error->to_string();
    ASSERT_EQ(got.messages.size(), 2u);
    EXPECT_EQ(std::string(got.messages[0].compressed_data.begin(),
                          got.messages[0].compressed_data.end()),
              "abc");
    EXPECT_EQ(got.messages[0].original_size, 42);
    ASSERT_TRUE(got.messages[0].compression_description);
    EXPECT_EQ(got.messages[0].compression_description->algo, 1);
    EXPECT_EQ(std::string(got.messages[1].compressed_data.begin(),
                          got.messages[1].compressed_data.end()),
              big_payload);
    reader = vexa::unexpected(ChannelError::EmptyResponse{});  // drops the reader
    EXPECT_EQ(ch->in_flight(), 0u);

    auto calls = peer->command("calls");
    ASSERT_TRUE(calls) << calls.error();
    ASSERT_EQ(calls->size(), 1u);
    const auto& call = (*calls)[0];
    EXPECT_EQ(call["method"], "GetCalendarOpenToday");
    auto frame = codec::Codec<proto::CalendarOpenTodayRequest>::encode(request);
    ASSERT_TRUE(frame);
    EXPECT_EQ(call["request_hex"],
              to_hex(std::string(reinterpret_cast<const char*>(frame->data()) + 5,
                                 frame->size() - 5)));
    EXPECT_EQ(call["session_id"], "sess-1");
    EXPECT_NE(call["metadata"]["user-agent"].get<std::string>().find("quotarch-grpc/11.0.1"),
              std::string::npos);
    EXPECT_TRUE(call["time_remaining"].is_null());  // no deadline, no grpc-timeout
    EXPECT_TRUE(call["completed"].get<bool>());
  }
}

// Many calls at once on one channel, each on its own stream, all complete with every chunk;
// the in-flight count is back at zero once the readers are gone. The server sees each request
// once: every call carries a session id of its own, so a request sent twice shows as a repeated
// id, while a call that an earlier test abandoned (a zero deadline sends its request and leaves
// at once) may still reach the shared stand-in after the reset, with an id of its own.
TEST_F(HadrimChannel, ManyConcurrentStreamsOnOneChannel) {
  ASSERT_TRUE(h2c_->command(
      "script", {{"script", {{"default", {{"rows", 3000}, {"chunk_rows", 500}}}}}}));
  auto ch = connect_h2c(h2c_->port());
  constexpr int kCalls = 24;
  auto body = [&]() -> asio::awaitable<std::vector<Collected>> {
    std::vector<runtime::JoinHandle<Collected>> tasks;
    for (int i = 0; i < kCalls; ++i) {
      tasks.push_back(runtime::spawn([](Channel& c, int n) -> asio::awaitable<Collected> {
        const auto request = calendar_request("many-" + std::to_string(n));
        auto call = c.server_streaming(kCalendarPath, request);  // named: see server_streaming
        auto reader = co_await std::move(call);
        if (!reader) co_return Collected{{}, std::move(reader.error())};
        co_return co_await collect(*reader);
      }(*ch, i)));
    }
    std::vector<Collected> out;
    for (auto& t : tasks) out.push_back(std::move(*co_await t.join()));
    co_return out;
  };
  auto results = run(body());
  ASSERT_EQ(results.size(), static_cast<std::size_t>(kCalls));
  for (const auto& r : results) {
    ASSERT_FALSE(r.error) << r.error->to_string();
    EXPECT_EQ(r.messages.size(), 6u);
  }
  EXPECT_EQ(ch->in_flight(), 0u);
  auto calls = h2c_->command("calls");
  ASSERT_TRUE(calls);
  std::map<std::string, int> seen;
  std::string others;
  for (const auto& call : *calls) {
    const auto id = call["session_id"].is_string() ? call["session_id"].get<std::string>() : "";
    if (id.starts_with("many-")) {
      ++seen[id];
    } else {
      others += (others.empty() ? "" : ", ") + call["method"].get<std::string>() + " " + id;
    }
  }
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kCalls));
  for (const auto& [id, n] : seen) EXPECT_EQ(n, 1) << id << " reached the server " << n << " times";
  if (!others.empty()) std::cout << "calls of earlier tests seen late: " << others << "\n";
}

// The call's status: in the head of a trailers-only response, or in the trailers after the
// messages. A trailers-only OK gives a reader that has already ended and holds no count.
TEST_F(HadrimChannel, StatusFromTheHeadOrTheTrailers) {
  const std::string one = to_hex(response_data("x", 1, 1));
  struct Case {
    const char* name;
    nlohmann::json plan;
    bool call_fails;
    std::size_t messages;
    std::uint32_t code;  // 0: the stream ends cleanly
    std::string message;
  };
  const std::vector<Case> cases = {
      {"trailers-only error",
       {{"messages_hex", {one}},
        {"status", {{"code", "NOT_FOUND"}, {"details", "nothing here: \u00e9"}, {"after", 0}}}},
       true, 0, 5, "nothing here: \u00e9"},
      {"trailers-only ok", {{"messages_hex", nlohmann::json::array()}}, false, 0, 0, ""},
      {"status after the messages",
       {{"messages_hex", {one, one}}, {"status", {{"code", "UNAVAILABLE"}, {"details", "later"}}}},
       false, 2, 14, "later"},
      {"a 60,000-character message, cut as an error quotes it",
       {{"messages_hex", {one}},
        {"status", {{"code", "INTERNAL"}, {"details", std::string(60000, 'm')}, {"after", 0}}}},
       true, 0, 13, std::string(4096, 'm')},
  };
  auto ch = connect_h2c(h2c_->port());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(h2c_->command("script", {{"script", {{"default", c.plan}}}}));
    auto reader = run(ch->server_streaming(kCalendarPath, calendar_request()));
    if (c.call_fails) {
      ASSERT_FALSE(reader);
      const auto* rpc = reader.error().get_if<ChannelError::Rpc>();
      ASSERT_NE(rpc, nullptr) << reader.error().debug_string();
      EXPECT_EQ(rpc->status.code, c.code);
      EXPECT_EQ(rpc->status.message, c.message);
      EXPECT_EQ(ch->in_flight(), 0u);
      continue;
    }
    ASSERT_TRUE(reader) << reader.error().to_string();
    EXPECT_EQ(ch->in_flight(), c.messages == 0 ? 0u : 1u);
    auto got = run(collect(*reader));
    EXPECT_EQ(got.messages.size(), c.messages);
    if (c.code == 0) {
      EXPECT_FALSE(got.error) << got.error->to_string();
    } else {
      ASSERT_TRUE(got.error);
      const auto* rpc = got.error->get_if<ChannelError::Rpc>();
      ASSERT_NE(rpc, nullptr) << got.error->debug_string();
      EXPECT_EQ(rpc->status.code, c.code);
      EXPECT_EQ(rpc->status.message, c.message);
    }
    EXPECT_FALSE(run(reader->next()));  // ended stays ended
  }
}

// A deadline travels as grpc-timeout and bounds the call; a zero deadline sends none and fails
// at once, with the count back where it was.
TEST_F(HadrimChannel, DeadlineOfACall) {
  ASSERT_TRUE(h2c_->command("script", {{"script", {{"default", {{"rows", 10}}}}}}));
  auto ch = connect_h2c(h2c_->port());
  const auto frame = codec::Codec<proto::CalendarOpenTodayRequest>::encode(calendar_request());
  ASSERT_TRUE(frame);

  auto reader =
      run(ch->server_streaming_frame(kCalendarPath, *frame, config::Duration::from_secs(5)));
  ASSERT_TRUE(reader) << reader.error().to_string();
  auto got = run(collect(*reader));
  EXPECT_FALSE(got.error) << got.error->to_string();
  EXPECT_EQ(got.messages.size(), 1u);
  reader = vexa::unexpected(ChannelError::EmptyResponse{});

  auto zero = run(ch->server_streaming_frame(kCalendarPath, *frame, config::Duration{}));
  ASSERT_FALSE(zero);
  const auto* late = zero.error().get_if<ChannelError::DeadlineExceeded>();
  ASSERT_NE(late, nullptr) << zero.error().debug_string();
  EXPECT_EQ(late->duration_ms, 0u);
  EXPECT_EQ(ch->in_flight(), 0u);

  auto calls = h2c_->command("calls");
  ASSERT_TRUE(calls);
  ASSERT_GE(calls->size(), 1u);
  const double left = (*calls)[0]["time_remaining"].get<double>();
  EXPECT_GT(left, 3.0);
  EXPECT_LE(left, 5.0);
  for (std::size_t i = 1; i < calls->size(); ++i) EXPECT_TRUE((*calls)[i]["time_remaining"].is_null());
}

// Readers dropped with data still unread give the connection their credit back: after several of them, with far more than the 64 KiB connection window left
// unread in all, a whole call still goes through on the same connection.
TEST_F(HadrimChannel, DroppedReadersReturnTheirCredit) {
  const std::string big = to_hex(response_data(std::string(200 * 1024, 'q'), 0, 1));
  ASSERT_TRUE(
      h2c_->command("script", {{"script", {{"default", {{"messages_hex", {big, big}}}}}}}));
  auto ch = connect_h2c(h2c_->port());
  for (int i = 0; i < 4; ++i) {
    auto reader = run(ch->server_streaming(kCalendarPath, calendar_request()));
    ASSERT_TRUE(reader) << reader.error().to_string();
    EXPECT_EQ(ch->in_flight(), 1u);
  }
  EXPECT_EQ(ch->in_flight(), 0u);
  auto reader = run(ch->server_streaming(kCalendarPath, calendar_request()));
  ASSERT_TRUE(reader) << reader.error().to_string();
  auto got = run(collect(*reader));
  EXPECT_FALSE(got.error) << got.error->to_string();
  EXPECT_EQ(got.messages.size(), 2u);
}

// The connect failures, each with its variant and text.
TEST_F(HadrimChannel, ConnectFailures) {
  // A port nobody listens on: bound but not listening, so it stays ours (a port closed again
  // could be taken by another process, or be picked as the connect's own source port).
  asio::io_context io;
  asio::ip::tcp::acceptor unlistened(io);
  unlistened.open(asio::ip::tcp::v4());
  unlistened.bind({asio::ip::make_address("127.0.0.1"), 0});
  const std::uint16_t closed_port = unlistened.local_endpoint().port();
  auto refused = run(Channel::connect_h2c_with_max_message_size("127.0.0.1", closed_port, kMaxMessage));
  ASSERT_FALSE(refused);
  ASSERT_TRUE(refused.error().is<ChannelError::Tcp>()) << refused.error().debug_string();
  EXPECT_EQ(refused.error().to_string().str().rfind("tcp connect to 127.0.0.1:" +
                                                  std::to_string(closed_port) + ": ",
                                              0),
            0u)
      << refused.error().to_string();

  // "127.1" resolves (to 127.0.0.1) but is neither a DNS name nor an address literal.
  auto bad_name = run(Channel::connect_tls_with_max_message_size(
      "127.1", tls_->port(), tls_context(tls_->ca_path()), kMaxMessage));
  ASSERT_FALSE(bad_name);
  EXPECT_EQ(bad_name.error().to_string(), "invalid server name \"127.1\" for TLS");

  // A context that does not trust the stand-in's CA.
  auto other_ca = tls_context("");
  auto untrusted = run(
      Channel::connect_tls_with_max_message_size("localhost", tls_->port(), other_ca, kMaxMessage));
  ASSERT_FALSE(untrusted);
  ASSERT_TRUE(untrusted.error().is<ChannelError::Tls>()) << untrusted.error().debug_string();
  EXPECT_NE(untrusted.error().to_string().str().find("tls handshake to localhost: "), std::string::npos);

  // An address literal is a server name, verified against the certificate's address entries.
  auto by_ip = run(Channel::connect_tls_with_max_message_size(
      "127.0.0.1", tls_->port(), tls_context(tls_->ca_path()), kMaxMessage));
  EXPECT_TRUE(by_ip) << by_ip.error().to_string();
}

// A host text with a blank makes no URI authority: from_session refuses the session.
TEST_F(HadrimChannel, AuthorityWithABlankIsInvalidPath) {
  auto target = std::make_shared<const channel::ConnectTarget>(channel::ConnectTarget{
      "127.0.0.1", channel::Scheme::Http, nullptr, kMaxMessage, h2c_->port(), {}});
  auto tcp = run(channel::open_h2c(target));
  ASSERT_TRUE(tcp) << tcp.error().to_string();
  auto hs = run(channel::handshake_over_io(std::move(*tcp)));
  ASSERT_TRUE(hs) << hs.error().to_string();
  auto bad = std::make_shared<const channel::ConnectTarget>(channel::ConnectTarget{
      "bad host", channel::Scheme::Http, nullptr, kMaxMessage, 443, {}});
  auto ch = Channel::from_session(std::move(hs->send), std::move(hs->driver), bad);
  ASSERT_FALSE(ch);
  const auto* e = ch.error().get_if<ChannelError::InvalidPath>();
  ASSERT_NE(e, nullptr) << ch.error().debug_string();
  EXPECT_EQ(e->path, "bad host:443");
}

// The driver logs its end only when the connection ended with an error.
TEST(HadrimChannelEnd, DebugEventOnlyForAnErrorEnd) {
  observability::testing::LogCapture logs(observability::log::Level::Debug);
  auto ended = [&] {
    std::size_t n = 0;
    for (const auto& e : logs.sink().events_of("quotarch::grpc::channel")) {
      if (e.message == "in-house gRPC h2 connection ended") ++n;
    }
    return n;
  };
  {
    // The server resets the connection under a running call, after its first message. The
    // scripted stand-in does it with a TCP reset every time; the grpcio stand-in's drop can
    // still let a status through under load.
    auto peer = PythonPeer::start({.script = "h2raw/server.py"});
    ASSERT_TRUE(peer) << peer.error();
    ASSERT_TRUE((*peer)->command(
        "script", {{"script", {{"default", {{"scenario", "abrupt_close"}, {"reset", true}}}}}}));
    auto ch = connect_h2c((*peer)->port());
    auto reader = run(ch->server_streaming(kCalendarPath, calendar_request()));
    ASSERT_TRUE(reader) << reader.error().to_string();
    auto got = run(collect(*reader));
    EXPECT_EQ(got.messages.size(), 1u);
    ASSERT_TRUE(got.error);
    EXPECT_TRUE(got.error->is_connection_closed()) << got.error->debug_string();
    reader = vexa::unexpected(ChannelError::EmptyResponse{});
    ASSERT_TRUE(eventually([&] { return ch->current_send_request().is_closed(); }));
    EXPECT_EQ(ended(), 1u);
    const auto events = logs.sink().events_of("quotarch::grpc::channel");
    ASSERT_FALSE(events.empty());
    EXPECT_NE(events.back().field("error"), nullptr);
    // The next call on the dead connection fails the same way, and the count is back.
    auto again = run(ch->server_streaming(kCalendarPath, calendar_request()));
    ASSERT_FALSE(again);
    EXPECT_TRUE(again.error().is_connection_closed());
    EXPECT_EQ(ch->in_flight(), 0u);
  }
  logs.sink().clear();
  {
    // The server goes away between calls: an orderly end, not logged.
    auto peer = start_hadrim();
    ASSERT_NE(peer, nullptr);
    auto ch = connect_h2c(peer->port());
    auto reader = run(ch->server_streaming(kCalendarPath, calendar_request()));
    ASSERT_TRUE(reader);
    EXPECT_FALSE(run(collect(*reader)).error);
    peer->stop();
    ASSERT_TRUE(eventually([&] { return ch->current_send_request().is_closed(); }));
    EXPECT_EQ(ended(), 0u);
  }
}

}  // namespace
}  // namespace quotarch::grpc::testing
