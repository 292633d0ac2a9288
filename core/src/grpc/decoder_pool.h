#pragma once

// The two-stage decoder pool: takes the CPU-heavy part of reading a historical response off the
// network tasks. A submitted chunk lands on its handle's stage-1 ring, whose one consumer thread
// decompresses it; a stage-2 worker decodes the DataTable and answers the submitter's one-shot
// reply. Full rings and a full stage-2 queue hold the producer back; nothing is dropped.
//
// Teardown: dropping the DecoderPool closes it. Its rings drain and their threads are joined in
// ring order, then the stage-2 pool drains and joins. A handle copy that outlives the pool (a
// response stream its caller still holds) waits for nothing and keeps no thread: every
// submission through it is refused as closed, and what was queued before is answered.

#include <asio/awaitable.hpp>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "error/error.h"
#include "grpc/stage_pipeline.h"
#include "proto/response.h"
#include "vexa/error/expected.h"

namespace quotarch::grpc::decoder_pool {

using stage_pipeline::DecodeReply;
using stage_pipeline::ReplyReceiver;
using stage_pipeline::ReplySender;
using stage_pipeline::Stage2PoolSender;

inline constexpr std::size_t kMinRingSize = 64;

// A refused ring size.
struct RingSizeError {
  enum class Kind : unsigned char { BelowMinimum, NotPowerOfTwo, TooLarge };
  Kind kind;
  std::size_t ring_size;
  // The minimum (BelowMinimum) or the nearest valid size (NotPowerOfTwo); 0 for TooLarge.
  std::size_t bound;

  // "ring_size 63 is below the minimum of 64",
  // "ring_size 100 must be a power of two; nearest valid value is 128",
  // "ring_size 4611686018427387904 does not fit in memory" (a valid size whose slots are more
  // than this machine's memory).
  error::Message to_string() const;
};

struct DecoderPoolError {
  struct NoDecoderThreads {};
  struct RingSize {
    RingSizeError error;
  };
  // A decode thread could not be started; the threads already running were stopped.
  struct ThreadSpawn {
    stage_pipeline::ThreadSpawnError error;
  };
  // Memory ran short for a ring that this machine could hold: "decoder ring of 256 slots: out
  // of memory".
  struct NoMemory {
    std::size_t ring_size;
  };
  std::variant<NoDecoderThreads, RingSize, ThreadSpawn, NoMemory> value;

  error::Message to_string() const;
};

// Config/InvalidValue on "hadrim_decoder_pool" for the two refusals; a thread that could not
// be started is an Io error naming the thread (its code ENOMEM where memory was wanting), and
// memory that ran short for a ring an Io error of ENOMEM that names the ring.
Error to_error(const DecoderPoolError& e);

inline constexpr std::string_view kClosedText = "decoder pool closed: its client was dropped";

// A refused submission: the pool is poisoned, or closed (its client was dropped).
struct DecoderSubmitError {
  bool closed = false;
  std::string_view to_string() const noexcept {
    return closed ? kClosedText : stage_pipeline::kPoisonedText;
  }
};

// How an idle ring consumer waits: `spins` spin hints (a few microseconds), then it parks until
// a producer publishes or the ring closes. It never yields its core in a loop: a yield is a
// system call that finds nothing to do on an idle machine and keeps a busy one's core.
struct DecoderWaitStrategy {
  std::uint32_t spins = 64;
};

struct Stage1Request {
  proto::ResponseData payload;
  std::size_t size_cap = 0;  // the largest decompressed size accepted
  ReplySender reply;
  Stage2PoolSender stage2;
  std::size_t channel_id = 0;    // for logs
  std::uint64_t request_id = 0;  // for logs
  std::shared_ptr<hadrim::decode::transport::PayloadConverter> converter = nullptr;
};

namespace detail {
class Ring;

enum class Publish : unsigned char { Done, Full, Closed };

// One producer of a ring. Copies are more producers of the same ring; the ring's owner (the
// pool) closes it, whatever producers remain.
class RingProducer {
 public:
  explicit RingProducer(std::shared_ptr<Ring> ring) noexcept : ring_(std::move(ring)) {}

