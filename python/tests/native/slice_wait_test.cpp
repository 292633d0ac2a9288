// The slice wait of the blocking bridge with an injected interpreter step, and the deadline
// rules a builder's `timeout_ms` is read by.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bridge/slices.h"
#include "client/args.h"

namespace quotarch::python {
namespace {

using bridge::detail::wait_in_slices;
using bridge::detail::WaitCore;
using clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// With a step of 10 ms, a request of 150 ms leaves room for about five steps of this slice, well
// over the two the spacing test needs.
constexpr milliseconds kSlice{20};

// A request on its own thread that ends `after` from now, or once aborted.
struct Request {
  // The thread starts in the body, when both flags are already built. The lambda names this->core
  // because a plain core would mean the constructor's parameter, which it does not capture.
  explicit Request(WaitCore& core, milliseconds after) : core(core) {
    thread = std::thread([this, after] {
      const auto end = clock::now() + after;
      while (clock::now() < end && !aborted) std::this_thread::sleep_for(milliseconds(1));
      std::this_thread::sleep_for(milliseconds(5));  // the teardown after an abort
      // Set before finish(), so that a waiter released by finish() is sure to see it.
      gone = true;
      this->core.finish();
    });
  }
  // The thread uses this object and the core until it ends, so the core must be declared before
  // the request. Joining also means that a long request which nobody aborts holds the test until
  // its time is up.
  ~Request() { thread.join(); }
  WaitCore& core;
  std::atomic<bool> aborted{false};
  std::atomic<bool> gone{false};
  std::thread thread;
};

TEST(SliceWait, ARequestDoneWithinItsFirstSliceCostsNoStep) {
  WaitCore core;
  int steps = 0;
  Request r(core, milliseconds(0));
  // The step returns nothing to go on waiting, or a value of the failure type to end the wait.
  // This request is over after about 5 ms, far inside the 500 ms slice.
  auto failed = wait_in_slices<std::string>(
      core, milliseconds(500),
      [&](std::function<void()>&) -> std::optional<std::string> {
        ++steps;
        return std::nullopt;
      },
      [&] { r.aborted = true; });
  EXPECT_FALSE(failed);
  EXPECT_EQ(steps, 0);
  EXPECT_FALSE(r.aborted);
}

TEST(SliceWait, StepsComeOneSliceAfterTheEndOfTheLastStep) {
  WaitCore core;
  std::vector<clock::time_point> starts, ends;
  Request r(core, milliseconds(150));
  auto failed = wait_in_slices<std::string>(
      core, kSlice,
      [&](std::function<void()>& job) -> std::optional<std::string> {
        // No job is posted in this test, so a step that comes from an elapsed slice gets an empty
        // function.
        EXPECT_FALSE(job);
        starts.push_back(clock::now());
        std::this_thread::sleep_for(milliseconds(10));  // a slow signal handler
        ends.push_back(clock::now());
        return std::nullopt;
      },
      [&] { r.aborted = true; });
  EXPECT_FALSE(failed);
  ASSERT_GE(starts.size(), 2u);
  // Measured from the end of the previous step: with steps of 10 ms, two starts are at least 30 ms
  // apart. Slices counted from start to start would leave a gap of only about 10 ms here.
  for (std::size_t i = 1; i < starts.size(); ++i) EXPECT_GE(starts[i] - ends[i - 1], kSlice);
  EXPECT_FALSE(r.aborted);
}

TEST(SliceWait, AFailingStepAbortsAndReturnsOnlyOnceTheRequestIsGone) {
  WaitCore core;
  int steps = 0;
  int aborts = 0;
  // Long enough that only the abort can end the request within the test.
  Request r(core, milliseconds(60000));
  auto failed = wait_in_slices<std::string>(
      core, milliseconds(1),
      [&](std::function<void()>&) -> std::optional<std::string> {
        if (++steps == 3) return std::string("KeyboardInterrupt");
        return std::nullopt;
      },
      [&] {
        ++aborts;
        r.aborted = true;
      });
  ASSERT_TRUE(failed);
  EXPECT_EQ(*failed, "KeyboardInterrupt");
  EXPECT_EQ(steps, 3);
  EXPECT_EQ(aborts, 1);
  // The request sets this some 5 ms after it sees the abort, so a wait that returned right after
  // aborting would find it false.
  EXPECT_TRUE(r.gone);
  EXPECT_FALSE(core.post_job([] {}));  // nothing is handed over any more
}

TEST(SliceWait, JobsRunOnTheWaitingThreadInOrderEachFollowedByAStep) {
  WaitCore core;
  std::vector<int> order;
  std::vector<std::thread::id> threads;
  std::thread producer([&] {
    for (int i = 0; i < 3; ++i) {
      std::atomic<bool> ran{false};
      // post_job can refuse a job, so the producer offers it again until it is taken. The job sets
      // ran last, and the producer waits for that before the next round: the closure refers to
      // ran, which lives for one round only, and the wait also keeps the jobs in order.
      while (!core.post_job([&, i] {
        order.push_back(i);
        threads.push_back(std::this_thread::get_id());
        ran = true;
      })) {
        std::this_thread::sleep_for(milliseconds(1));
      }
      while (!ran) std::this_thread::sleep_for(milliseconds(1));
    }
    // Called only after the third job has run; this is what ends the wait.
    core.finish();
  });
  int steps_with_job = 0;
  auto failed = wait_in_slices<std::string>(
      core, milliseconds(1000),
      [&](std::function<void()>& job) -> std::optional<std::string> {
        if (job) {
          ++steps_with_job;
          job();
          // The job comes by reference; emptying it destroys the closure on the waiting thread.
          job = nullptr;
        }
        return std::nullopt;
      },
      [] {});
  producer.join();
  EXPECT_FALSE(failed);
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
  // Steps without a job are left out of the count, so a slice that elapses on a slow machine does
  // not change it.
  EXPECT_EQ(steps_with_job, 3);
  for (auto id : threads) EXPECT_EQ(id, std::this_thread::get_id());
}

// Rule D (builder rows): absent or 0 is no deadline, n is n ms as whole seconds and the rest in
// nanoseconds, exact up to 2^64 - 1. Rule T (the list rows): any value, 0 included.
TEST(DeadlineRules, BuilderAndListRows) {
  // d is the expected result of deadline() as seconds and nanoseconds, t that of list_timeout() in
  // milliseconds.
  struct Case {
    client::Value given;
    std::optional<std::pair<std::uint64_t, std::uint32_t>> d;
    std::optional<std::uint64_t> t;
  };
  // 2^64 - 1 ms splits into 18446744073709551 s and 615 ms, that is 615000000 ns. Multiplying the
  // milliseconds up to nanoseconds first would overflow 64 bits.
  const std::uint64_t max = ~std::uint64_t{0};
  const Case cases[] = {
      {std::monostate{}, std::nullopt, std::nullopt},
      {std::uint64_t{0}, std::nullopt, 0},
      {std::uint64_t{1}, std::pair{0ull, 1000000u}, 1},
      {std::uint64_t{999}, std::pair{0ull, 999000000u}, 999},
      {std::uint64_t{1000}, std::pair{1ull, 0u}, 1000},
      {std::uint64_t{1500}, std::pair{1ull, 500000000u}, 1500},
      {max, std::pair{max / 1000, static_cast<std::uint32_t>(max % 1000) * 1000000u}, max},
  };
  for (const Case& c : cases) {
    const auto d = client::deadline(c.given);
    // Fatal, since the comparison below reads the expected pair whenever a deadline was given.
    ASSERT_EQ(d.has_value(), c.d.has_value());
    if (d) {
      EXPECT_EQ(d->secs, c.d->first);
      EXPECT_EQ(d->nanos, c.d->second);
    }
    EXPECT_EQ(client::list_timeout(c.given), c.t);
  }
}

}  // namespace
}  // namespace quotarch::python
