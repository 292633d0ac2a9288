#include "grpc/decoder_pool.h"

#include <cxxabi.h>
#include <unistd.h>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <bit>
#include <chrono>
#include <cstddef>
#include <limits>
#include <new>
#include <optional>
#include <thread>
#include <utility>

#include "common/park.h"
#include "config/config.h"
#include "hadrim/decode/transport.h"
#include "observability/log.h"

namespace quotarch::grpc::decoder_pool {

namespace log = observability::log;
using stage_pipeline::reply_poisoned;

namespace {

constexpr std::string_view kTarget = "quotarch::grpc::decoder_pool";
constexpr char kPoolKey[] = "hadrim_decoder_pool";
constexpr auto kRingFullBackoff = std::chrono::microseconds(50);

std::atomic<testing::ChunkHook> g_stage1_hook{nullptr};

using common::spin_hint;

}  // namespace

// ---- errors ----

error::Message RingSizeError::to_string() const {
  if (kind == Kind::TooLarge) return {"ring_size ", ring_size, " does not fit in memory"};
  return config::ring_size_problem(ring_size).value_or(error::Message());
}

error::Message DecoderPoolError::to_string() const {
  struct Visit {
    error::Message operator()(const NoDecoderThreads&) const {
      return "decoder pool must have at least one decoder thread";
    }
    error::Message operator()(const RingSize& r) const {
      return {"decoder ring size invalid: ", r.error.to_string()};
    }
    error::Message operator()(const ThreadSpawn& t) const { return t.error.to_string(); }
    error::Message operator()(const NoMemory& m) const {
      return {"decoder ring of ", m.ring_size, " slots: out of memory"};
    }
  };
  return std::visit(Visit{}, value);
}

Error to_error(const DecoderPoolError& e) {
  if (const auto* spawn = std::get_if<DecoderPoolError::ThreadSpawn>(&e.value)) {
    return Error::io(spawn->error.code, spawn->error.to_string());
  }
  if (std::holds_alternative<DecoderPoolError::NoMemory>(e.value)) {
    return Error::io(std::make_error_code(std::errc::not_enough_memory), e.to_string());
  }
  return Error::config_invalid(kPoolKey, e.to_string());
}

namespace {

std::optional<RingSizeError> check_ring_size(std::size_t ring_size) {
  if (ring_size < kMinRingSize) {
    return RingSizeError{RingSizeError::Kind::BelowMinimum, ring_size, kMinRingSize};
  }
  if (std::has_single_bit(ring_size)) return std::nullopt;
  constexpr std::size_t kTop = std::size_t{1} << (std::numeric_limits<std::size_t>::digits - 1);
  return RingSizeError{RingSizeError::Kind::NotPowerOfTwo, ring_size,
                       ring_size > kTop ? kTop : std::bit_ceil(ring_size)};
}

}  // namespace

// ---- the ring ----

namespace detail {

// A bounded multi-producer, single-consumer ring. Producers claim a sequence by CAS on the
// cursor, fill its slot and publish it by storing sequence + 1 in the slot's flag; the consumer
// takes every contiguous published entry, handles the batch, then releases those slots.
class Ring {
 public:
  // Throws std::bad_alloc when the slots cannot be had.
  Ring(std::size_t size, DecoderWaitStrategy wait)
      : mask_(size - 1), wait_(wait), slots_(make_slots(size)) {}

  // A producer counts itself in `publishing_` before it looks at `closed_`, and the consumer
  // looks at `publishing_` after it saw `closed_` (all sequentially consistent): either the
  // producer sees the ring closed and refuses, or the consumer waits for its publish. So nothing
  // is published into a ring whose consumer has ended.
  Publish try_publish(std::unique_ptr<Stage1Request>& request) {
    if (closed_.load(std::memory_order_acquire)) return Publish::Closed;
    publishing_.fetch_add(1, std::memory_order_seq_cst);
    const Publish out = claim_and_publish(request);
    publishing_.fetch_sub(1, std::memory_order_seq_cst);
    return out;
  }

