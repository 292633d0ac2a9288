// Call deadlines against the scripted HTTP/2 stand-in (testing/peers/h2raw): one that runs out
// while the call waits for the response head, one that runs out in the reader after messages
// came, and deadlines too long for the clock, which must behave as no deadline at all.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "config/duration.h"
#include "grpc/bytes.h"
#include "grpc/channel.h"
#include "grpc_channel/channel_support.h"
#include "runtime/task.h"
#include "runtime/time.h"
#include "support/python_peer.h"

namespace quotarch::grpc::channel {
namespace {

using json = nlohmann::json;

// What one call gave: the call's own error, or the messages read and the reader's error.
struct Outcome {
  std::optional<ChannelError> call_error;
  std::vector<std::string> messages;  // compressed_data of each, in order
  std::optional<ChannelError> read_error;
  bool ended = false;  // the read after the last item gave the end
};

asio::awaitable<Outcome> run_call(Channel& ch, std::optional<config::Duration> deadline) {
  Outcome out;
  auto reader = co_await ch.server_streaming_frame(std::string(testing::kSymbolsPath),
                                                   testing::symbols_request_frame(), deadline);
  if (!reader) {
    out.call_error.emplace(std::move(reader.error()));
    co_return out;
  }
  while (auto item = co_await reader->next()) {
    if (!*item) {
      out.read_error.emplace(std::move(item->error()));
      continue;
    }
    const auto& data = (**item).compressed_data;
    out.messages.emplace_back(data.begin(), data.end());
  }
  out.ended = true;
  co_return out;
}

class CallDeadline : public testing::H2RawSuite {
 protected:
  void SetUp() override {
    H2RawSuite::SetUp();
    if (HasFatalFailure()) return;
    auto ch = runtime::block_on(
        Channel::connect_h2c_with_max_message_size("127.0.0.1", peer_->port(), 1000));
    ASSERT_TRUE(ch && *ch) << (ch ? (*ch).error().to_string().str() : ch.error().message.str());
    ch_ = std::move(**ch);
  }

  static void script(json plan) {
    ASSERT_TRUE(peer_->command("script", {{"script", {{"calls", json::array({plan})}}}}));
  }
  Outcome call(config::Duration deadline) {
    auto r = runtime::block_on(run_call(*ch_, deadline));
    EXPECT_TRUE(r) << r.error().message;
    return r ? std::move(*r) : Outcome{};
  }
  // The peer's record of the last call once its outcome is no longer "running" (bounded).
  static std::string final_outcome() {
    std::string outcome;
    for (int i = 0; i < 200; ++i) {
      auto calls = peer_->command("calls");
      if (calls && !calls->empty()) {
        outcome = calls->back()["outcome"].get<std::string>();
        if (outcome != "running") break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return outcome;
  }

  std::unique_ptr<Channel> ch_;
};

// The head is held back far longer than the deadline: the call fails with the whole deadline,
// gives its in-flight count back and resets the stream.
TEST_F(CallDeadline, RunsOutWhileWaitingForTheResponseHead) {
  script({{"scenario", "messages"}, {"count", 1}, {"delay_ms", 30'000}});
  const auto out = call(config::Duration::from_millis(300));
  ASSERT_TRUE(out.call_error);
  const auto* late = out.call_error->get_if<ChannelError::DeadlineExceeded>();
  ASSERT_NE(late, nullptr) << out.call_error->debug_string();
  EXPECT_EQ(late->duration_ms, 300u);
  EXPECT_EQ(ch_->in_flight(), 0u);
  EXPECT_EQ(final_outcome(), "reset_by_client");
}

// Two messages, then the stream is held open: both messages reach the caller before the
// reader's deadline error, which reports the part of the deadline left after the head; then the
// reader has ended.
TEST_F(CallDeadline, RunsOutInTheReaderAfterTheMessagesCame) {
  script({{"scenario", "messages"}, {"count", 2}, {"hold_ms", 30'000}});
  const auto out = call(config::Duration::from_millis(2'000));
  ASSERT_FALSE(out.call_error) << out.call_error->to_string();
  EXPECT_EQ(out.messages, (std::vector<std::string>{"chunk-0", "chunk-1"}));
  ASSERT_TRUE(out.read_error);
  const auto* late = out.read_error->get_if<ChannelError::DeadlineExceeded>();
  ASSERT_NE(late, nullptr) << out.read_error->debug_string();
  EXPECT_LE(late->duration_ms, 2'000u);
  EXPECT_TRUE(out.ended);
  EXPECT_EQ(ch_->in_flight(), 0u);
  EXPECT_EQ(final_outcome(), "reset_by_client");
}

// Deadlines past what the clock can count (about 292 years) bound nothing: the call is
// answered in full, and the grpc-timeout header still says how long the caller would wait.
TEST_F(CallDeadline, TooLongForTheClockIsNoBound) {
  struct Case {
    config::Duration deadline;
    const char* header;
  };
  const Case cases[] = {
      {config::Duration::from_secs(300ull * 365 * 24 * 3600), "2628000H"},
      {config::Duration::from_secs(std::numeric_limits<std::uint64_t>::max()), "99999999H"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header);
    ASSERT_TRUE(peer_->command("reset"));
    script({{"scenario", "messages"}, {"count", 2}});
    const auto out = call(c.deadline);
    ASSERT_FALSE(out.call_error) << out.call_error->to_string();
    EXPECT_FALSE(out.read_error) << out.read_error->to_string();
    EXPECT_EQ(out.messages, (std::vector<std::string>{"chunk-0", "chunk-1"}));
    auto calls = peer_->command("calls");
    ASSERT_TRUE(calls && calls->size() == 1u);
    EXPECT_EQ((*calls)[0]["grpc_timeout"], c.header);
  }
}

// Deadlines of the caller's own (not the call's) that pass anywhere in a call, from before its
// stream is submitted on the connection's thread to its last message, many calls over: each call
// ends in full or by the deadline, nothing stays in flight, and the connection serves on.
TEST_F(CallDeadline, CallersDeadlinesRacingStreamedCallsLeaveTheConnectionWhole) {
  ASSERT_TRUE(peer_->command(
      "script", {{"script", {{"default", {{"scenario", "messages"}, {"count", 3}}}}}}));
  const std::vector<std::string> all{"chunk-0", "chunk-1", "chunk-2"};
  int elapsed = 0;
  for (int i = 0; i < 150; ++i) {
    auto r = runtime::block_on(runtime::run_with_optional_deadline(
        std::chrono::milliseconds(i % 4), run_call(*ch_, std::nullopt)));
    ASSERT_TRUE(r) << r.error().message;
    if (!*r) {
      ++elapsed;
    } else if (!r->value().call_error && !r->value().read_error) {
      EXPECT_EQ(r->value().messages, all);
    }
  }
  EXPECT_GT(elapsed, 0);
  EXPECT_TRUE(testing::eventually([&] { return ch_->in_flight() == 0; }));
  const auto last = call(config::Duration::from_millis(10'000));
  EXPECT_FALSE(last.call_error) << last.call_error->to_string();
  EXPECT_EQ(last.messages, all);
}

}  // namespace
}  // namespace quotarch::grpc::channel
