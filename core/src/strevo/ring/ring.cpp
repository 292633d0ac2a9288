#include "strevo/ring/ring.h"

#include <cxxabi.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <mutex>
#include <system_error>
#include <type_traits>

#include "common/fork_gate.h"
#include "common/park.h"
#include "strevo/thread_start.h"
#include "observability/log.h"

namespace quotarch::strevo::ring {

namespace log = observability::log;
using namespace events;

namespace {

thread_local bool consumer_thread = false;

constexpr std::string_view kTarget = "quotarch::strevo";
constexpr std::int64_t kNoMark = std::numeric_limits<std::int64_t>::min();

using common::spin_hint;

void signal(const delivery::Queue& q) {
  if (q.wake) q.wake->signal();
}

// How long Block sleeps on a full queue before it looks at the reader's and the owner's flags
// again (a pop wakes it at once), and the stall period its warning counts in.
constexpr auto kRoomSlice = std::chrono::milliseconds(10);
constexpr auto kStallPeriod = std::chrono::microseconds(100);

bool raised(const std::shared_ptr<const std::atomic<bool>>& flag) {
  return flag && flag->load(std::memory_order_acquire);
}

}  // namespace

class RingShared {
 public:
  explicit RingShared(std::size_t size)
      : size(static_cast<std::int64_t>(size)),
        mask(size - 1),
        slots(std::make_unique<RingEvent[]>(size)) {}

  const std::int64_t size;
  const std::size_t mask;
  std::unique_ptr<RingEvent[]> slots;
  alignas(64) std::atomic<std::int64_t> producer_cursor{-1};
  alignas(64) std::atomic<std::int64_t> consumer_cursor{-1};
  alignas(64) std::atomic<std::int64_t> shutdown_mark{kNoMark};
  std::atomic<std::uint32_t> epoch{0};
  std::atomic<bool> parked{false};

  // The waker lowers the mark itself, so a burst that lands while the consumer is still
  // getting up costs one wake, not one per event.
  void wake_consumer() noexcept {
    parked.store(false, std::memory_order_relaxed);
    epoch.fetch_add(1, std::memory_order_release);
    common::futex_wake(epoch, 1);
  }
};

namespace {

class Consumer {
 public:
  Consumer(std::shared_ptr<RingShared> ring, Delivery delivery, ConsumerShared shared)
      : ring_(std::move(ring)), delivery_(std::move(delivery)), shared_(std::move(shared)) {
    if (const auto* q = std::get_if<delivery::Queue>(&delivery_)) finished_ = q->finished;
  }
  ~Consumer() { end_queue(); }

  void run() {
    wake::block_sigpipe_on_this_thread();
    RingShared& r = *ring_;
    std::int64_t next = 0;
    // Waiting for the producer: a short spin while events come close together, then a park
    // until the producer wakes it (or marks its end).
    common::AdaptiveSpin spin;
    const auto arrived = [&] {
      return r.producer_cursor.load(std::memory_order_acquire) >= next ||
             r.shutdown_mark.load(std::memory_order_acquire) == next;
    };
    for (;;) {
      const std::int64_t avail = r.producer_cursor.load(std::memory_order_acquire);
      if (avail < next) {
        if (r.shutdown_mark.load(std::memory_order_acquire) == next) return;
        if (spin.spin(arrived)) continue;
        const std::uint32_t e = r.epoch.load(std::memory_order_acquire);
        r.parked.store(true, std::memory_order_seq_cst);
        std::atomic_thread_fence(std::memory_order_seq_cst);
        if (r.producer_cursor.load(std::memory_order_seq_cst) < next &&
            r.shutdown_mark.load(std::memory_order_seq_cst) != next) {
          common::futex_wait(r.epoch, e);
        }
        r.parked.store(false, std::memory_order_relaxed);
        continue;
      }
      if (!id_recorded_) {
        shared_.consumer_thread_id->set_once(std::this_thread::get_id());
        id_recorded_ = true;
      }
      {
        std::lock_guard lock(mu_);  // once per batch
        std::int64_t switch_at = shared_.switches ? shared_.switches->next() : kNoSwitch;
        for (std::int64_t s = next; s <= avail; ++s) {
          if (s >= switch_at) [[unlikely]] {
            take_over(shared_.switches->take(s));
            switch_at = shared_.switches->next();
          }
          auto& slot = r.slots[static_cast<std::size_t>(s) & r.mask].value;
          if (auto* t = std::get_if<Tick>(&slot)) {
            deliver_tick(*t);
          } else if (auto* c = std::get_if<StrevoControl>(&slot)) {
            StrevoEvent event{std::in_place_index<1>, std::move(*c)};
            deliver(event);
          }  // Skipped and Empty are passed over
        }
      }
      r.consumer_cursor.store(avail, std::memory_order_release);
      next = avail + 1;
    }
  }

