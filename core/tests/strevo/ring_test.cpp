/*
 * Drives the event ring from end to end: the test publishes into a ring of 64 slots, and a
 * consumer thread takes the events out and hands them to a callback or pushes them into a bounded
 * queue. Counters shared with the test record drops and callback failures. Destroying the producer
 * is the synchronisation point: it returns once the consumer has ended, so plain variables written
 * by a callback are read only after it. Whatever holds the consumer, a gate or a full Block queue,
 * must therefore let go first. The wake descriptor is also tested alone at the end.
 */
#include "strevo/ring/ring.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "observability/testing.h"
#include "strevo/client/client.h"
#include "support/test_time.h"

namespace quotarch::strevo::ring {
namespace {

using namespace events;
using namespace std::chrono_literals;

// The index travels as the event's payload, so that `ms_of(tick(i))` gives `i` back and a test can
// check order and identity by plain integers.
StrevoEventInternal tick(int i) { return Tick{std::in_place_type<OpenInterest>, nullptr, i, i, 20240102, 0}; }

// Accepts only an OpenInterest data event: `std::get` throws on any other alternative, and inside
// a callback that throw would be counted as a failure instead of recorded as a value.
int ms_of(const StrevoEvent& e) {
  return std::get<OpenInterest>(std::get<StrevoData>(e)).ms_of_day;
}

// The counters are held by shared pointers that the test keeps too, so they can still be read
// after the producer is gone.
struct Counters {
  ConsumerShared shared{std::make_shared<ThreadIdCell>(),
                        std::make_shared<std::atomic<std::uint64_t>>(0),
                        std::make_shared<std::atomic<std::uint64_t>>(0)};
  std::uint64_t dropped() const { return shared.dropped_count->load(); }
  std::uint64_t panics() const { return shared.panic_count->load(); }
};

// A callback that holds the consumer until released.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  // Not guarded by `mu`: the consumer appends to it, and the test reads it only after the
  // producer's reset has ended that thread.
  std::vector<int> seen;
  void wait() {
    std::unique_lock l(mu);
    // The predicate makes the order irrelevant: a release that comes before the wait is not lost.
    // `open` is never lowered again, so one release lets later callbacks straight through.
    cv.wait(l, [&] { return open; });
  }
  void release() {
    {
      std::lock_guard l(mu);
      open = true;
    }
    cv.notify_all();
  }
};

TEST(StrevoRing, PublishNeverWaitsAndDropWaitsForEveryDelivery) {
  Counters c;
  Gate gate;
  auto producer = build_consumer_producer(
      delivery::Callback{[&](const StrevoEvent& e) {
        gate.wait();
        gate.seen.push_back(ms_of(e));
      }},
      c.shared, 64);
  ASSERT_TRUE(producer);
  // The consumer holds the first batch open, so exactly the ring's 64 slots can be written.
  int published = 0;
  // 100 attempts exceed the 64 slots, so a refusal must come up while the gate is shut, whatever
  // the timing.
  for (int i = 0; i < 100; ++i) {
    // A named variable, because the event is inspected after the refused publish.
    auto e = tick(i);
    if (!(*producer)->try_publish(e)) {
      EXPECT_TRUE(std::holds_alternative<Tick>(e)) << "a refused event comes back intact";
      break;
    }
    ++published;
  }
  EXPECT_EQ(published, 64);
  // A Skipped marker needs a slot like any other event, so a full ring refuses it too.
  EXPECT_FALSE((*producer)->try_publish(StrevoEventInternal{Skipped{}}));
  // Must precede the reset, which would otherwise wait for a consumer that is still held at the
  // gate.
  gate.release();
  producer->reset();  // returns only once the consumer has delivered everything and ended
  ASSERT_EQ(gate.seen.size(), 64u);
  for (int i = 0; i < 64; ++i) EXPECT_EQ(gate.seen[i], i);
  // A default id would mean that the consumer never recorded itself; the test's own id would mean
  // that the delivery ran on the publishing thread.
  EXPECT_NE(c.shared.consumer_thread_id->get(), std::thread::id());
  EXPECT_NE(c.shared.consumer_thread_id->get(), std::this_thread::get_id());
}

TEST(StrevoRing, BurstOverASlowCallbackCountsTheRefusedAndKeepsOrder) {
  Counters c;
  std::vector<int> seen;
  auto producer = build_consumer_producer(
      delivery::Callback{[&](const StrevoEvent& e) {
        std::this_thread::sleep_for(20us);
        seen.push_back(ms_of(e));
      }},
      c.shared, 64);
  ASSERT_TRUE(producer);
  constexpr int kSent = 5000;
  // Odd indices are ticks and even ones Skipped markers, so any even value in `seen` would show up
  // as a wrong delivery. A refused publish is added to the drop counter by this loop itself.
  for (int i = 0; i < kSent; ++i) {
    // Skipped markers take a slot but reach no one.
    if (!(*producer)->try_publish(i % 2 ? tick(i) : StrevoEventInternal{Skipped{}})) {
      (*producer)->dropped().fetch_add(1);
    }
  }
  producer->reset();
  EXPECT_GT(c.dropped(), 0u);
  std::size_t offered_ticks = 0;
  for (std::size_t k = 1; k < seen.size(); ++k) EXPECT_LT(seen[k - 1], seen[k]);
  // Adds 1 for each odd value, so the sum equals `seen.size()` only if all delivered values are
  // odd.
  for (int v : seen) offered_ticks += v % 2;
  EXPECT_EQ(offered_ticks, seen.size()) << "no Skipped or Empty slot reaches the callback";
  // An inequality, since accepted Skipped markers appear in neither number: if 0 to 63 are
  // accepted, 32 callbacks run for 64 sends with no drop.
  EXPECT_LE(seen.size() + c.dropped(), static_cast<std::size_t>(kSent));
}

// Drops are said as well as counted: one warning when they begin, their count about once a
// second while they go on, and the whole count once a second has passed without one.
TEST(StrevoRing, DropsAreSaidWhenTheyBeginWhileTheyGoOnAndWhenTheyEnd) {
  Counters c;
  Gate gate;
  auto producer = build_consumer_producer(delivery::Callback{[&](const StrevoEvent&) { gate.wait(); }}, c.shared, 64);
  ASSERT_TRUE(producer);
  observability::testing::LogCapture logs(observability::log::Level::Warn);
  // Matches the whole message text, so the three constants below must equal the logged wording
  // exactly.
  const auto said = [&](std::string_view message) {
    std::vector<observability::testing::CapturedEvent> out;
    for (const auto& e : logs.events()) {
      if (e.message == message) out.push_back(e);
    }
    return out;
  };
  constexpr std::string_view kBegin = "the event ring is full: events are dropped until the consumer catches up";
  constexpr std::string_view kGoesOn = "the event ring is still full: events dropped so far";
  constexpr std::string_view kEnd = "the event ring has room again: events were dropped";
  // The consumer holds the first event: the ring fills, and every event after is refused, by a
  // write into a slot and by a publish alike, until the count has been said once.
  const auto start = std::chrono::steady_clock::now();
  // Ends as soon as the running count has been logged; the 60 s bound only turns a missing warning
  // into a failure instead of an endless loop.
  for (int i = 0; said(kGoesOn).empty() && std::chrono::steady_clock::now() - start < 60s; ++i) {
    if (i % 2 == 0) {
      (*producer)->push(tick(i));
      (*producer)->publish();
    } else if (!(*producer)->try_publish(tick(i))) {
      (*producer)->refused();
    }
  }
  ASSERT_EQ(said(kGoesOn).size(), 1u) << "no count while the drops went on";
  gate.release();
  // The consumer keeps up from here: a second after the last drop, a batch says the end.
  const std::uint64_t dropped = c.dropped();
  // A refusal here is not reported through `refused()`, so the polling adds nothing to the count,
  // and the equality with `dropped` below holds.
  EXPECT_TRUE(tests::support::eventually([&] {
    if ((*producer)->try_publish(tick(0))) (*producer)->after_batch();
    return !said(kEnd).empty();
  }, 60s));
  producer->reset();
  EXPECT_EQ(c.dropped(), dropped);
  ASSERT_EQ(said(kBegin).size(), 1u);
  EXPECT_EQ(said(kBegin)[0].field("ring_size")->value, "64");
  const auto ended = said(kEnd);
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended[0].field("dropped")->value, std::to_string(c.dropped()));
  EXPECT_GT(c.dropped(), 1024u);
  // One warning of each kind and no other: thousands of drops must not produce a line each.
  EXPECT_EQ(logs.events().size(), 3u);
}

