// Async primitives on a single-threaded io_context, so that every interleaving is deterministic:
// FIFO order, cancellation while waiting, and the deadline race.

#include <gtest/gtest.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <ratio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "runtime/lock.h"
#include "runtime/oneshot.h"
#include "runtime/semaphore.h"
#include "runtime/time.h"

namespace quotarch::runtime {
namespace {

using namespace std::chrono_literals;

// Starts `body` on `io`; `sig` (optional) lets the test cancel it. Records how it ended.
struct Started {
  // The signal has to outlive the coroutine bound to its slot. The completion handler holds a
  // second reference, so tests may drop the returned Started at once.
  std::shared_ptr<asio::cancellation_signal> sig = std::make_shared<asio::cancellation_signal>();
  // Stays "running" until the completion handler overwrites it, so a test can tell a parked
  // coroutine from one that ended.
  std::shared_ptr<std::string> end = std::make_shared<std::string>("running");
};

Started start(asio::io_context& io, asio::awaitable<void> body) {
  Started s;
  // The body runs once the test polls or runs the context, not here. Several starts in a row
  // therefore queue on the semaphore or lock in the order of the calls.
  asio::co_spawn(
      io, std::move(body),
      asio::bind_cancellation_slot(s.sig->slot(), [sig = s.sig, end = s.end](std::exception_ptr e) {
        *end = !e ? "done" : is_cancellation(e) ? "cancelled" : "panicked";
      }));
  return s;
}

void cancel(Started& s) {
  // Terminal is the cancellation type that a spawned coroutine reacts to by default.
  s.sig->emit(asio::cancellation_type::terminal);
}

asio::awaitable<void> acquire_and_log(Semaphore& sem, std::size_t n, std::vector<int>& log,
                                      int id) {
  // The permit lives to the end of the coroutine, so the id is logged first and the permits go
  // back right after it.
  auto permit = co_await sem.acquire(n);
  if (permit) log.push_back(id);
}

TEST(Semaphore, ServesWaitersInArrivalOrderAndLargeHeadHoldsBackSmallerOnes) {
  asio::io_context io;
  Semaphore sem(0);
  std::vector<int> log;
  start(io, acquire_and_log(sem, 2, log, 1));
  start(io, acquire_and_log(sem, 1, log, 2));
  start(io, acquire_and_log(sem, 1, log, 3));
  io.poll();
  EXPECT_EQ(sem.waiting(), 3u);

  sem.add_permits(1);  // the head wants two: nobody may jump the queue
  io.poll();
  EXPECT_TRUE(log.empty());
  // One permit is free at this point, but try_acquire may not overtake the queue either.
  EXPECT_FALSE(sem.try_acquire(1).has_value());

  sem.add_permits(1);
  // The second permit completes the two that waiter 1 wants. When it finishes, both return and
  // serve waiters 2 and 3, which leaves the two permits that were added.
  io.run();
  EXPECT_EQ(log, (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(sem.available_permits(), 2u);
}

TEST(Semaphore, WithdrawnAcquireTakesNothingAndUnblocksThoseBehindIt) {
  asio::io_context io;
  Semaphore sem(1);
  std::vector<int> log;
  // One permit is free, yet the larger request at the head does not take it in part, and the
  // smaller one waits behind it.
  auto big = start(io, acquire_and_log(sem, 2, log, 1));
  auto small = start(io, acquire_and_log(sem, 1, log, 2));
  io.poll();
  EXPECT_TRUE(log.empty());

  cancel(big);
  // No permit is added after the cancellation, so withdrawing the head must itself look at the
  // queue again and hand the free permit to the next waiter.
  io.run();
  EXPECT_EQ(*big.end, "cancelled");
  EXPECT_EQ(*small.end, "done");
  EXPECT_EQ(log, (std::vector<int>{2}));
  EXPECT_EQ(sem.available_permits(), 1u);
  EXPECT_EQ(sem.waiting(), 0u);
}

// A permit already granted is delivered even if a cancellation is pending. The exception comes at
// the sleep, and unwinding the frame destroys the permit, which returns it.
asio::awaitable<void> acquire_then_wait(Semaphore& s, bool& g) {
  auto permit = co_await s.acquire(1);
  g = permit.has_value();
  co_await sleep_for(0ms);  // the pending cancellation unwinds here
}

TEST(Semaphore, PermitGrantedAsCancellationArrivesIsReturnedAtTheNextWait) {
  asio::io_context io;
  Semaphore sem(0);
  bool got = false;
  auto task = start(io, acquire_then_wait(sem, got));
  io.poll();
  sem.add_permits(1);  // granted (resumption posted) ...
  cancel(task);        // ... before the coroutine has run again
  io.run();
  // The grant was not lost to the cancellation: the coroutine did receive its permit before it
  // unwound.
  EXPECT_TRUE(got);
  EXPECT_EQ(*task.end, "cancelled");
  EXPECT_EQ(sem.available_permits(), 1u);
}

TEST(Semaphore, CloseWakesWaitersAndRefusesLaterAcquires) {
  asio::io_context io;
  Semaphore sem(0);
  auto closed = std::make_shared<bool>(false);
  // Everything comes in as parameters, not captures: the coroutine frame keeps parameters, while
  // the temporary lambda and its captures would be gone when the body resumes. The same holds for
  // the lambdas below.
  start(io, [](Semaphore& s, std::shared_ptr<bool> c) -> asio::awaitable<void> {
    auto permit = co_await s.acquire(1);
    *c = !permit && permit.error() == AcquireError::Closed;
  }(sem, closed));
  io.poll();
  sem.close();
  io.run();
  EXPECT_TRUE(*closed);
  // After close even the non-waiting form reports Closed, so a caller can tell this from a mere
  // lack of permits.
  auto late = sem.try_acquire(1);
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(late.error(), TryAcquireError::Closed);
}

// Holds the lock of kind `write` until `release` fires, logging when it got the lock.
asio::awaitable<void> hold(RwLock<int>& lock, bool write, std::vector<std::string>& log,
                           std::string name, oneshot::Receiver<int> release) {
  // In both branches the guard lives to the end of the block, so the lock is given back as soon as
  // the receive returns.
  if (write) {
    auto guard = co_await lock.write();
    log.push_back(name);
    (void)co_await release.recv();
  } else {
    auto guard = co_await lock.read();
    log.push_back(name);
    (void)co_await release.recv();
  }
}

TEST(RwLock, WaitingWriterHoldsBackLaterReadersAndWithdrawingItLetsThemIn) {
  // Both runs begin alike, with r1 holding the lock, then w and r2 queued. They differ in how the
  // writer leaves the queue.
  for (bool withdraw_writer : {false, true}) {
    SCOPED_TRACE(withdraw_writer ? "writer withdrawn" : "writer served");
    asio::io_context io;
    RwLock<int> lock(0);
    std::vector<std::string> log;
    auto [r1_tx, r1_rx] = oneshot::channel<int>();
    auto [w_tx, w_rx] = oneshot::channel<int>();
    auto [r2_tx, r2_rx] = oneshot::channel<int>();
    start(io, hold(lock, false, log, "r1", std::move(r1_rx)));
    io.poll();
    auto writer = start(io, hold(lock, true, log, "w", std::move(w_rx)));
    start(io, hold(lock, false, log, "r2", std::move(r2_rx)));
    io.poll();
    EXPECT_EQ(log, (std::vector<std::string>{"r1"}));
    // Only a reader holds the lock, so a read would be compatible, but the waiting writer must not
    // be overtaken. Otherwise a steady flow of readers could starve it.
    EXPECT_FALSE(lock.try_read().has_value());

    if (withdraw_writer) {
      cancel(writer);
      io.poll();  // r2 shares with r1 at once
      EXPECT_EQ(log, (std::vector<std::string>{"r1", "r2"}));
    } else {
      (void)r1_tx.send(0);
      io.poll();
      // With r1 gone the writer gets the lock alone. r2 stays queued until the writer lets go.
      EXPECT_EQ(log, (std::vector<std::string>{"r1", "w"}));
      (void)w_tx.send(0);
      io.poll();
      EXPECT_EQ(log, (std::vector<std::string>{"r1", "w", "r2"}));
    }
    (void)r2_tx.send(0);
    // In the other branch r1 was released earlier, so its sender fires here only when the writer
    // was withdrawn.
    if (withdraw_writer) (void)r1_tx.send(0);
    io.run();
    // A write needs the whole lock, so it succeeds only if neither the readers nor the withdrawn
    // writer left anything taken.
    EXPECT_TRUE(lock.try_write().has_value()) << "every permit came back";
  }
}

TEST(Mutex, CancelledWaiterDoesNotKeepTheLock) {
  asio::io_context io;
  Mutex<int> mutex(0);
  // The test itself holds the lock, so the coroutine below has to park in lock().
  auto guard = mutex.try_lock();
  ASSERT_TRUE(guard.has_value());
  auto waiter = start(io, [](Mutex<int>& m) -> asio::awaitable<void> {
    auto g = co_await m.lock();
    ++*g;
  }(mutex));
  io.poll();
  cancel(waiter);
  io.run();
  // The waiter is cancelled before the lock is released. Handing the lock to it now would leave
  // the mutex taken for good.
  guard.reset();
  auto again = mutex.try_lock();
  ASSERT_TRUE(again.has_value());
  // Still the initial value: the waiter was unwound inside lock() and did not reach its increment.
  EXPECT_EQ(**again, 0);
}

TEST(Oneshot, SenderAndReceiverSeeEachOtherGo) {
  {
    auto [tx, rx] = oneshot::channel<std::string>();
    EXPECT_FALSE(tx.is_closed());
    { auto gone = std::move(rx); }
    // Moving the receiver into a local that ends at once destroys it, and the sender notices
    // without sending anything.
    EXPECT_TRUE(tx.is_closed());
    // A value that can no longer be delivered is handed back as the error, so the caller does not
    // lose it.
    auto back = tx.send("v");
    ASSERT_FALSE(back.has_value());
    EXPECT_EQ(back.error(), "v");
  }
  {
    auto [tx, rx] = oneshot::channel<std::string>();
    { auto gone = std::move(tx); }
    auto r = rx.try_recv();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), oneshot::TryRecvError::Closed);
  }
}

TEST(Oneshot, WithdrawnReceiveLeavesTheValueForTheNextOne) {
  asio::io_context io;
  auto [tx, rx] = oneshot::channel<int>();
  // The receiver is passed by reference and survives the cancelled coroutine. Passed by value it
  // would be destroyed with the frame, and that would close the channel.
  auto first = start(
      io, [](oneshot::Receiver<int>& r) -> asio::awaitable<void> { (void)co_await r.recv(); }(rx));
  io.poll();
  cancel(first);
  io.run();
  EXPECT_EQ(*first.end, "cancelled");
  ASSERT_TRUE(tx.send(7).has_value());
  // run returned because it was out of work, which leaves the context stopped. Without restart the
  // next run would return at once and the new coroutine would not start.
  io.restart();
  auto got = std::make_shared<int>(0);
  start(io, [](oneshot::Receiver<int>& r, std::shared_ptr<int> g) -> asio::awaitable<void> {
    auto v = co_await r.recv();
    *g = v ? *v : -1;
  }(rx, got));
  io.run();
  EXPECT_EQ(*got, 7);
}

// Sets a flag when destroyed: shows that the body's frame was unwound.
struct DestroyFlag {
  std::shared_ptr<bool> flag;
  ~DestroyFlag() { *flag = true; }
};

TEST(Deadline, NoDeadlinePassesTheBodyThrough) {
  asio::io_context io;
  auto out = std::make_shared<int>(0);
  start(io, [](std::shared_ptr<int> o) -> asio::awaitable<void> {
    // Without a deadline the result still comes wrapped, so callers handle both cases in the same
    // way.
    auto r = co_await run_with_optional_deadline(std::nullopt, []() -> asio::awaitable<int> {
      co_await sleep_for(1ms);
      co_return 5;
    }());
    *o = r ? *r : -1;
  }(out));
  io.run();
  EXPECT_EQ(*out, 5);
}

TEST(Deadline, ExpiryUnwindsTheBodyAtItsWaitAndYieldsElapsed) {
  asio::io_context io;
  // The sender stays alive in this scope and sends nothing, so only the deadline can end the
  // receive.
  auto [tx, rx] = oneshot::channel<int>();
  auto destroyed = std::make_shared<bool>(false);
  auto seen_destroyed = std::make_shared<bool>(false);
  auto elapsed = std::make_shared<long>(0);
  start(io,
        [](oneshot::Receiver<int> r, std::shared_ptr<bool> d, std::shared_ptr<bool> seen,
           std::shared_ptr<long> el) -> asio::awaitable<void> {
          auto res = co_await run_with_optional_deadline(
              20ms,
              [](oneshot::Receiver<int> rr, std::shared_ptr<bool> dd) -> asio::awaitable<int> {
                // Lives in the frame of the body, so its destructor runs when the expired wait
                // unwinds that frame.
                DestroyFlag guard{dd};
                auto v = co_await rr.recv();
                co_return v ? *v : -1;
              }(std::move(r), d));
          *seen = *d;
          *el = res ? -1 : res.error().deadline.count();
        }(std::move(rx), destroyed, seen_destroyed, elapsed));
  io.run();
  // The error carries the bound that was set, 20 ms, not the time that passed.
  EXPECT_EQ(*elapsed, 20);
  EXPECT_TRUE(*seen_destroyed) << "the body is gone before the caller sees Elapsed";
  EXPECT_TRUE(tx.is_closed()) << "the body's receiver went with it";
}

TEST(Deadline, BodyThatCompletesAsTheDeadlinePassesWins) {
  asio::io_context io;
  auto [tx, rx] = oneshot::channel<int>();
  auto out = std::make_shared<int>(0);
  // The sender fires just before the deadline; both have expired when the loop first runs.
  asio::steady_timer feed(io, 5ms);
  // The timer runs on the same context as the body. Once both timers have expired, the order of
  // their handlers decides whether the value is there when the deadline is handled.
  feed.async_wait([&tx = tx](std::error_code) { (void)tx.send(42); });
  start(io, [](oneshot::Receiver<int> r, std::shared_ptr<int> o) -> asio::awaitable<void> {
    auto res = co_await run_with_optional_deadline(
        10ms, [](oneshot::Receiver<int> rr) -> asio::awaitable<int> {
          auto v = co_await rr.recv();
          co_return v ? *v : -1;
        }(std::move(r)));
    *o = res ? *res : -2;
  }(std::move(rx), out));
  io.poll();  // body parked, deadline armed
  // Blocking the thread outside the loop lets the 5 ms and 10 ms timers both pass unseen, so the
  // next run finds them expired together.
  std::this_thread::sleep_for(30ms);
  io.run();
  // A result of -2 would mean Elapsed, and -1 a sender that went away without a value.
  EXPECT_EQ(*out, 42);
}

// The timer counts nanoseconds in 64 bits (about 292 years): a bound beyond that must never
// expire, neither at once nor by taking an early failure for a timeout.
TEST(Deadline, BoundsBeyondTheClockNeverExpire) {
  using Years = std::chrono::duration<std::int64_t, std::ratio<31'556'952>>;
  // 100 years still fits the nanosecond count. 300 years is about 9.47e18 ns, above the 64-bit
  // limit of about 9.22e18, and the largest millisecond count is far beyond it. A plain conversion
  // of the last two would overflow.
  const std::chrono::milliseconds bounds[] = {
      std::chrono::duration_cast<std::chrono::milliseconds>(Years(100)),
      std::chrono::duration_cast<std::chrono::milliseconds>(Years(300)),
      std::chrono::milliseconds::max(),
  };
  for (const auto bound : bounds) {
    SCOPED_TRACE(bound.count());
    asio::io_context io;
    auto value = std::make_shared<int>(0);
    auto failure = std::make_shared<int>(0);
    start(io, [](std::chrono::milliseconds b, std::shared_ptr<int> v,
                 std::shared_ptr<int> f) -> asio::awaitable<void> {
      auto done = co_await run_with_optional_deadline(b, []() -> asio::awaitable<int> {
        co_await sleep_for(2ms);
        co_return 5;
      }());
      *v = done ? *done : -1;
      // This variant takes a body that can fail by itself, so there are three outcomes: -1 for
      // Elapsed, 0 for a success and the body's own error, here 7.
      auto attempt = co_await run_attempt_with_optional_deadline(
          b, []() -> asio::awaitable<vexa::Expected<int, int>> {
            co_await sleep_for(1ms);
            co_return vexa::unexpected(7);
          }());
      *f = !attempt ? -1 : *attempt ? 0 : attempt->error();
    }(bound, value, failure));
    io.run();
    EXPECT_EQ(*value, 5) << "the body's result, not Elapsed";
    EXPECT_EQ(*failure, 7) << "the body's own failure, not Elapsed";
  }
}

}  // namespace
}  // namespace quotarch::runtime
