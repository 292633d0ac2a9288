#include "grpc/stage_pipeline.h"

#include <cxxabi.h>
#include <malloc.h>
#include <pthread.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <utility>

#include "common/fork_gate.h"
#include "common/thread_name.h"
#include "common/thread_scratch.h"
#include "hadrim/decode/transport.h"
#include "observability/log.h"
#include "runtime/runtime.h"

namespace quotarch::grpc::stage_pipeline {

namespace log = observability::log;

namespace {

constexpr std::string_view kTarget = "quotarch::grpc::stage_pipeline";
constexpr auto kParkSlice = std::chrono::milliseconds(50);

std::atomic<testing::PayloadHook> g_stage2_hook{nullptr};
std::atomic<int> g_spawn_fault{-1};

// Consumes one permit of the spawn fault; true when this start must fail.
bool spawn_fault_fires() noexcept {
  int n = g_spawn_fault.load();
  while (n >= 0) {
    if (g_spawn_fault.compare_exchange_weak(n, n - 1)) return n == 0;
  }
  return false;
}

// A decoded table is freed by its request once converted, on another thread, but its memory
// stays with the arena of the worker that built it: each worker would keep the pages of the
// largest table it ever held, and a buffered answer would carry them beside its records. The
// previous chunk's table and payload are free by the time a worker has answered the next one, so
// a worker hands the arenas' free pages back to the system once the jobs since its last trim
// held a fair amount. A trim costs a walk of every arena and a TLB shootdown per range given
// back, far more than a small job itself: a run of small answers trims once in a while, a large
// answer after every chunk (and after the first job that follows it).
constexpr std::size_t kTrimAfterBytes = std::size_t{256} << 10;
QUOTARCH_INITIAL_EXEC thread_local std::size_t held_since_trim = 0;

void give_back_free_memory(std::size_t job_bytes) noexcept {
  held_since_trim += job_bytes;
  if (held_since_trim < kTrimAfterBytes) return;
#if defined(__GLIBC__)
  ::malloc_trim(0);
#endif
  // This job's own table is still held by its request: the next trim frees it.
  held_since_trim = job_bytes;
}

}  // namespace

void reply_poisoned(ReplySender& reply) {
  (void)reply.send(vexa::unexpected(
      Error::transport(error::TransportErrorKind::DecoderPoisoned, error::ours(kPoisonedText))));
}

error::Message ThreadSpawnError::to_string() const {
  return {what, ": ", error::ours(code.message())};
}

// ---- named threads ----

vexa::Expected<NamedThread, ThreadSpawnError> NamedThread::spawn(std::string name,
                                                                 std::function<void()> body) {
  std::vector<NamedThread> out;
  out.reserve(1);
  if (auto failed = spawn_all(
          1, [&](std::size_t) { return name; },
          [&](std::size_t) { return std::move(body); }, out)) {
    return vexa::unexpected(std::move(*failed));
  }
  return std::move(out.front());
}

std::optional<ThreadSpawnError> NamedThread::spawn_all(
    std::size_t n, const std::function<std::string(std::size_t)>& name,
    const std::function<std::function<void()>(std::size_t)>& body, std::vector<NamedThread>& out) {
  std::size_t tried = 0;
  bool faulted = false;
  while (tried < n && !(faulted = spawn_fault_fires())) ++tried;
  // Everything the start needs, the names and the text of a thread that does not start among
  // it, is had before the first thread runs: a thread started here may wait on what its caller
  // holds (a queue nobody has closed yet), so nothing after the start may throw and unwind
  // into a join of it.
  const std::size_t named = std::min(n, tried + 1);
  std::vector<std::string> names;
  std::vector<error::Message> unstarted;  // "spawn {name} thread" (the name is the client's own)
  std::vector<std::shared_ptr<std::optional<error::ServerText>>> escaped;
  names.reserve(named);
  unstarted.reserve(named);
  escaped.reserve(tried);
  for (std::size_t i = 0; i < named; ++i) {
    names.push_back(name(i));
    unstarted.push_back({"spawn ", error::ours(names.back()), " thread"});
  }
  for (std::size_t i = 0; i < tried; ++i) {
    escaped.push_back(std::make_shared<std::optional<error::ServerText>>());
  }
  out.reserve(out.size() + tried);
  auto started = common::start_threads(tried, [&](std::size_t i) {
    return [run = body(i), escaped = escaped[i]] {
      runtime::RuntimeThreadScope scope;
      try {
        run();
      } catch (abi::__forced_unwind&) {
        throw;  // the thread is being ended: let it go
      } catch (...) {
        *escaped = runtime::current_exception_text();
      }
    };
  });
  // From here nothing allocates.
  for (std::size_t i = 0; i < started.threads.size(); ++i) {
    if (!started.threads[i].joinable()) {
      const std::error_code code = started.error ? started.error->code() : std::error_code{};
      return ThreadSpawnError{std::move(unstarted[i]), code};
    }
    NamedThread t;
    t.thread_ = std::move(started.threads[i]);
    t.escaped_ = std::move(escaped[i]);
    // Named from here, so the name is in place when the start returns.
    common::set_thread_name(t.thread_.native_handle(), names[i]);
    out.push_back(std::move(t));
  }
  if (started.error) {  // no room to start
    return ThreadSpawnError{std::move(unstarted[0]), started.error->code()};
  }
  if (faulted) {
    return ThreadSpawnError{std::move(unstarted[tried]),
                            std::make_error_code(std::errc::resource_unavailable_try_again)};
  }
  return std::nullopt;
}

NamedThread::~NamedThread() {
  if (thread_.joinable()) (void)join();
}

std::optional<error::ServerText> NamedThread::join() {
  if (thread_.get_id() == std::this_thread::get_id()) {
    thread_.detach();  // the last owner let go on the thread itself
    return std::nullopt;
  }
  if (thread_.joinable()) thread_.join();
  return escaped_ ? std::exchange(*escaped_, std::nullopt) : std::nullopt;
}

// ---- the job queue ----

namespace detail {

struct JobQueue {
  explicit JobQueue(std::size_t cap) : capacity(cap) {}