TEST(StrevoRing, CallbackFailingEveryEventIsCountedAndTheStreamGoesOn) {
  Counters c;
  int offered = 0;
  auto producer = build_consumer_producer(
      delivery::Callback{[&](const StrevoEvent&) {
        ++offered;
        throw std::runtime_error("boom");
      }},
      c.shared, 64);
  ASSERT_TRUE(producer);
  // Ten events fit in the 64 slots, so a refusal cannot be the reason for a lower count.
  for (int i = 0; i < 10; ++i) ASSERT_TRUE((*producer)->try_publish(tick(i)));
  producer->reset();
  EXPECT_EQ(offered, 10);
  EXPECT_EQ(c.panics(), 10u);
}

// Owns only the read end. The write end is handed to a WakeFd, which closes it, so the destructor
// must leave `w` alone.
struct Pipe {
  int r = -1, w = -1;
  Pipe() {
    int fds[2];
    // Non-blocking, so that `bytes()` on an empty pipe returns 0 rather than waiting for a writer
    // that never comes.
    EXPECT_EQ(pipe2(fds, O_NONBLOCK | O_CLOEXEC), 0);
    r = fds[0];
    w = fds[1];
  }
  ~Pipe() {
    if (r >= 0) close(r);
  }
  // Consumes what it counts, at most 64 bytes a call, so a second call reports only bytes written
  // since.
  int bytes() {
    std::uint8_t buf[64];
    const ssize_t n = read(r, buf, sizeof buf);
    return n < 0 ? 0 : static_cast<int>(n);
  }
};