  // Runs on the consumer thread until the ring is closed and every published entry handled.
  template <class Handle>
  void consume(Handle&& handle) {
    std::uint64_t next = 0;
    std::uint32_t idle = 0;
    for (;;) {
      std::uint64_t end = next;
      while (slots_[end & mask_].published.load(std::memory_order_acquire) == end + 1) ++end;
      if (end != next) {
        for (std::uint64_t s = next; s != end; ++s) handle(std::move(slots_[s & mask_].request));
        released_.store(end, std::memory_order_release);
        next = end;
        idle = 0;
        continue;
      }
      if (closed_.load(std::memory_order_seq_cst)) {
        // Every claim made is published, and no producer can claim any more.
        if (publishing_.load(std::memory_order_seq_cst) == 0 &&
            cursor_.load(std::memory_order_acquire) == next) {
          return;
        }
        std::this_thread::yield();  // a producer between its claim and its publish
        continue;
      }
      if (idle < wait_.spins) {
        spin_hint();
        ++idle;
      } else {
        park(next);
        idle = 0;
      }
    }
  }

  void close() noexcept {
    closed_.store(true, std::memory_order_seq_cst);
    wake_consumer();
  }

  // Whether the slots of a ring of `size` are more than this machine's memory: a size that can
  // never be had, rather than memory that ran short.
  static bool beyond_memory(std::size_t size) noexcept {
    if (size > kMostBytes / sizeof(Slot)) return true;
    const long pages = ::sysconf(_SC_PHYS_PAGES);
    const long page = ::sysconf(_SC_PAGESIZE);
    if (pages <= 0 || page <= 0) return false;
    return size * sizeof(Slot) / static_cast<std::size_t>(page) >= static_cast<std::size_t>(pages);
  }

  std::atomic<std::uint64_t> request_counter{0};
  std::optional<stage_pipeline::NamedThread> thread;

 private:
  Publish claim_and_publish(std::unique_ptr<Stage1Request>& request) {
    if (closed_.load(std::memory_order_seq_cst)) return Publish::Closed;
    std::uint64_t seq = cursor_.load(std::memory_order_relaxed);
    do {
      if (seq - released_.load(std::memory_order_acquire) > mask_) return Publish::Full;
    } while (!cursor_.compare_exchange_weak(seq, seq + 1, std::memory_order_acq_rel,
                                            std::memory_order_relaxed));
    Slot& slot = slots_[seq & mask_];
    slot.request = std::move(request);
    slot.published.store(seq + 1, std::memory_order_seq_cst);
    wake_consumer();
    return Publish::Done;
  }

  struct alignas(64) Slot {
    std::atomic<std::uint64_t> published{0};
    std::unique_ptr<Stage1Request> request;
  };

  static constexpr auto kMostBytes =
      static_cast<std::size_t>(std::numeric_limits<std::ptrdiff_t>::max());

  // The byte count of a large size would wrap, and the array would come out too short.
  static std::unique_ptr<Slot[]> make_slots(std::size_t size) {
    if (size > kMostBytes / sizeof(Slot)) throw std::bad_array_new_length();
    return std::make_unique<Slot[]>(size);
  }

  // Sleeps until a producer publishes or the ring closes. The flag is raised before the last
  // look at the slot, and a producer reads it after its publish (both sequentially
  // consistent), so a publish is either seen here or wakes the thread.
  void park(std::uint64_t next) {
    const std::uint32_t epoch = wake_epoch_.load(std::memory_order_seq_cst);
    parked_.store(true, std::memory_order_seq_cst);
    if (slots_[next & mask_].published.load(std::memory_order_seq_cst) != next + 1 &&
        !closed_.load(std::memory_order_seq_cst)) {
      common::futex_wait(wake_epoch_, epoch);  // no yields before it sleeps, unlike atomic::wait
    }
    parked_.store(false, std::memory_order_relaxed);
  }

  void wake_consumer() noexcept {
    if (!parked_.load(std::memory_order_seq_cst)) return;
    wake_epoch_.fetch_add(1, std::memory_order_seq_cst);
    common::futex_wake(wake_epoch_, 1);
  }

