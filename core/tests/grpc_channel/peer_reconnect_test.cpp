// Reconnects of a pooled cleartext channel as the scripted HTTP/2 stand-in (testing/peers/h2raw)
// sees them: a graceful GOAWAY, after which the stream it lets through may finish and the
// connection is replaced exactly once, and a reconnect attempt that reaches a listener which
// closes before the server's SETTINGS.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "config/duration.h"
#include "grpc/bytes.h"
#include "grpc/channel.h"
#include "grpc/reconnect_policy.h"
#include "grpc_channel/channel_support.h"
#include "observability/testing.h"
#include "runtime/task.h"
#include "support/python_peer.h"

namespace quotarch::grpc::channel {
namespace {

using json = nlohmann::json;
using observability::log::Level;
using observability::testing::CapturedEvent;
using observability::testing::LogCapture;
using tests::support::PythonPeer;

constexpr std::string_view kPath = "/BetaEndpoints.BetaKestrium/GetStockListSymbols";

Bytes request_frame() {
  static const std::vector<std::uint8_t> frame = {0, 0, 0, 0, 2, 0x12, 0x00};
  return Bytes::copy_of(frame);
}

asio::awaitable<Channel::Call> start_call(Channel* ch) {
  auto call = ch->server_streaming_frame(std::string(kPath), request_frame());
  co_return co_await std::move(call);
}

struct Read {
  std::vector<std::string> messages;  // compressed_data of each message
  std::optional<ChannelError> error;
};

// Reads `reader` on until its end, or until it has given `limit` messages.
asio::awaitable<Read> read(stream::ServerStreaming* reader, std::size_t limit = SIZE_MAX) {
  Read out;
  while (out.messages.size() < limit) {
    auto item = co_await reader->next();
    if (!item) break;
    if (!*item) {
      out.error.emplace(std::move(item->error()));
      break;
    }
    const auto& data = (**item).compressed_data;
    out.messages.emplace_back(data.begin(), data.end());
  }
  co_return out;
}

// One whole call: nullopt when it succeeded, else its error (the call's or the reader's).
std::optional<ChannelError> call(Channel& ch) {
  auto reader = testing::run(start_call(&ch));
  if (!reader) return std::move(reader.error());
  return testing::run(read(&*reader)).error;
}

std::vector<CapturedEvent> reconnect_events(const LogCapture& logs) {
  std::vector<CapturedEvent> out;
  for (const auto& e : logs.events()) {
    if (e.target == reconnect::kLogTarget && e.level >= Level::Info) out.push_back(e);
  }
  return out;
}

std::string field(const CapturedEvent& e, std::string_view name) {
  const auto* f = e.field(name);
  return f ? f->value : "<missing>";
}

class PeerReconnect : public testing::H2RawSuite {
 protected:
  static json cmd(std::string_view op, json fields = json::object()) {
    auto r = peer_->command(op, std::move(fields));
    EXPECT_TRUE(r) << r.error();
    return r ? *r : json();
  }
  // The first calls follow `calls`; every later one gets one message and status 0.
  static void script(json calls) {
    cmd("script", {{"script", {{"calls", std::move(calls)},
                               {"default", {{"scenario", "messages"}, {"count", 1}}}}}});
  }

