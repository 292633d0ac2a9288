#pragma once

// The second stage of the decode pipeline: a fixed set of worker threads that take decompressed
// chunks from one bounded queue, decode each into a DataTable (or hand it to the request's own
// converter) and answer the request's one-shot reply. The stage-1 threads are its only producers. A full queue parks the producer
// (back-pressure); no chunk is ever dropped while the pool is healthy.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "error/error.h"
#include "hadrim/decode/transport.h"
#include "proto/response.h"
#include "runtime/oneshot.h"
#include "vexa/error/expected.h"

namespace quotarch::grpc::stage_pipeline {

using DecodeReply = Result<proto::DataTable>;
using ReplySender = runtime::oneshot::Sender<DecodeReply>;
using ReplyReceiver = runtime::oneshot::Receiver<DecodeReply>;

inline constexpr std::string_view kPoisonedText = "decoder pool poisoned by worker panic";

// Answers with Transport/DecoderPoisoned and kPoisonedText: the reply of every request that a
// poisoned pool sees.
void reply_poisoned(ReplySender& reply);

// One decompressed chunk on its way to a worker.
struct Stage2Job {
  std::vector<std::uint8_t> payload;  // moved along from stage 1, never copied
  std::size_t channel_id = 0;         // for logs
  std::uint64_t request_id = 0;       // for logs
  ReplySender reply;
  std::size_t size_cap = 0;  // the largest payload accepted
  // The request's own reading of the payload, tried before the table decode; none: the table.
  std::shared_ptr<hadrim::decode::transport::PayloadConverter> converter = nullptr;
};

// A decode thread that could not be started; `what` names the thread.
struct ThreadSpawnError {
  error::Message what;
  std::error_code code;
  // "{what}: {the system's text of code}".
  error::Message to_string() const;
};

// Starts a thread named `name` (Linux shows at most 15 characters, so the name is cut there)
// that runs `body` as a runtime-owned thread. An exception escaping `body` is kept and returned
// by join() instead of ending the process.
class NamedThread {
 public:
  static vexa::Expected<NamedThread, ThreadSpawnError> spawn(std::string name,
                                                             std::function<void()> body);
  // Starts `n` such threads together (one wait for them all), thread i named `name(i)` and
  // running `body(i)`, appending each started one to `out` in order. The error of the first that
  // could not be started; those after it are not. The names, and whatever else the start needs,
  // are had before any thread runs: std::bad_alloc, if memory runs out there, leaves no thread;
  // once one runs, nothing throws.
  static std::optional<ThreadSpawnError> spawn_all(
      std::size_t n, const std::function<std::string(std::size_t)>& name,
      const std::function<std::function<void()>(std::size_t)>& body, std::vector<NamedThread>& out);
  NamedThread(NamedThread&&) noexcept = default;
  NamedThread& operator=(NamedThread&&) noexcept = default;
  ~NamedThread();

  // Waits for the thread; the text of an exception that escaped its body, if any.
  std::optional<error::ServerText> join();
  bool joinable() const noexcept { return thread_.joinable(); }

 private:
  NamedThread() = default;
  std::thread thread_;
  std::shared_ptr<std::optional<error::ServerText>> escaped_;
};

namespace detail {
struct JobQueue;
}

// The producing side of the job queue plus the pool's poison flag. Copies share both; the
// queue closes when the pool is dropped, whatever copies remain (they are refused from then on).
class Stage2PoolSender {
 public:
  // Queues the job, parking the calling thread in 50 ms slices while the queue is full. Refused
  // (the job comes back) once the pool is poisoned or closed, or every worker is gone. A job that
  // cannot be queued for want of memory is answered with OutOfMemory. Plain threads only.
  vexa::Expected<void, Stage2Job> send(Stage2Job job) const;
  bool is_poisoned() const noexcept;
  // The pool has been dropped.
  bool is_closed() const noexcept;
  // A payload buffer that a worker is done with, to decompress the next chunk into (empty when
  // none is spare): fresh pages for every chunk cost a fault per 4 KiB.
  std::vector<std::uint8_t> spare_buffer() const;

 private:
  friend class Stage2Pool;
  explicit Stage2PoolSender(std::shared_ptr<detail::JobQueue> q);
  std::shared_ptr<detail::JobQueue> queue_;
};

// The consuming side held by one worker.
class Stage2JobReceiver {
 public:
  Stage2JobReceiver(const Stage2JobReceiver& o);
  Stage2JobReceiver& operator=(const Stage2JobReceiver&) = delete;
  ~Stage2JobReceiver();

  // The next job; nothing once the queue is closed and empty.
  std::optional<Stage2Job> recv() const;
  bool is_poisoned() const noexcept;
  void poison() const noexcept;
  // Keeps a decoded job's payload buffer for stage 1 to reuse, or frees it when enough are kept.
  void give_back_buffer(std::vector<std::uint8_t>&& buffer) const noexcept;

 private:
  friend class Stage2Pool;
  explicit Stage2JobReceiver(std::shared_ptr<detail::JobQueue> q);
  std::shared_ptr<detail::JobQueue> queue_;
};

// The body of one worker thread; returns when the queue is closed and empty.
void run_stage2_worker(const Stage2JobReceiver& rx);

class Stage2Pool {
 public:
  // Starts max(1, threads) workers "hadrim-decode-stage2-{i}" behind a queue of max(1, depth)
  // jobs. If a thread cannot be started, those already running are stopped and joined.
  static vexa::Expected<Stage2Pool, ThreadSpawnError> create(std::size_t threads,
                                                             std::size_t depth);

  Stage2Pool(Stage2Pool&&) noexcept = default;
  Stage2Pool& operator=(Stage2Pool&&) = delete;
  // Closes the queue and joins the workers in start order. Returns once every queued job has
  // been answered; sender copies still held elsewhere are not waited for.
  ~Stage2Pool();

  // A copy of the pool's sender; not called once the drop has begun.
  Stage2PoolSender sender() const { return *sender_; }
  std::size_t thread_count() const noexcept { return workers_.size(); }

 private:
  Stage2Pool() = default;
  std::optional<Stage2PoolSender> sender_;
  std::vector<NamedThread> workers_;
};

// Test seams: worker failures cannot be reached by any input, so tests install a hook that
// runs where the decode runs and throws (or blocks) to stand in for one.
namespace testing {

using PayloadHook = void (*)(std::span<const std::uint8_t> payload);

// Runs inside the stage-2 worker's guard, before the table decode; nullptr removes it.
void set_stage2_hook(PayloadHook hook) noexcept;
PayloadHook stage2_hook() noexcept;

// The next `n` thread starts succeed and the one after fails with EAGAIN (once); a negative
// count turns the fault off.
void fail_thread_spawn_after(int n) noexcept;

}  // namespace testing

}  // namespace quotarch::grpc::stage_pipeline