  const std::uint64_t mask_;
  const DecoderWaitStrategy wait_;
  std::unique_ptr<Slot[]> slots_;
  alignas(64) std::atomic<std::uint64_t> cursor_{0};
  alignas(64) std::atomic<std::uint64_t> released_{0};
  std::atomic<bool> closed_{false};
  std::atomic<std::uint32_t> publishing_{0};  // producers inside try_publish
  alignas(64) std::atomic<bool> parked_{false};
  std::atomic<std::uint32_t> wake_epoch_{0};
};

Publish RingProducer::try_publish(std::unique_ptr<Stage1Request>& request) const {
  return ring_->try_publish(request);
}

std::atomic<std::uint64_t>& RingProducer::request_counter() const noexcept {
  return ring_->request_counter;
}

}  // namespace detail

// ---- stage 1 ----

namespace {

// One request on a stage-1 thread. From the hand-over on the reply belongs to stage 2.
void handle_decode_request(std::unique_ptr<Stage1Request> request, std::atomic<bool>& poisoned) {
  if (request->reply.is_closed()) return;  // the submitter stopped waiting: no work
  if (poisoned.load(std::memory_order_acquire)) return reply_poisoned(request->reply);
  std::optional<Result<std::vector<std::uint8_t>>> payload;
  try {
    if (auto hook = g_stage1_hook.load()) hook(request->payload);
    payload.emplace(hadrim::decode::transport::decompress_response_with_max(
        request->payload, request->size_cap, request->stage2.spare_buffer()));
  } catch (const std::bad_alloc&) {
    // Not a fault of the pool: this chunk's caller hears that memory ran out, the next may fit.
    (void)request->reply.send(vexa::unexpected(Error::out_of_memory()));
    return;
  } catch (...) {
    poisoned.store(true, std::memory_order_release);
    log::error(kTarget, "hadrim stage-1 decoder panicked during decompress; pool poisoned",
               {{"channel_id", request->channel_id}, {"request_id", request->request_id}});
    return reply_poisoned(request->reply);
  }
  if (!*payload) {
    (void)request->reply.send(vexa::unexpected(std::move(payload->error())));
    return;
  }
  stage_pipeline::Stage2Job job{std::move(**payload),     request->channel_id,
                                request->request_id,           std::move(request->reply),
                                request->size_cap,             std::move(request->converter)};
  auto sent = request->stage2.send(std::move(job));
  if (!sent) {
    poisoned.store(true, std::memory_order_release);
    reply_poisoned(sent.error().reply);
  }
}

}  // namespace

DecoderHandle::DecoderHandle(detail::RingProducer producer,
                             std::shared_ptr<std::atomic<bool>> poisoned, std::size_t channel_id,
                             Stage2PoolSender stage2)
    : producer_(std::move(producer)),
      poisoned_(std::move(poisoned)),
      channel_id_(channel_id),
      stage2_(std::move(stage2)) {}

bool DecoderHandle::is_poisoned() const noexcept {
  return poisoned_->load(std::memory_order_acquire) || stage2_.is_poisoned();
}

asio::awaitable<vexa::Expected<ReplyReceiver, DecoderSubmitError>> DecoderHandle::submit(
    proto::ResponseData payload, std::size_t size_cap,
    std::shared_ptr<hadrim::decode::transport::PayloadConverter> converter) const {
  Stage2PoolSender stage2 = stage2_;
  if (is_poisoned()) co_return vexa::unexpected(DecoderSubmitError{});
  if (stage2.is_closed()) co_return vexa::unexpected(DecoderSubmitError{true});
  const std::uint64_t request_id =
      producer_.request_counter().fetch_add(1, std::memory_order_relaxed);
  auto [reply, receiver] = runtime::oneshot::channel<DecodeReply>();
  auto request = std::make_unique<Stage1Request>(
      Stage1Request{std::move(payload), size_cap, std::move(reply), std::move(stage2), channel_id_,
                    request_id, std::move(converter)});
  if (auto refused = co_await publish_request(request)) co_return vexa::unexpected(*refused);
  co_return std::move(receiver);
}

asio::awaitable<std::optional<DecoderSubmitError>> DecoderHandle::publish_request(
    std::unique_ptr<Stage1Request>& request) const {
  std::optional<asio::steady_timer> timer;
  for (;;) {
    if (poisoned_->load(std::memory_order_acquire)) co_return DecoderSubmitError{};
    const detail::Publish published = producer_.try_publish(request);
    if (published == detail::Publish::Done) co_return std::nullopt;
    if (published == detail::Publish::Closed) co_return DecoderSubmitError{true};
    // Full ring: wait on a timer, never on the thread, so the worker runs other tasks.
    if (!timer) timer.emplace(co_await asio::this_coro::executor);
    timer->expires_after(kRingFullBackoff);
    co_await timer->async_wait(asio::use_awaitable);
  }
}

// ---- the pool ----

struct DecoderPool::Inner {
  // Rings first, in order: each is closed, drains and its thread is joined; then stage 2. Handle
  // copies held elsewhere are not waited for: from here on they are refused as closed.
  ~Inner() {
    for (const auto& ring : rings) {
      ring->close();
      if (ring->thread) (void)ring->thread->join();
    }
    stage2.reset();
  }
  std::vector<std::shared_ptr<detail::Ring>> rings;
  std::shared_ptr<stage_pipeline::Stage2Pool> stage2;
};

vexa::Expected<DecoderPool, DecoderPoolError> DecoderPool::new_two_stage(
    std::size_t stage1_threads, std::size_t ring_size, std::size_t stage2_threads,
    std::size_t stage2_queue_depth) {
  if (stage1_threads == 0)
    return vexa::unexpected(DecoderPoolError{{DecoderPoolError::NoDecoderThreads{}}});
  if (auto bad = check_ring_size(ring_size)) {
    return vexa::unexpected(DecoderPoolError{{DecoderPoolError::RingSize{*bad}}});
  }
  auto stage2 = stage_pipeline::Stage2Pool::create(stage2_threads, stage2_queue_depth);
  if (!stage2)
    return vexa::unexpected(DecoderPoolError{{DecoderPoolError::ThreadSpawn{stage2.error()}}});

  // On a failed start, `inner` and `handles` unwind in the teardown order.
  auto inner = std::make_shared<Inner>();
  inner->stage2 = std::make_shared<stage_pipeline::Stage2Pool>(std::move(*stage2));
  auto poisoned = std::make_shared<std::atomic<bool>>(false);
  auto handles = std::make_shared<std::vector<DecoderHandle>>();
  handles->reserve(stage1_threads);
  std::vector<std::shared_ptr<detail::Ring>> rings;
  std::vector<detail::RingProducer> producers;
  rings.reserve(stage1_threads);
  producers.reserve(stage1_threads);
  for (std::size_t i = 0; i < stage1_threads; ++i) {
    try {
      rings.push_back(std::make_shared<detail::Ring>(ring_size, DecoderWaitStrategy{}));
    } catch (const std::bad_alloc&) {
      handles.reset();
      // A size the checks accept can still be more than memory holds (its slot array may not
      // even be addressable): a setting to mend. Else memory ran short.
      if (!detail::Ring::beyond_memory(ring_size)) {
        return vexa::unexpected(DecoderPoolError{{DecoderPoolError::NoMemory{ring_size}}});
      }
      return vexa::unexpected(DecoderPoolError{{DecoderPoolError::RingSize{
          RingSizeError{RingSizeError::Kind::TooLarge, ring_size, 0}}}});
    }
    producers.emplace_back(rings.back());
  }
  // Every ring's thread, started together; nothing throws once they run (a ring's thread waits
  // for its ring to close, which only `inner` does).
  inner->rings.reserve(stage1_threads);
  std::vector<stage_pipeline::NamedThread> threads;
  auto failed = stage_pipeline::NamedThread::spawn_all(
      stage1_threads, [](std::size_t) { return std::string("hadrim-decode-stage1"); },
      [&](std::size_t i) -> std::function<void()> {
        return [ring = rings[i].get(), poisoned] {
          ring->consume([&](std::unique_ptr<Stage1Request> r) {
            // A failure outside the decompress guard must not end the consumer, or the ring
            // would fill for good; the dropped reply reads as closed.
            try {
              handle_decode_request(std::move(r), *poisoned);
            } catch (abi::__forced_unwind&) {
              throw;  // the thread is being ended: let it go
            } catch (const std::bad_alloc&) {
              // Memory, not a broken pool: the next request may fit.
            } catch (...) {
              poisoned->store(true, std::memory_order_release);
            }
          });
        };
      },
      threads);
  for (std::size_t i = 0; i < threads.size(); ++i) {
    rings[i]->thread.emplace(std::move(threads[i]));
    inner->rings.push_back(rings[i]);
  }
  if (failed) {
    handles.reset();
    return vexa::unexpected(DecoderPoolError{{DecoderPoolError::ThreadSpawn{std::move(*failed)}}});
  }
  for (std::size_t i = 0; i < stage1_threads; ++i) {
    handles->emplace_back(std::move(producers[i]), poisoned, i, inner->stage2->sender());
  }
  return DecoderPool(std::move(inner), std::move(handles));
}

std::size_t decoder_thread_count_for(std::size_t parallelism) noexcept {
  return std::max<std::size_t>(1, parallelism / 2);
}

std::size_t default_decoder_thread_count() noexcept {
  const unsigned n = std::thread::hardware_concurrency();
  return n == 0 ? 1 : decoder_thread_count_for(n);
}

namespace testing {
void set_stage1_hook(ChunkHook hook) noexcept {
  g_stage1_hook.store(hook);
}
}  // namespace testing

}  // namespace quotarch::grpc::decoder_pool