struct QueueRun {
  std::vector<int> queued;
  std::uint64_t dropped = 0;
  int wake_bytes = 0;
};

// Six events into a queue of four that nobody reads while they arrive.
QueueRun run_policy(BackpressurePolicy policy) {
  Counters c;
  Pipe pipe;
  auto wake = std::make_shared<wake::WakeFd>(pipe.w);
  auto queue = std::make_shared<EventQueue>(4);
  auto finished = std::make_shared<std::atomic<bool>>(false);
  auto closed = std::make_shared<std::atomic<bool>>(false);
  {
    auto producer = build_consumer_producer(
        delivery::Queue{wake, queue, finished, policy, closed, nullptr}, c.shared, 64);
    EXPECT_TRUE(producer);
    // The ring has room for all six, so publishing succeeds under each policy; only the queue of
    // four overflows, on the consumer's side.
    for (int i = 0; i < 6; ++i) EXPECT_TRUE((*producer)->try_publish(tick(i)));
    if (policy == BackpressurePolicy::Block) {
      // Blocked on the full queue until the reader closes its side.
      std::this_thread::sleep_for(20ms);
      // The consumer is parked on the fifth event, so it cannot have finished. Raising `closed`
      // frees it; without that, the producer's destructor at the end of this scope would wait on
      // it.
      EXPECT_FALSE(finished->load());
      closed->store(true);
    }
  }
  EXPECT_TRUE(finished->load());
  QueueRun out;
  EXPECT_EQ(queue->size(), 4u);
  while (auto e = queue->try_pop()) out.queued.push_back(ms_of(*e));
  out.dropped = c.dropped();
  out.wake_bytes = pipe.bytes();
  return out;
}