 private:
  static constexpr std::int64_t kNoSwitch = std::numeric_limits<std::int64_t>::max();

  // A pull delivery's end: its reader, parked or not, sees it once the queue is empty.
  void end_queue() noexcept {
    if (finished_) finished_->store(true, std::memory_order_release);
    if (const auto* q = std::get_if<delivery::Queue>(&delivery_)) {
      q->queue->readers().wake_all();  // a reader parked on the empty queue sees the end
      if (q->wake) q->wake->signal_end();
    }
  }

  // From here on events go to `callback`; a pull delivery ends.
  void take_over(EventCallback callback) {
    if (!callback) return;
    if (auto* cb = std::get_if<delivery::Callback>(&delivery_)) {
      cb->function = std::move(callback);
      return;
    }
    end_queue();
    finished_.reset();
    delivery_ = delivery::Callback{std::move(callback)};
  }

  // A callback is handed the consumer's own event of the tick's kind with the tick's fields
  // written in; its contract reference changes only when the contract does. A queue gets an owned
  // copy.
  void deliver_tick(const Tick& t) {
    if (std::holds_alternative<delivery::Callback>(delivery_)) {
      StrevoEvent& event = callback_ticks_[t.data.index()];
      std::visit(
          [&](const auto& src) {
            using T = std::decay_t<decltype(src)>;
            T& dst = std::get<T>(std::get<StrevoData>(event));
            ContractRef contract = std::move(dst.contract);
            dst = src;  // src.contract is empty
            if (contract.get() != t.contract().get()) contract = t.contract();
            dst.contract = std::move(contract);
          },
          t.data);
      deliver(event);
      return;
    }
    StrevoEvent event{std::in_place_index<0>, to_data(t)};
    deliver(event);
  }

