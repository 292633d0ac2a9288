// The session token against the stand-in: snapshots, single-flight refresh, failed and
// abandoned refreshes, and the refresh event logged only once the token is free again.

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "auth/galdor_peer.h"
#include "auth/session/session_token.h"
#include "observability/testing.h"
#include "runtime/time.h"

namespace quotarch::auth::testing {
namespace {

using nlohmann::json;
using session::SessionSnapshot;
using session::SessionToken;
namespace obs = observability;

class SessionRefresh : public GaldorPeerTest {
 protected:
  // The historical stand-in learns the current session from this file.
  std::vector<std::string> peer_args() const override {
    return {"--sessions-file", sessions_file_};
  }
  void TearDown() override { std::filesystem::remove(sessions_file_); }
  json sessions_file() const {
    std::ifstream in(sessions_file_);
    return json::parse(in);
  }

  void SetUp() override {
    GaldorPeerTest::SetUp();
    token_.emplace(SessionToken::create(
        "initial-id", url(), creds::Credentials::make("a@b.c", creds::WipedString("pw"))));
  }
  SessionSnapshot snapshot() { return run(token_->snapshot()); }
  std::string current_at_server() { return command("sessions")["current"]; }

  std::string sessions_file_ = (std::filesystem::temp_directory_path() /
                                ("quotarch-sessions-" + std::to_string(::getpid()) + ".json"))
                                   .string();
  std::optional<SessionToken> token_;
};

// Records the refresh event and, while it is being delivered, waits on the token from another
// thread, as a Python thread holding the interpreter would.
class ProbingSink : public obs::log::Sink {
 public:
  explicit ProbingSink(const SessionToken& token) : token_(token) {}
  bool enabled(std::string_view target, obs::log::Level) const override {
    return target == "quotarch::auth::session";
  }
  void on_event(const obs::log::Event& event) override {
    ++events;
    auto waited = std::async(std::launch::async, [this] {
      auto r = runtime::block_on(token_.snapshot());
      return r ? r->generation : 0;
    });
    if (waited.wait_for(std::chrono::seconds(5)) == std::future_status::ready) {
      generation_seen = waited.get();
    }
    for (const auto& f : event.fields) {
      if (f.name == "version") version = f.value.plain();
    }
  }
  std::atomic<int> events{0};
  std::atomic<std::uint64_t> generation_seen{0};
  std::string version;

 private:
  const SessionToken& token_;
};

TEST_F(SessionRefresh, RefreshLogsInOnceAndLateCallersGetTheNewSession) {
  const SessionSnapshot first = snapshot();
  EXPECT_EQ(first.session_id, "initial-id");
  EXPECT_EQ(first.generation, 0u);

  auto refreshed = run(token_->refresh(first));
  ASSERT_TRUE(refreshed.has_value()) << refreshed.error().to_string();
  EXPECT_EQ(refreshed->generation, 1u);
  EXPECT_EQ(refreshed->session_id, current_at_server());
  EXPECT_EQ(snapshot().session_id, refreshed->session_id);
  EXPECT_EQ(sessions_file()["current"], refreshed->session_id);

  auto late = run(token_->refresh(first));  // generation moved on: no login
  ASSERT_TRUE(late.has_value());
  EXPECT_EQ(late->generation, 1u);
  EXPECT_EQ(late->session_id, refreshed->session_id);
  EXPECT_EQ(requests().size(), 1u);
}

TEST_F(SessionRefresh, TenConcurrentRefreshesMakeOneLoginOneCountAndOneEventAfterTheSwap) {
  auto sink = std::make_shared<ProbingSink>(*token_);
  obs::testing::ScopedSink installed(sink);
  obs::testing::MetricsCapture metrics;
  const SessionSnapshot stale = snapshot();
  std::vector<runtime::JoinHandle<Result<SessionSnapshot>>> refreshes;
  for (int i = 0; i < 10; ++i) refreshes.push_back(runtime::spawn(token_->refresh(stale)));
  for (auto& r : refreshes) {
    auto joined = r.join_blocking();
    ASSERT_TRUE(joined.has_value());
    ASSERT_TRUE(joined->has_value()) << (*joined).error().to_string();
    EXPECT_EQ((*joined)->generation, 1u);
    EXPECT_EQ((*joined)->session_id, current_at_server());
  }
  EXPECT_EQ(requests().size(), 1u);
  EXPECT_EQ(metrics.recorder().counter("quotarch.auth.refresh"), 1u);
  EXPECT_EQ(sink->events.load(), 1);
  EXPECT_EQ(sink->version, "1");
  EXPECT_EQ(sink->generation_seen.load(), 1u) << "the token was free while the event was logged";
}

TEST_F(SessionRefresh, FailedLoginLeavesTheTokenAndTheNextRefreshTriesAgain) {
  script(json::array({{{"status", 500}, {"body", "down"}}}));
  const SessionSnapshot stale = snapshot();
  auto failed = run(token_->refresh(stale));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(auth_parts(failed.error()).first, "ServerError");
  const SessionSnapshot after = snapshot();
  EXPECT_EQ(after.session_id, "initial-id");
  EXPECT_EQ(after.generation, 0u);

  auto again = run(token_->refresh(stale));
  ASSERT_TRUE(again.has_value()) << again.error().to_string();
  EXPECT_EQ(again->generation, 1u);
  EXPECT_EQ(requests().size(), 2u);
}

TEST_F(SessionRefresh, AbandonedRefreshKeepsTheOldSessionAndFreesTheRefreshLock) {
  script(json::array({{{"hang", true}}}));
  const SessionSnapshot stale = snapshot();
  auto stuck = runtime::spawn(token_->refresh(stale));
  while (requests().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(snapshot().session_id, "initial-id") << "snapshots go on during the login";
  stuck.abort();
  auto aborted = stuck.join_blocking();
  ASSERT_FALSE(aborted.has_value());
  EXPECT_EQ(aborted.error().kind, runtime::JoinError::Kind::Cancelled);
  EXPECT_EQ(snapshot().generation, 0u);

  auto next =
      run(runtime::run_with_optional_deadline(std::chrono::seconds(20), token_->refresh(stale)));
  ASSERT_TRUE(next.has_value()) << "the refresh lock was released";
  ASSERT_TRUE(next->has_value()) << (*next).error().to_string();
  EXPECT_EQ((*next)->generation, 1u);
}

}  // namespace
}  // namespace quotarch::auth::testing