  const std::size_t capacity;
  std::atomic<bool> poisoned{false};
  std::mutex mu;
  std::condition_variable not_empty;
  std::condition_variable not_full;
  std::deque<Stage2Job> jobs;
  // Set by the pool's drop: sends are refused, and the workers end once the queue is empty,
  // whatever sender copies remain (a stream that outlives its client holds one).
  std::atomic<bool> closed{false};
  std::size_t receivers = 0;
  // Payload buffers of decoded jobs, for the next chunks; a few at most, so that an idle pool
  // holds little (guarded by `spare_mu`, apart from the queue's lock).
  std::mutex spare_mu;
  std::vector<std::vector<std::uint8_t>> spare;
};

// Buffers kept for reuse: at most this many, each at least this large (a small chunk's pages are
// cheap) and at most a large chunk's size (an odd oversized one is not held on to).
constexpr std::size_t kSpareBuffers = 2;
constexpr std::size_t kSpareFrom = std::size_t{64} << 10;
constexpr std::size_t kSpareUpTo = std::size_t{16} << 20;

}  // namespace detail

Stage2PoolSender::Stage2PoolSender(std::shared_ptr<detail::JobQueue> q) : queue_(std::move(q)) {}

bool Stage2PoolSender::is_poisoned() const noexcept {
  return queue_->poisoned.load(std::memory_order_acquire);
}

bool Stage2PoolSender::is_closed() const noexcept {
  return queue_->closed.load(std::memory_order_acquire);
}

std::vector<std::uint8_t> Stage2PoolSender::spare_buffer() const {
  detail::JobQueue& q = *queue_;
  std::lock_guard lock(q.spare_mu);
  if (q.spare.empty()) return {};
  std::vector<std::uint8_t> out = std::move(q.spare.back());
  q.spare.pop_back();
  return out;
}

namespace {

// Queues `job` under the queue's lock. A queue that cannot grow for want of memory answers the
// job with OutOfMemory instead: that is not a fault of the pool, and the job is done with.
void enqueue(detail::JobQueue& q, Stage2Job& job) noexcept {
  try {
    q.jobs.push_back(std::move(job));  // nothing moved when it throws
  } catch (const std::bad_alloc&) {
    (void)job.reply.send(vexa::unexpected(Error::out_of_memory()));
    return;
  }
  q.not_empty.notify_one();
}

}  // namespace

vexa::Expected<void, Stage2Job> Stage2PoolSender::send(Stage2Job job) const {
  detail::JobQueue& q = *queue_;
  if (q.poisoned.load(std::memory_order_acquire)) return vexa::unexpected(std::move(job));
  std::unique_lock lock(q.mu);
  const auto gone = [&] { return q.receivers == 0 || q.closed.load(std::memory_order_relaxed); };
  auto room = [&] { return gone() || q.jobs.size() < q.capacity; };
  if (room()) {
    if (gone()) return vexa::unexpected(std::move(job));
    enqueue(q, job);
    return {};
  }
  // Full: park in slices, reading the poison flag before each one.
  const auto parked_at = std::chrono::steady_clock::now();
  bool accepted = false;
  while (!q.poisoned.load(std::memory_order_acquire)) {
    if (!q.not_full.wait_for(lock, kParkSlice, room)) continue;
    if (!gone() && !q.poisoned.load(std::memory_order_acquire)) {
      enqueue(q, job);
      accepted = true;
    }
    break;
  }
  lock.unlock();
  const auto parked = std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::steady_clock::now() - parked_at);
  const auto park_nanos = static_cast<std::uint64_t>(std::max<std::int64_t>(0, parked.count()));
  log::debug(kTarget, "stage-1 parked on full stage-2 queue (backpressure)",
             {{"park_nanos", park_nanos}});
  if (!accepted) return vexa::unexpected(std::move(job));
  return {};
}

