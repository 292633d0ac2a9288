#pragma once

// The event ring between the I/O thread (its one producer) and the consumer thread, and where
// the consumer hands events: a user callback, or a bounded queue read by a pull iterator and
// perhaps an asynchronous reader woken through a WakeFd.
//
// Publishing never waits: a full ring hands the event back. The consumer releases slots once
// per batch. Dropping the producer marks where it stopped and waits until the consumer has
// delivered everything published before and ended.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <variant>

#include "error/error.h"
#include "strevo/events/events.h"
#include "strevo/ring/queue.h"
#include "strevo/wake/wake.h"

namespace quotarch::strevo {

// What the consumer does when the pull queue is full.
enum class BackpressurePolicy : std::uint8_t { Block = 0, DropOldest = 1, DropNewest = 2 };

using EventQueue = ring::BoundedQueue<events::StrevoEvent>;
using EventCallback = std::function<void(const events::StrevoEvent&)>;

namespace delivery {
struct Callback {
  EventCallback function;
};
struct Queue {
  std::shared_ptr<wake::WakeFd> wake;  // may be empty
  std::shared_ptr<EventQueue> queue;
  std::shared_ptr<std::atomic<bool>> finished;  // raised once the consumer has ended
  BackpressurePolicy policy = BackpressurePolicy::DropNewest;
  // Block stops waiting for room (and drops the event, counted) once either is raised: the
  // reader closed its iterator, or the client's owner stopped it. A stream that the server
  // ended is delivered to the end, its final control events included. Either may be empty.
  std::shared_ptr<const std::atomic<bool>> reader_closed;
  std::shared_ptr<const std::atomic<bool>> stopping;
};
}  // namespace delivery

using Delivery = std::variant<delivery::Callback, delivery::Queue>;

namespace ring {

// One slot of the ring.
struct RingEvent {
  events::StrevoEventInternal value{events::Empty{}};
};

// Whether the calling thread is the consumer thread of a stream, of any client: the only
// thread of ours that runs a user's callback. A stop made there never waits for another
// stream's threads, which may be inside a callback of their own that waits for this one.
bool on_consumer_thread() noexcept;

// The consumer thread's identity, recorded once when it first handles events.
class ThreadIdCell {
 public:
  void set_once(std::thread::id id) noexcept {
    std::thread::id none;
    id_.compare_exchange_strong(none, id, std::memory_order_acq_rel);
  }
  // The default id while unset.
  std::thread::id get() const noexcept { return id_.load(std::memory_order_acquire); }

 private:
  std::atomic<std::thread::id> id_{};
};

// Callbacks that take over the delivery, each from a place in the ring on: a reconnect given a
// new callback, from the first event of its new connection. The I/O thread adds them in order;
// the consumer takes each as it reaches its place. A pull delivery taken over ends there: its
// reader gets what came before, then the end.
class CallbackSwitches {
 public:
  // I/O thread: from sequence `from` on, events go to `callback`.
  void add(std::int64_t from, EventCallback callback);
  // Consumer: the first sequence where a callback takes over (none: the largest value).
  std::int64_t next() const noexcept { return next_.load(std::memory_order_acquire); }
  // Consumer, at sequence `seq` (at least next()): the callback that takes over there.
  EventCallback take(std::int64_t seq);

 private:
  std::mutex mu_;
  std::deque<std::pair<std::int64_t, EventCallback>> due_;
  std::atomic<std::int64_t> next_{std::numeric_limits<std::int64_t>::max()};
};

// Counters the consumer shares with the client, and the callbacks that take over its delivery
// (may be empty).
struct ConsumerShared {
  std::shared_ptr<ThreadIdCell> consumer_thread_id;
  std::shared_ptr<std::atomic<std::uint64_t>> panic_count;
  std::shared_ptr<std::atomic<std::uint64_t>> dropped_count;
  std::shared_ptr<CallbackSwitches> switches;
};

class RingShared;

// Says in the log that the ring drops events, as well as counting them: one warning when drops
// begin, then their count at most once a second while they go on, and once more when a second
// has passed without one (or the producer ends). The producer's thread only. Not noexcept, as
// the log's sink may unwind the thread.
class DropReport {
 public:
  explicit DropReport(std::size_t ring_size = 0) noexcept : ring_size_(ring_size) {}
  // One event refused; `total` is the client's dropped count with it.
  void dropped(std::uint64_t total);
  // Drops have begun and their end is not said yet.
  bool open() const noexcept { return dropped_ != 0; }
  // A batch was published: the end is said once no event has been dropped for a second.
  void room(std::uint64_t total);
  // The producer ends: what was dropped and not said yet is said.
  void finish(std::uint64_t total);

 private:
  using Clock = std::chrono::steady_clock;
  void end(std::uint64_t total);

  std::size_t ring_size_;
  std::uint64_t dropped_ = 0;  // since drops began
  std::uint64_t seen_ = 0;     // of those, the count at the last look for room
  Clock::time_point said_at_{};
  Clock::time_point quiet_since_{};
};

// Where the ring stands, for what published events borrow (the contract table's entries): it
// keeps them until the consumer has passed the last event published before they were retired.
// Outlives the producer: after the producer's end, everything published has been consumed.
class RingPosition {
 public:
  // The sequence the next published event takes, counting the slots written and not yet
  // published (the producer's thread only).
  std::int64_t next_to_publish() const noexcept { return *next_; }
  // The last sequence the consumer has wholly handled (-1 before the first).
  std::int64_t consumed_through() const noexcept;

