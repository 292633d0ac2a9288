// Tasks on the shared runtime: join, abort at a wait, panics kept from std::terminate, the
// blocking pool and the refusal of blocking entry from runtime threads.

#include "runtime/task.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <vector>

#include <asio/io_context.hpp>
#include <asio/strand.hpp>

#include "runtime/lock.h"
#include "runtime/semaphore.h"
#include "runtime/time.h"

namespace quotarch::runtime {
namespace {

using namespace std::chrono_literals;

std::atomic<int> panics{0};
void count_panic(std::string_view, std::string_view) noexcept {
  ++panics;
}

TEST(Task, AbortCancelsAtTheWaitAndReleasesWhatItWaitedFor) {
  Semaphore sem(0);
  auto task = spawn([](Semaphore& s) -> asio::awaitable<int> {
    auto p = co_await s.acquire(1);
    co_return 1;
  }(sem));
  while (sem.waiting() == 0) std::this_thread::sleep_for(1ms);
  task.abort();
  auto r = task.join_blocking();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, JoinError::Kind::Cancelled);
  EXPECT_EQ(sem.waiting(), 0u);
  sem.add_permits(1);
  EXPECT_EQ(sem.available_permits(), 1u);
}

TEST(Task, ExceptionBecomesPanickedAndTheRuntimeGoesOn) {
  set_panic_reporter(&count_panic);
  const int before = panics.load();
  auto bad = spawn([]() -> asio::awaitable<int> {
    co_await sleep_for(1ms);
    throw std::runtime_error("boom");
  }());
  auto r = bad.join_blocking();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, JoinError::Kind::Panicked);
  EXPECT_EQ(r.error().message, "boom");

  auto blocking = spawn_blocking([]() -> int { throw std::logic_error("pool boom"); });
  auto rb = blocking.join_blocking();
  ASSERT_FALSE(rb.has_value());
  EXPECT_EQ(rb.error().kind, JoinError::Kind::Panicked);
  EXPECT_EQ(panics.load(), before + 2);
  set_panic_reporter(nullptr);

  auto ok = block_on([]() -> asio::awaitable<int> { co_return 3; }());
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(*ok, 3);
}

TEST(Task, BlockingEntryIsRefusedOnRuntimeAndPoolThreads) {
  EXPECT_FALSE(in_runtime_thread());
  auto from_pool = spawn_blocking([] {
    auto r = block_on([]() -> asio::awaitable<int> { co_return 1; }());
    return in_runtime_thread() && !r && r.error().kind == JoinError::Kind::Refused;
  });
  auto pool_result = from_pool.join_blocking();
  ASSERT_TRUE(pool_result.has_value());
  EXPECT_TRUE(*pool_result);

  auto from_worker = block_on([]() -> asio::awaitable<bool> {
    auto inner = spawn([]() -> asio::awaitable<void> { co_return; }());
    auto r = inner.join_blocking();
    auto joined = co_await inner.join();  // the refusal took nothing: the async join works
    co_return in_runtime_thread() && !r && r.error().kind == JoinError::Kind::Refused &&
        joined.has_value();
  }());
  ASSERT_TRUE(from_worker.has_value());
  EXPECT_TRUE(*from_worker);
}

TEST(Task, MutexKeepsManyTasksOnAllWorkersExclusive) {
  Mutex<long> counter(0);
  std::vector<JoinHandle<void>> tasks;
  for (int t = 0; t < 16; ++t) {
    tasks.push_back(spawn([](Mutex<long>& m) -> asio::awaitable<void> {
      for (int i = 0; i < 200; ++i) {
        auto g = co_await m.lock();
        const long seen = *g;
        co_await sleep_for(0ms);  // hand the worker over while holding the lock
        *g = seen + 1;
      }
    }(counter)));
  }
  for (auto& t : tasks) ASSERT_TRUE(t.join_blocking().has_value());
  EXPECT_EQ(**counter.try_lock(), 16 * 200);
}

// Only an io_context's own executor (tracked or not) is taken for one: a strand on it, a strand
// of a strand and an empty executor are not, whatever their first bytes hold.
TEST(Task, OnlyAnIoContextsOwnExecutorIsTakenForOne) {
  asio::io_context io;
  const auto plain = io.get_executor();
  EXPECT_EQ(io_context_executor(asio::any_io_executor(plain)), plain);
  EXPECT_EQ(io_context_executor(asio::any_io_executor(
                asio::prefer(plain, asio::execution::outstanding_work.tracked))),
            plain);
  const asio::any_io_executor strand = asio::make_strand(plain);
  EXPECT_FALSE(io_context_executor(strand));
  EXPECT_FALSE(io_context_executor(asio::any_io_executor(asio::make_strand(strand))));
  EXPECT_FALSE(io_context_executor(asio::any_io_executor()));
}

// A task runs inside the strand it is started on, whether that strand sits on an io_context's
// executor (it then runs on it) or on another executor (it runs on a strand of it).
TEST(Task, ATaskStartedOnAStrandRunsInsideIt) {
  const auto on_strand = [](auto strand) -> asio::awaitable<bool> {
    co_return strand.running_in_this_thread();
  };
  const auto ex = Runtime::shared().executor();
  const auto io = *io_context_executor(ex);
  const auto direct = asio::make_strand(io);
  auto in_direct = spawn_on(direct, on_strand(direct)).join_blocking();
  ASSERT_TRUE(in_direct.has_value());
  EXPECT_TRUE(*in_direct);
  const auto nested = asio::make_strand(ex);
  auto in_nested = spawn_on(nested, on_strand(nested)).join_blocking();
  ASSERT_TRUE(in_nested.has_value());
  EXPECT_TRUE(*in_nested);
}

}  // namespace
}  // namespace quotarch::runtime