Stage2JobReceiver::Stage2JobReceiver(std::shared_ptr<detail::JobQueue> q) : queue_(std::move(q)) {
  std::lock_guard lock(queue_->mu);
  ++queue_->receivers;
}

Stage2JobReceiver::Stage2JobReceiver(const Stage2JobReceiver& o) : Stage2JobReceiver(o.queue_) {}

Stage2JobReceiver::~Stage2JobReceiver() {
  std::lock_guard lock(queue_->mu);
  if (--queue_->receivers == 0) queue_->not_full.notify_all();  // parked senders give up
}

std::optional<Stage2Job> Stage2JobReceiver::recv() const {
  detail::JobQueue& q = *queue_;
  std::unique_lock lock(q.mu);
  q.not_empty.wait(lock,
                   [&] { return !q.jobs.empty() || q.closed.load(std::memory_order_relaxed); });
  if (q.jobs.empty()) return std::nullopt;
  Stage2Job job = std::move(q.jobs.front());
  q.jobs.pop_front();
  q.not_full.notify_one();
  return job;
}

bool Stage2JobReceiver::is_poisoned() const noexcept {
  return queue_->poisoned.load(std::memory_order_acquire);
}

void Stage2JobReceiver::poison() const noexcept {
  queue_->poisoned.store(true, std::memory_order_release);
}

void Stage2JobReceiver::give_back_buffer(std::vector<std::uint8_t>&& buffer) const noexcept {
  const std::size_t room = buffer.capacity();
  if (room < detail::kSpareFrom || room > detail::kSpareUpTo) return;
  std::vector<std::uint8_t> kept = std::move(buffer);
  kept.clear();
  detail::JobQueue& q = *queue_;
  std::lock_guard lock(q.spare_mu);
  if (q.spare.size() < detail::kSpareBuffers) q.spare.push_back(std::move(kept));
}