 private:
  friend class Producer;
  RingPosition(std::shared_ptr<const RingShared> ring, std::shared_ptr<const std::int64_t> next)
      : ring_(std::move(ring)), next_(std::move(next)) {}
  std::shared_ptr<const RingShared> ring_;
  std::shared_ptr<const std::int64_t> next_;
};

// The single producer (I/O thread only).
class Producer {
 public:
  Producer(const Producer&) = delete;
  Producer& operator=(const Producer&) = delete;
  // Marks the ring closed at the next sequence and joins the consumer thread.
  ~Producer();

  // Publishes without waiting (with every event written before it). On a full ring returns
  // false and leaves `event` untouched.
  bool try_publish(events::StrevoEventInternal& event);
  bool try_publish(events::StrevoEventInternal&& event) { return try_publish(event); }

  // A batch: events written one after another into the next free slots, which the consumer
  // sees only once `publish` makes them visible, all at once (at the latest every kBatch
  // events, and whenever the ring looks full, so that the consumer is never kept from what it
  // could take). A write into a full ring drops the event and counts it in `dropped`. Every
  // wait of the producer's thread comes after a `publish`.
  static constexpr std::int64_t kBatch = 64;
  // Writes `event` into the next slot.
  void push(events::StrevoEventInternal event) {
    if (events::StrevoEventInternal* slot = claim()) {
      store(*slot, event);
    } else {
      refused();
    }
  }
  // Writes a tick of kind T, made of the contract it borrows and its other fields in order,
  // straight into the next slot: in place over a tick of the same kind.
  template <class T, class... Fields>
  void push_tick(std::in_place_type_t<T>, const events::ContractRef* contract, Fields... fields) {
    events::StrevoEventInternal* slot = claim();
    if (slot == nullptr) {
      refused();
      return;
    }
    events::Tick* tick = std::get_if<events::Tick>(slot);
    if (tick != nullptr && std::holds_alternative<T>(tick->data)) {
      std::get<T>(tick->data) = T(events::ContractRef{}, fields...);
      tick->borrowed = contract;
    } else {
      slot->template emplace<events::Tick>(std::in_place_type<T>, contract, fields...);
    }
  }
  // Makes every event written so far visible to the consumer.
  void publish() noexcept {
    if (published_ != *next_) publish_written();
  }

  // The dropped counter shared with the client (the callers count refusals in it).
  std::atomic<std::uint64_t>& dropped() noexcept { return *dropped_; }
  // Counts one event that a full ring refused (a `try_publish` that failed) and says so in the
  // log, as a write into a full ring does.
  [[gnu::cold]] void refused();
  // After each batch the owner published (the I/O loop: once per socket read), and cheap: once
  // drops have begun, their end is said when a second has passed without one.
  void after_batch() {
    if (report_.open()) [[unlikely]] report_.room(dropped_->load(std::memory_order_relaxed));
  }

  RingPosition position() const { return RingPosition(ring_, next_); }
  // The sequence the next event written takes.
  std::int64_t next_to_publish() const noexcept { return *next_; }

 private:
  friend Result<std::unique_ptr<Producer>> build_consumer_producer(Delivery, ConsumerShared,
                                                                    std::shared_ptr<RingShared>);
  Producer() = default;

  // The slot the next event is written into, or none when the ring is full.
  events::StrevoEventInternal* claim() noexcept {
    std::int64_t& next = *next_;
    if (next > limit_) [[unlikely]] {
      if (!make_room()) return nullptr;
    }
    return &slots_[static_cast<std::size_t>(next++) & mask_].value;
  }
  // Publishes what was written and looks at the consumer again: false when the ring is full.
  bool make_room() noexcept;
  void publish_written() noexcept;
  // Moves `event` into a slot, releasing what the slot held.
  static void store(events::StrevoEventInternal& slot, events::StrevoEventInternal& event);

  std::shared_ptr<RingShared> ring_;
  std::shared_ptr<std::atomic<std::uint64_t>> dropped_;
  RingEvent* slots_ = nullptr;
  std::size_t mask_ = 0;
  // The sequence the next event takes (shared with the positions handed out, which may
  // outlive the producer).
  std::shared_ptr<std::int64_t> next_ = std::make_shared<std::int64_t>(0);
  // Every sequence below `published_` is published; `limit_` is the last one that may be
  // written before publishing or looking at the consumer cursor again.
  std::int64_t published_ = 0;
  std::int64_t limit_ = -1;
  std::int64_t free_limit_ = -1;
  DropReport report_;
  std::thread consumer_;
};

// The ring of `ring_size` slots (a power of two), each holding Empty. Throws std::bad_alloc
// when memory cannot hold it; the connect code allocates it before it connects.
std::shared_ptr<RingShared> allocate_ring(std::size_t ring_size);

// Starts the consumer thread on `ring` with the delivery and returns the producer. Fails only
// when the thread cannot be started.
Result<std::unique_ptr<Producer>> build_consumer_producer(Delivery delivery, ConsumerShared shared,
                                                          std::shared_ptr<RingShared> ring);
// The same on a new ring of `ring_size` slots.
Result<std::unique_ptr<Producer>> build_consumer_producer(Delivery delivery, ConsumerShared shared,
                                                          std::size_t ring_size);

}  // namespace ring
}  // namespace quotarch::strevo