  void deliver(StrevoEvent& event) {
    if (auto* cb = std::get_if<delivery::Callback>(&delivery_)) {
      try {
        cb->function(event);
      } catch (abi::__forced_unwind&) {
        throw;  // the thread is being ended (a host interpreter exiting under a callback)
      } catch (...) {
        shared_.panic_count->fetch_add(1, std::memory_order_relaxed);
        log::error(kTarget,
                   "user callback panicked on the consumer thread; panic count incremented, "
                   "consumer continues");
      }
      return;
    }
    auto& q = std::get<delivery::Queue>(delivery_);
    switch (q.policy) {
      case BackpressurePolicy::Block: {
        // A full queue: 16 spins, then a park until the reader pops. The stall is counted in
        // periods of 100 us after the spins, and each 1024th (about 100 ms more) warns.
        std::uint32_t k = 0;
        std::uint32_t warned = 0;
        std::chrono::steady_clock::time_point parked_at;
        while (!q.queue->try_push(event)) {
          if (raised(q.reader_closed) || raised(q.stopping)) {
            shared_.dropped_count->fetch_add(1, std::memory_order_relaxed);
            return;
          }
          if (k < 16) {
            spin_hint();
            ++k;
            if (k == 16) parked_at = std::chrono::steady_clock::now();
            continue;
          }
          common::WaitWord& room = q.queue->writers();
          const std::uint32_t token = room.prepare();
          if (q.queue->try_push(event)) {
            room.cancel();
            break;
          }
          room.wait(token, kRoomSlice);
          const auto periods = (std::chrono::steady_clock::now() - parked_at) / kStallPeriod;
          k = static_cast<std::uint32_t>(std::min<std::int64_t>(
              16 + static_cast<std::int64_t>(periods), std::numeric_limits<std::uint32_t>::max()));
          if (k / 1024 > warned) {
            warned = k / 1024;
            log::warn(kTarget,
                      "BackpressurePolicy::Block parked on full pull-iter queue (consumer is "
                      "not draining fast enough)",
                      {{"stall_iterations", warned * 1024}});
          }
        }
        signal(q);
        return;
      }
      case BackpressurePolicy::DropOldest:
        if (const auto displaced = q.queue->force_push(event)) {
          shared_.dropped_count->fetch_add(displaced, std::memory_order_relaxed);
        }
        signal(q);
        return;
      case BackpressurePolicy::DropNewest:
        if (!q.queue->try_push(event)) {
          shared_.dropped_count->fetch_add(1, std::memory_order_relaxed);
          return;
        }
        signal(q);
        return;
    }
  }