// ---- workers ----

void run_stage2_worker(const Stage2JobReceiver& rx) {
  while (auto job = rx.recv()) {
    if (job->reply.is_closed()) continue;  // the submitter stopped waiting: no work
    if (rx.is_poisoned()) {
      reply_poisoned(job->reply);
      continue;
    }
    std::optional<DecodeReply> result;
    const std::size_t job_bytes = job->payload.size();
    std::vector<std::uint8_t> payload = std::move(job->payload);
    try {
      if (payload.size() > job->size_cap) {
        result.emplace(
            vexa::unexpected(Error::decompress_message_too_large(payload.size(), job->size_cap)));
      } else {
        if (auto hook = g_stage2_hook.load()) hook(payload);
        result.emplace(hadrim::decode::transport::decode_payload(payload, job->converter.get()));
      }
    } catch (const std::bad_alloc&) {
      // Not a fault of the pool: this chunk's caller hears that memory ran out.
      result.emplace(vexa::unexpected(Error::out_of_memory()));
    } catch (...) {
      rx.poison();
      log::error(kTarget, "hadrim stage-2 worker panicked; pool poisoned",
                 {{"channel_id", job->channel_id}, {"request_id", job->request_id}});
      reply_poisoned(job->reply);
      continue;
    }
    // The payload is released before the reply goes (a table holds no view into it).
    rx.give_back_buffer(std::move(payload));
    (void)job->reply.send(std::move(*result));  // a receiver gone by now discards it
    job->converter.reset();
    give_back_free_memory(job_bytes);
  }
}

vexa::Expected<Stage2Pool, ThreadSpawnError> Stage2Pool::create(std::size_t threads,
                                                                std::size_t depth) {
  const std::size_t n = std::max<std::size_t>(1, threads);
  auto queue = std::make_shared<detail::JobQueue>(std::max<std::size_t>(1, depth));
  Stage2Pool pool;
  pool.sender_.emplace(Stage2PoolSender(queue));
  {
    const Stage2JobReceiver rx(queue);  // released once the workers hold their own
    auto failed = NamedThread::spawn_all(
        n, [](std::size_t i) { return "hadrim-decode-stage2-" + std::to_string(i); },
        [&](std::size_t) -> std::function<void()> {
          return [worker_rx = Stage2JobReceiver(rx)] { run_stage2_worker(worker_rx); };
        },
        pool.workers_);
    if (failed) return vexa::unexpected(std::move(*failed));  // ~Stage2Pool stops the others
  }
  return pool;
}

Stage2Pool::~Stage2Pool() {
  if (sender_ && sender_->queue_) {  // not a moved-from pool
    // Closed under the lock, so that no worker misses it between its check and its wait, and
    // a sender parked on a full queue gives up.
    detail::JobQueue& q = *sender_->queue_;
    std::lock_guard lock(q.mu);
    q.closed.store(true, std::memory_order_release);
    q.not_empty.notify_all();
    q.not_full.notify_all();
  }
  sender_.reset();
  for (std::size_t i = 0; i < workers_.size(); ++i) {
    if (auto escaped = workers_[i].join()) {
      const error::Message message{
          "joining stage-2 worker thread failed: a panic escaped the worker's guard: ", *escaped};
      log::error(kTarget, message, {{"worker", i}});
    }
  }
}

namespace testing {

void set_stage2_hook(PayloadHook hook) noexcept {
  g_stage2_hook.store(hook);
}
PayloadHook stage2_hook() noexcept {
  return g_stage2_hook.load();
}
void fail_thread_spawn_after(int n) noexcept {
  g_spawn_fault.store(n);
}

}  // namespace testing

}  // namespace quotarch::grpc::stage_pipeline