  // Claims a slot without waiting and moves the request in (Done); Full (request untouched)
  // when every slot still holds an entry the consumer has not released, Closed (untouched) once
  // the pool has closed the ring.
  Publish try_publish(std::unique_ptr<Stage1Request>& request) const;
  // The ring's request counter, shared by all its handles.
  std::atomic<std::uint64_t>& request_counter() const noexcept;

 private:
  std::shared_ptr<Ring> ring_;
};
}  // namespace detail

// The per-channel entry into the pool. Copies share the ring, its request counter, the poison
// flag and the stage-2 queue.
class DecoderHandle {
 public:
  DecoderHandle(detail::RingProducer producer, std::shared_ptr<std::atomic<bool>> poisoned,
                std::size_t channel_id, Stage2PoolSender stage2);

  // Queues the chunk and returns the receiving side of its reply. While the ring is full the
  // coroutine waits in 50 us timer steps, which gives the thread back to other tasks; refused
  // once the pool is poisoned (also while waiting). Safe from any executor; the handle must
  // outlive the returned awaitable. A `converter` is offered the decompressed payload before
  // the table decode (see transport::PayloadConverter).
  asio::awaitable<vexa::Expected<ReplyReceiver, DecoderSubmitError>> submit(
      proto::ResponseData payload, std::size_t size_cap,
      std::shared_ptr<hadrim::decode::transport::PayloadConverter> converter = nullptr) const;

  // Moves the request into the ring, waiting out a full ring; the refusal, if refused (the
  // request then stays in `request`).
  asio::awaitable<std::optional<DecoderSubmitError>> publish_request(
      std::unique_ptr<Stage1Request>& request) const;

  std::size_t channel_id() const noexcept { return channel_id_; }
  bool is_poisoned() const noexcept;

 private:
  detail::RingProducer producer_;
  std::shared_ptr<std::atomic<bool>> poisoned_;
  std::size_t channel_id_;
  Stage2PoolSender stage2_;
};

class DecoderPool {
 public:
  // Starts `stage1_threads` rings of `ring_size` slots, each with its consumer thread
  // "hadrim-decode-stage1", and a stage-2 pool of `stage2_threads` workers behind a queue of
  // `stage2_queue_depth` jobs. The sizes are checked before anything starts; a thread that
  // cannot be started, or a ring that cannot be allocated, stops and joins those already
  // running.
  static vexa::Expected<DecoderPool, DecoderPoolError> new_two_stage(
      std::size_t stage1_threads, std::size_t ring_size, std::size_t stage2_threads,
      std::size_t stage2_queue_depth);

  // One handle per ring; handle i serves ring i. Copies may outlive the pool (see above).
  const std::vector<DecoderHandle>& handles() const noexcept { return *handles_; }
  std::size_t thread_count() const noexcept { return handles_->size(); }

 private:
  struct Inner;
  DecoderPool(std::shared_ptr<Inner> inner, std::shared_ptr<const std::vector<DecoderHandle>> h)
      : inner_(std::move(inner)), handles_(std::move(h)) {}

  // Declared in this order so that the handles go first.
  std::shared_ptr<Inner> inner_;
  std::shared_ptr<const std::vector<DecoderHandle>> handles_;
};

// max(1, parallelism / 2); the stage-1 thread count, not configurable.
std::size_t decoder_thread_count_for(std::size_t parallelism) noexcept;
// decoder_thread_count_for(the machine's parallelism), 1 when it cannot be read.
std::size_t default_decoder_thread_count() noexcept;

namespace testing {
using ChunkHook = void (*)(const proto::ResponseData& chunk);
// Runs on the stage-1 thread inside its guard, just before decompression; nullptr removes it.
void set_stage1_hook(ChunkHook hook) noexcept;
}  // namespace testing

}  // namespace quotarch::grpc::decoder_pool
