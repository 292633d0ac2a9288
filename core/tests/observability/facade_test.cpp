#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <new>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <vector>

#include "error/error.h"
#include "observability/log.h"
#include "observability/metrics.h"
#include "observability/testing.h"
#include "support/test_time.h"

namespace quotarch::observability {
namespace {

using testing::LogCapture;
using testing::MetricsCapture;

// A field's text is a literal, a server's text as the screen gave it, or one the client marks
// as its own: a plain string does not compile, so no field can quote a peer's bytes raw.
static_assert(std::is_constructible_v<log::Value, const char (&)[3]>);
static_assert(std::is_constructible_v<log::Value, const error::ServerText&>);
static_assert(!std::is_constructible_v<log::Value, std::string_view>);
static_assert(!std::is_constructible_v<log::Value, const std::string&>);
static_assert(!std::is_constructible_v<log::Value, std::string&&>);
static_assert(!std::is_constructible_v<log::Value, const char*>);
static_assert(!std::is_constructible_v<log::Value, char*>);

TEST(LogFacade, SinkReceivesTargetLevelMessageAndTypedFields) {
  LogCapture capture;
  const std::string host = "h";
  const auto err = Error::timeout(1500);
  log::info("quotarch::hadrim::client", "connected",
            {{"channels", 4},
             {"host", error::ours(host)},
             {"ratio", 1.5},
             {"ok", true},
             {"delta", -7},
             {"error", log::Value::display(err)}});

  auto events = capture.events();
  ASSERT_EQ(events.size(), 1u);
  const auto& ev = events[0];
  EXPECT_EQ(ev.level, log::Level::Info);
  EXPECT_EQ(ev.target, "quotarch::hadrim::client");
  EXPECT_EQ(ev.message, "connected");
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"channels", "4"},
      {"host", "h"},
      {"ratio", "1.5"},
      {"ok", "true"},
      {"delta", "-7"},
      {"error", "Request deadline exceeded after 1500 ms"}};
  ASSERT_EQ(ev.fields.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(ev.fields[i].name, expected[i].first);
    EXPECT_EQ(ev.fields[i].value, expected[i].second);
  }
  EXPECT_EQ(ev.field("host")->kind, log::Value::Kind::Text);
  EXPECT_EQ(ev.field("channels")->kind, log::Value::Kind::Signed);
}

// A display value whose formatting is observable, to prove it is not formatted unless written.
struct Counted {
  int* calls;
  error::Message to_string() const {
    ++*calls;
    return "x";
  }
};

TEST(LogFacade, EnabledFollowsTheSinkAndDisabledEventsAreNotFormatted) {
  EXPECT_FALSE(log::enabled("quotarch::x", log::Level::Error));  // no sink installed
  int calls = 0;
  const Counted c{&calls};
  log::warn("quotarch::x", "no sink", {{"v", log::Value::display(c)}});

  LogCapture capture(log::Level::Warn);
  EXPECT_FALSE(log::enabled("quotarch::x", log::Level::Info));
  EXPECT_TRUE(log::enabled("quotarch::x", log::Level::Warn));
  log::info("quotarch::x", "below", {{"v", log::Value::display(c)}});
  EXPECT_EQ(calls, 0);
  EXPECT_TRUE(capture.events().empty());
  log::error("quotarch::x", "above", {{"v", log::Value::display(c)}});
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(capture.events().size(), 1u);
}

// A record that cannot be made for want of memory is dropped and counted: the log call returns
// as usual, on whatever thread it was made.
TEST(LogFacade, ARecordWithoutMemoryIsDroppedAndCounted) {
  struct Refusing final : log::Sink {
    bool enabled(std::string_view, log::Level) const override { return true; }
    void on_event(const log::Event&) override { throw std::bad_alloc(); }
  };
  auto previous = log::set_sink(std::make_shared<Refusing>());
  const auto before = log::dropped_for_memory();
  EXPECT_NO_THROW(log::warn("quotarch::x", "dropped"));
  std::thread([] { log::error("quotarch::x", "dropped too"); }).join();
  EXPECT_EQ(log::dropped_for_memory(), before + 2);
  log::set_sink(std::move(previous));
}

TEST(LogFacade, ScopedCaptureRestoresThePreviousSink) {
  LogCapture outer;
  {
    LogCapture inner;
    log::info("t", "inner");
    EXPECT_EQ(inner.events().size(), 1u);
  }
  log::info("t", "outer");
  ASSERT_EQ(outer.events().size(), 1u);
  EXPECT_EQ(outer.events()[0].message, "outer");
}

TEST(LogRateLimiter, LetsThroughTheFirstOfEvery1024) {
  log::RateLimiter limiter;
  std::vector<std::uint64_t> allowed;
  for (std::uint64_t i = 0; i < 3000; ++i) {
    if (limiter.allow()) allowed.push_back(i);
  }
  EXPECT_EQ(allowed, (std::vector<std::uint64_t>{0, 1024, 2048}));
  EXPECT_EQ(limiter.calls(), 3000u);
}