  std::shared_ptr<RingShared> ring_;
  std::mutex mu_;  // held while a batch of events is delivered
  Delivery delivery_;
  ConsumerShared shared_;
  std::shared_ptr<std::atomic<bool>> finished_;
  bool id_recorded_ = false;
  // One event per tick kind, in StrevoData's order, reused for every tick handed to a callback.
  StrevoEvent callback_ticks_[4] = {StrevoData{Quote{}}, StrevoData{Trade{}},
                                    StrevoData{OpenInterest{}}, StrevoData{Ohlcvc{}}};
};

}  // namespace

void CallbackSwitches::add(std::int64_t from, EventCallback callback) {
  std::lock_guard l(mu_);
  due_.emplace_back(from, std::move(callback));
  next_.store(due_.front().first, std::memory_order_release);
}

EventCallback CallbackSwitches::take(std::int64_t seq) {
  std::lock_guard l(mu_);
  EventCallback taken;
  // Those due at or before `seq`: the last of them delivers it.
  while (!due_.empty() && due_.front().first <= seq) {
    taken = std::move(due_.front().second);
    due_.pop_front();
  }
  next_.store(due_.empty() ? std::numeric_limits<std::int64_t>::max() : due_.front().first,
              std::memory_order_release);
  return taken;
}

std::int64_t RingPosition::consumed_through() const noexcept {
  return ring_->consumer_cursor.load(std::memory_order_acquire);
}

void Producer::store(StrevoEventInternal& slot, StrevoEventInternal& event) {
  // What the slot held before is released as the new value is stored: a tick over a tick in
  // place, anything else through Empty.
  auto* old_tick = std::get_if<Tick>(&slot);
  auto* new_tick = std::get_if<Tick>(&event);
  if (old_tick != nullptr && new_tick != nullptr) {
    *old_tick = std::move(*new_tick);
  } else {
    slot = Empty{};
    slot = std::move(event);
  }
}

bool Producer::try_publish(StrevoEventInternal& event) {
  StrevoEventInternal* slot = claim();
  if (slot == nullptr) return false;
  store(*slot, event);
  publish_written();
  return true;
}

void Producer::publish_written() noexcept {
  RingShared& r = *ring_;
  published_ = *next_;
  limit_ = std::min(free_limit_, published_ + kBatch - 1);
  // Both sequentially consistent, as the consumer's mark and look before it parks: either it sees
  // this sequence, or this sees it parked.
  r.producer_cursor.store(published_ - 1, std::memory_order_seq_cst);
  if (r.parked.load(std::memory_order_seq_cst)) r.wake_consumer();
}

bool Producer::make_room() noexcept {
  const std::int64_t next = *next_;
  if (published_ != next) publish_written();
  if (next > free_limit_) {
    free_limit_ = ring_->consumer_cursor.load(std::memory_order_acquire) + ring_->size;
    if (next > free_limit_) return false;
  }
  limit_ = std::min(free_limit_, next + kBatch - 1);
  return true;
}

void Producer::refused() {
  const std::uint64_t total = dropped_->fetch_add(1, std::memory_order_relaxed) + 1;
  report_.dropped(total);
}

void DropReport::dropped(std::uint64_t total) {
  if (dropped_++ == 0) {
    said_at_ = Clock::now();
    quiet_since_ = said_at_;
    log::warn(kTarget, "the event ring is full: events are dropped until the consumer catches up",
              {{"ring_size", ring_size_}, {"dropped_total", total}});
    return;
  }
  // The clock is read once every 1024 drops.
  if ((dropped_ & 1023) != 0) return;
  const auto now = Clock::now();
  if (now - said_at_ < std::chrono::seconds(1)) return;
  said_at_ = now;
  log::warn(kTarget, "the event ring is still full: events dropped so far",
            {{"dropped", dropped_}, {"dropped_total", total}});
}

void DropReport::room(std::uint64_t total) {
  const auto now = Clock::now();
  if (dropped_ != seen_) {
    seen_ = dropped_;
    quiet_since_ = now;
    return;
  }
  if (now - quiet_since_ >= std::chrono::seconds(1)) end(total);
}

void DropReport::finish(std::uint64_t total) {
  if (open()) end(total);
}

void DropReport::end(std::uint64_t total) {
  log::warn(kTarget, "the event ring has room again: events were dropped",
            {{"dropped", dropped_}, {"dropped_total", total}});
  dropped_ = seen_ = 0;
}

Producer::~Producer() {
  if (!ring_) return;
  report_.finish(dropped_->load(std::memory_order_relaxed));
  publish();
  ring_->shutdown_mark.store(*next_, std::memory_order_seq_cst);
  ring_->wake_consumer();
  if (consumer_.joinable()) {
    if (consumer_.get_id() == std::this_thread::get_id()) {
      consumer_.detach();
    } else {
      consumer_.join();
    }
  }
}

std::shared_ptr<RingShared> allocate_ring(std::size_t ring_size) {
  return std::make_shared<RingShared>(ring_size);
}

bool on_consumer_thread() noexcept { return consumer_thread; }

Result<std::unique_ptr<Producer>> build_consumer_producer(Delivery delivery, ConsumerShared shared,
                                                          std::size_t ring_size) {
  return build_consumer_producer(std::move(delivery), std::move(shared), allocate_ring(ring_size));
}

Result<std::unique_ptr<Producer>> build_consumer_producer(Delivery delivery, ConsumerShared shared,
                                                          std::shared_ptr<RingShared> ring) {
  std::unique_ptr<Producer> producer(new Producer());
  producer->ring_ = ring;
  producer->dropped_ = shared.dropped_count;
  producer->slots_ = ring->slots.get();
  producer->mask_ = ring->mask;
  producer->free_limit_ = ring->size - 1;
  producer->limit_ = std::min(producer->free_limit_, Producer::kBatch - 1);
  producer->report_ = DropReport(static_cast<std::size_t>(ring->size));
  auto consumer = std::make_unique<Consumer>(ring, std::move(delivery), std::move(shared));
  try {
    producer->consumer_ = common::start_thread([c = std::move(consumer)]() mutable {
      consumer_thread = true;
      c->run();
      c.reset();
    });
  } catch (const std::system_error& e) {
    producer->ring_.reset();
    return vexa::unexpected(thread_start_error(e, "failed to spawn consumer thread: "));
  }
  return producer;
}

}  // namespace quotarch::strevo::ring