TEST(StrevoRing, QueuePoliciesOnAFullQueue) {
  // With 0 to 3 queued, DropNewest discards 4 and 5, while DropOldest lets 4 push out 0 and 5 push
  // out 1. Under Block, 4 and 5 never get in and are counted as dropped once the reader closes.
  struct Case {
    BackpressurePolicy policy;
    std::vector<int> queued;
  } cases[] = {
      {BackpressurePolicy::DropNewest, {0, 1, 2, 3}},
      {BackpressurePolicy::DropOldest, {2, 3, 4, 5}},
      {BackpressurePolicy::Block, {0, 1, 2, 3}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(static_cast<int>(k.policy));
    const QueueRun run = run_policy(k.policy);
    EXPECT_EQ(run.queued, k.queued);
    EXPECT_EQ(run.dropped, 2u);
    EXPECT_EQ(run.wake_bytes, 2) << "one byte until the reader rearms, one more at the end";
  }
}

TEST(StrevoRing, BlockLosesNothingWhileAReaderDrains) {
  Counters c;
  auto queue = std::make_shared<EventQueue>(4);
  auto finished = std::make_shared<std::atomic<bool>>(false);
  std::vector<int> got;
  std::thread reader([&] {
    for (;;) {
      if (auto e = queue->try_pop()) {
        got.push_back(ms_of(*e));
        std::this_thread::sleep_for(50us);
      } else if (finished->load()) {
        // An event may be pushed between the failed pop and the load of `finished`, so the queue
        // is tried once more before an empty one is taken as the end.
        if (auto last = queue->try_pop()) got.push_back(ms_of(*last));
        if (queue->size() == 0) return;
      }
    }
  });
  {
    auto producer = build_consumer_producer(
        delivery::Queue{nullptr, queue, finished, BackpressurePolicy::Block, nullptr, nullptr},
        c.shared, 64);
    ASSERT_TRUE(producer);
    // 60 events stay below the ring's 64 slots, so no publish is refused however slowly the reader
    // drains.
    for (int i = 0; i < 60; ++i) ASSERT_TRUE((*producer)->try_publish(tick(i)));
  }
  // Comes after the producer's scope, because the reader returns only once `finished` is set, and
  // the consumer's end sets it.
  reader.join();
  ASSERT_EQ(got.size(), 60u);
  for (int i = 0; i < 60; ++i) EXPECT_EQ(got[i], i);
  EXPECT_EQ(c.dropped(), 0u);
}

// A reader sleeping in next_timeout is woken by what it waits for, never left to its deadline:
// the consumer's push of an event, the close of its iterator from another thread, and the
// consumer's end. A consumer parked on a full Block queue goes on at the reader's pop.
TEST(StrevoRing, SleepingWaitsWakeForTheirEvent) {
  enum Wake { kPush, kClose, kEnd };
  for (const Wake wake : {kPush, kClose, kEnd}) {
    SCOPED_TRACE(static_cast<int>(wake));
    Counters c;
    auto queue = std::make_shared<EventQueue>(4);
    auto finished = std::make_shared<std::atomic<bool>>(false);
    auto closed = std::make_shared<std::atomic<bool>>(false);
    auto producer = build_consumer_producer(
        delivery::Queue{nullptr, queue, finished, BackpressurePolicy::Block, closed, nullptr}, c.shared, 64);
    ASSERT_TRUE(producer);
    EventIterator it(queue, closed, finished);
    std::thread other([&] {
      std::this_thread::sleep_for(50ms);  // the reader is asleep by now
      if (wake == kPush) {
        EXPECT_TRUE((*producer)->try_publish(tick(7)));
      } else if (wake == kClose) {
        it.close();
      } else {
        producer->reset();
      }
    });
    const auto start = std::chrono::steady_clock::now();
    const NextTimeoutResult r = it.next_timeout(std::chrono::seconds(60));
    // Half the 60 s deadline: a wait that merely timed out cannot pass, and a slow machine still
    // has ample room.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30)) << "left to its deadline";
    other.join();
    if (wake == kPush) {
      ASSERT_TRUE(r.is_event());
      EXPECT_EQ(ms_of(std::get<StrevoEvent>(r.value)), 7);
    } else {
      EXPECT_TRUE(std::holds_alternative<NextTimeoutResult::Closed>(r.value));
    }
  }

  Counters c;
  auto queue = std::make_shared<EventQueue>(4);
  auto finished = std::make_shared<std::atomic<bool>>(false);
  auto producer = build_consumer_producer(
      delivery::Queue{nullptr, queue, finished, BackpressurePolicy::Block, nullptr, nullptr}, c.shared, 64);
  ASSERT_TRUE(producer);
  EventIterator it(queue, std::make_shared<std::atomic<bool>>(false), finished);
  // Eight events for a queue of four: the consumer parks with the fifth, and the reader gets the
  // rest only if its pops wake the consumer again.
  for (int i = 0; i < 8; ++i) ASSERT_TRUE((*producer)->try_publish(tick(i)));
  std::vector<int> got;
  const auto start = std::chrono::steady_clock::now();
  while (got.size() < 8) {
    const NextTimeoutResult r = it.next_timeout(std::chrono::seconds(60));
    ASSERT_TRUE(r.is_event());
    got.push_back(ms_of(std::get<StrevoEvent>(r.value)));
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
  EXPECT_EQ(got, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7}));
  EXPECT_EQ(c.dropped(), 0u);
}

TEST(StrevoWake, OneByteUntilRearmAndNoSigpipeOnAClosedReader) {
  {
    Pipe pipe;
    wake::WakeFd wake(pipe.w);
    for (int i = 0; i < 10000; ++i) wake.signal();
    EXPECT_EQ(pipe.bytes(), 1) << "a burst writes one byte";
    // The first read emptied the pipe, so the next count shows only what the signal after the
    // rearm wrote.
    wake.rearm();
    wake.signal();
    EXPECT_EQ(pipe.bytes(), 1);
  }
  {
    // Without a descriptor, a signal still marks the wake as pending.
    wake::WakeFd none(-1);
    none.signal();
    EXPECT_TRUE(none.pending());
  }
  {
    // The default action of SIGPIPE would end this process.
    Pipe pipe;
    close(pipe.r);
    // Keeps the destructor from closing the same number twice, which by then could belong to
    // another descriptor.
    pipe.r = -1;
    wake::WakeFd wake(pipe.w);
    wake.signal();
    EXPECT_TRUE(wake.pending());
  }
  {
    Pipe pipe;
    const int w = pipe.w;
    auto holder = std::make_shared<wake::WakeFd>(w);
    auto second = holder;
    holder.reset();
    // `F_GETFD` fails on a closed descriptor, so this probes whether `w` is still open while the
    // second holder lives.
    EXPECT_NE(fcntl(w, F_GETFD), -1);
    second.reset();
    EXPECT_EQ(fcntl(w, F_GETFD), -1) << "closed with its last holder";
  }
}

}  // namespace
}  // namespace quotarch::strevo::ring