TEST(LogRateLimiter, CountsExactlyAcrossThreads) {
  log::RateLimiter limiter;
  std::atomic<int> allowed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 1024; ++i) allowed += limiter.allow();
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(allowed.load(), 4);
}

TEST(MetricsFacade, WithoutRecorderRecordingIsANoOp) {
  metrics::increment_counter(metrics::kGrpcRequests, {{"endpoint", "stock_list_symbols"}});
  metrics::record_histogram(metrics::kGrpcLatencyMs, 12.5, {{"endpoint", "stock_list_symbols"}});
  MetricsCapture capture;  // installed after: saw nothing of the above
  EXPECT_EQ(
      capture.recorder().counter(metrics::kGrpcRequests, {{"endpoint", "stock_list_symbols"}}), 0u);
}

TEST(MetricsFacade, RecorderSeesCountersAndHistogramsByNameAndLabels) {
  MetricsCapture capture;
  metrics::increment_counter(metrics::kGrpcRequests, {{"endpoint", "a"}});
  metrics::increment_counter(metrics::kGrpcRequests, {{"endpoint", "a"}});
  metrics::increment_counter(metrics::kGrpcRequests, {{"endpoint", "b"}}, 5);
  metrics::increment_counter(metrics::kAuthRefresh);
  metrics::record_histogram(metrics::kAuthLatencyMs, 3.0);
  metrics::record_histogram(metrics::kAuthLatencyMs, 4.5);
  auto& r = capture.recorder();
  EXPECT_EQ(r.counter(metrics::kGrpcRequests, {{"endpoint", "a"}}), 2u);
  EXPECT_EQ(r.counter(metrics::kGrpcRequests, {{"endpoint", "b"}}), 5u);
  EXPECT_EQ(r.counter(metrics::kGrpcRequests), 0u);
  EXPECT_EQ(r.counter(metrics::kAuthRefresh), 1u);
  EXPECT_EQ(r.histogram(metrics::kAuthLatencyMs), (std::vector<double>{3.0, 4.5}));
}

// Counts without a lock, so that a child forked while a thread counts can count too.
class AtomicRecorder final : public metrics::Recorder {
 public:
  void increment_counter(std::string_view name, std::span<const metrics::Label>,
                         std::uint64_t value) override {
    (name == "quotarch.fork.child" ? child : reads).fetch_add(value);
  }
  void record_histogram(std::string_view, std::span<const metrics::Label>, double) override {}
  std::atomic<std::uint64_t> child{0};
  std::atomic<std::uint64_t> reads{0};
};

// Children forked while other threads read the sink and recorder slots as fast as they can (a
// read holds a lock bit for a moment) find both installed objects and use them, and none of
// them hangs: the child has slots of its own. The parent's slots go on as before.
TEST(ObservabilitySlots, AChildForkedWhileThreadsReadThemFindsItsOwn) {
  constexpr int kForks = 150;
  auto sink = std::make_shared<testing::CapturingSink>(log::Level::Info);
  testing::ScopedSink installed(sink);
  auto recorder = std::make_shared<AtomicRecorder>();
  const auto previous_recorder = metrics::set_recorder(recorder);
  std::atomic<bool> stop{false};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&] {
      while (!stop.load(std::memory_order_relaxed)) {
        log::trace("quotarch::fork", "below the sink's level");  // a read of the sink slot only
        metrics::increment_counter("quotarch.fork.reads");
      }
    });
  }
  int hung = 0;
  int failed = 0;
  for (int i = 0; i < kForks; ++i) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      log::info("quotarch::fork", "child");
      metrics::increment_counter("quotarch.fork.child");
      const bool ok = log::current_sink() == sink && sink->events_of("quotarch::fork").size() == 1 &&
                      recorder->child.load() == 1;
      ::_exit(ok ? 0 : 1);
    }
    int status = 0;
    pid_t done = 0;
    const auto until =
        std::chrono::steady_clock::now() + tests::support::scaled(std::chrono::seconds(20));
    while ((done = ::waitpid(pid, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (done == 0) {
      ++hung;
      ::kill(pid, SIGKILL);
      (void)::waitpid(pid, &status, 0);
    } else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      ++failed;
    }
  }
  stop = true;
  for (auto& th : readers) th.join();
  EXPECT_EQ(hung, 0) << "of " << kForks << " children";
  EXPECT_EQ(failed, 0);
  EXPECT_TRUE(sink->events_of("quotarch::fork").empty());
  log::info("quotarch::fork", "parent");
  EXPECT_EQ(sink->events_of("quotarch::fork").size(), 1u);
  EXPECT_GT(recorder->reads.load(), 0u);
  EXPECT_EQ(recorder->child.load(), 0u);
  metrics::set_recorder(previous_recorder);
}

}  // namespace
}  // namespace quotarch::observability