  // A channel placed in its shared handle, as the pool does, so that it reconnects.
  static std::shared_ptr<Channel> open() {
    auto ch = testing::run(Channel::connect_h2c_with_max_message_size(
        "127.0.0.1", peer_->port(), testing::kMaxMessage, config::Duration::from_secs(5)));
    if (!ch) throw std::runtime_error(ch.error().to_string().str());
    return Channel::into_shared(std::move(*ch));
  }
};

// Stream 1 is at the GOAWAY's last stream id: it gets its last message and status 0 after the
// GOAWAY. The next call is refused as the connection goes away and starts the one reconnect.
TEST_F(PeerReconnect, StreamAtTheLastStreamIdOfAGracefulGoawayFinishes) {
  LogCapture logs;
  script({{{"scenario", "goaway"}, {"last_stream_id", 1}, {"finish_after_ms", 0}}});
  auto ch = open();
  auto reader = testing::run(start_call(ch.get()));
  ASSERT_TRUE(reader) << reader.error().to_string();
  const auto finished = testing::run(read(&*reader));
  EXPECT_EQ(finished.messages, (std::vector<std::string>{"chunk-0", "chunk-1"}));
  EXPECT_FALSE(finished.error) << finished.error->to_string();

  const auto refused = call(*ch);
  ASSERT_TRUE(refused);
  EXPECT_TRUE(refused->is_connection_closed()) << refused->debug_string();
  ASSERT_TRUE(testing::eventually([&] { return !reconnect_events(logs).empty(); }));
  EXPECT_FALSE(call(*ch)) << "the call after the reconnect";
  EXPECT_EQ(cmd("connections").size(), 2u);
  EXPECT_EQ(reconnect_events(logs).size(), 1u);
}

// Stream 1 is still running when a second call, refused by the GOAWAY, has the connection
// replaced; the replacement ends stream 1. Its reader fails on a connection that is no longer the
// channel's and must leave the fresh one alone: one GOAWAY, two connections.
TEST_F(PeerReconnect, ReaderOnAReplacedConnectionStartsNoSecondReconnect) {
  LogCapture logs;
  script({{{"scenario", "goaway"}, {"last_stream_id", 1}, {"finish_after_ms", 60000}}});
  auto ch = open();
  auto reader = testing::run(start_call(ch.get()));
  ASSERT_TRUE(reader) << reader.error().to_string();
  ASSERT_EQ(testing::run(read(&*reader, 1)).messages, std::vector<std::string>{"chunk-0"});

  const auto refused = call(*ch);
  ASSERT_TRUE(refused);
  EXPECT_TRUE(refused->is_connection_closed()) << refused->debug_string();
  ASSERT_TRUE(testing::eventually(
      [&] { return !reconnect_events(logs).empty() && !ch->reconnecting().load(); }));

  const auto ended = testing::run(read(&*reader));
  ASSERT_TRUE(ended.error);
  EXPECT_TRUE(ended.error->is_connection_closed()) << ended.error->debug_string();
  EXPECT_FALSE(ch->reconnecting().load()) << "the old connection's reader started a reconnect";

  EXPECT_FALSE(call(*ch)) << "the call on the new connection";
  EXPECT_EQ(cmd("connections").size(), 2u);
  const auto events = reconnect_events(logs);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].message, reconnect::kSucceeded);
}

// The first attempt's TCP connect and preface go through, then the stand-in closes without its
// SETTINGS, as a listener going down does with what is in its backlog. That attempt has failed;
// the second one is the success.
TEST_F(PeerReconnect, AttemptClosedBeforeTheServersSettingsHasFailed) {
  LogCapture logs;
  script({{{"scenario", "messages"}, {"count", 1}}, {{"scenario", "abrupt_close"}, {"linger_ms", 0}}});
  auto ch = open();
  ASSERT_FALSE(call(*ch)) << "the first call";  // the stand-in has the channel's connection
  cmd("close_before_settings", {{"count", 1}});
  const auto lost = call(*ch);
  ASSERT_TRUE(lost);
  EXPECT_TRUE(lost->is_connection_closed()) << lost->debug_string();

  ASSERT_TRUE(testing::eventually([&] {
    const auto events = reconnect_events(logs);
    return !events.empty() && events.back().level != Level::Warn;
  }));
  const auto events = reconnect_events(logs);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].level, Level::Warn);
  EXPECT_EQ(field(events[0], "attempt"), "0");
  EXPECT_TRUE(field(events[0], "error").starts_with("h2 handshake: ")) << field(events[0], "error");
  EXPECT_EQ(events[1].message, reconnect::kSucceeded);
  EXPECT_EQ(field(events[1], "attempt"), "1");

  EXPECT_FALSE(call(*ch)) << "the call after the reconnect";
  const auto conns = cmd("connections");
  ASSERT_EQ(conns.size(), 3u);
  EXPECT_EQ(conns[1]["closed"], "before settings");
}

}  // namespace
}  // namespace quotarch::grpc::channel
