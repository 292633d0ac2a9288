#pragma once

// Tasks on the shared runtime. spawn() starts a coroutine on its own strand and returns a
// JoinHandle: join() waits for its result, abort() cancels it at its next suspension point
// (through its cancellation slot), dropping the handle detaches it. An exception escaping a
// task never reaches std::terminate: it is reported and the join yields Panicked.

#include <asio/awaitable.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/bind_executor.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <asio/system_error.hpp>
#include <cxxabi.h>

#include <atomic>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "runtime/oneshot.h"
#include "runtime/runtime.h"
#include "vexa/error/expected.h"

namespace quotarch::runtime {

struct JoinError {
  enum class Kind : unsigned char {
    Cancelled,  // aborted, or dropped unrun
    Panicked,   // an exception escaped the task
    Refused,    // a blocking join on a runtime thread
  };
  Kind kind;
  error::Message message;
};

template <class T>
using JoinResult = vexa::Expected<T, JoinError>;

// True for the exception that a cancelled wait throws to unwind its coroutine.
bool is_cancellation(const std::exception_ptr& e) noexcept;

namespace detail {

// What a task's exception becomes in its join result; panics are reported once.
JoinError classify_task_exception(const std::exception_ptr& e, std::string_view where) noexcept;

inline JoinError closed_to_join_error(oneshot::RecvError e) {
  if (e == oneshot::RecvError::Refused) {
    return {JoinError::Kind::Refused, "blocking join on a runtime thread"};
  }
  return {JoinError::Kind::Cancelled, "task was cancelled"};
}

template <class T>
asio::awaitable<void> run_task(asio::awaitable<T> body, oneshot::Sender<JoinResult<T>> tx) {
  std::optional<JoinResult<T>> out;
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(body);
      out.emplace();
    } else {
      out.emplace(co_await std::move(body));
    }
  } catch (...) {
    out.emplace(vexa::unexpected(classify_task_exception(std::current_exception(), "task")));
  }
  (void)tx.send(std::move(*out));
}

}  // namespace detail

namespace detail {

// What asks a task to stop, shared by its handle and whatever runs the task: one allocation that
// holds all the stop needs.
class TaskStop {
 public:
  virtual ~TaskStop() = default;
  virtual void abort() = 0;
};

}  // namespace detail

template <class T>
class JoinHandle {
 public:
  JoinHandle(JoinHandle&&) noexcept = default;
  JoinHandle& operator=(JoinHandle&&) noexcept = default;

  // Waits for the task (once). Cancelling this wait does not cancel the task.
  asio::awaitable<JoinResult<T>> join() {
    auto r = co_await rx_.recv();
    if (!r) co_return vexa::unexpected(detail::closed_to_join_error(r.error()));
    co_return std::move(*r);
  }
  // Blocks the calling thread; refused (Refused) on a runtime thread.
  JoinResult<T> join_blocking() {
    auto r = rx_.blocking_recv();
    if (!r) return vexa::unexpected(detail::closed_to_join_error(r.error()));
    return std::move(*r);
  }
  // Requests cancellation; the task stops at its next suspension point. Thread-safe.
  void abort() {
    if (abort_) abort_->abort();
  }
  bool is_finished() const { return rx_.is_ready(); }

 private:
  template <class U, class Ex>
  friend JoinHandle<U> spawn_on(const Ex& ex, asio::awaitable<U> body);
  template <class F>
  friend auto spawn_blocking(F f) -> JoinHandle<std::invoke_result_t<F&>>;

  JoinHandle(oneshot::Receiver<JoinResult<T>> rx, std::shared_ptr<detail::TaskStop> abort)
      : rx_(std::move(rx)), abort_(std::move(abort)) {}

  oneshot::Receiver<JoinResult<T>> rx_;
  std::shared_ptr<detail::TaskStop> abort_;
};

// The io_context executor `ex` holds, when it holds one (a strand of one, or any other executor,
// is not one).
std::optional<asio::io_context::executor_type> io_context_executor(
    const asio::any_io_executor& ex) noexcept;

// The strand a new task on `ex` runs on: `ex` itself where it is a strand on an io_context's
// executor (a connection's), a new strand on that executor where `ex` is an io_context's
// executor, else a new strand of `ex`. The first two fit in an any_io_executor's small buffer,
// so the copies of a handler's executor asio makes at every step allocate nothing; a strand of
// an any_io_executor does not fit, and each copy asio converts or gives another property is a
// shared allocation.
asio::any_io_executor new_strand(const asio::any_io_executor& ex);

namespace detail {

// The stop of a task on a strand: its cancellation signal, emitted on the strand unless the
// task has finished there.
class StrandStop final : public TaskStop, public std::enable_shared_from_this<StrandStop> {
 public:
  explicit StrandStop(asio::any_io_executor strand) : strand_(std::move(strand)) {}

  void abort() override {
    asio::post(strand_, [self = shared_from_this()] {
      if (!self->done_.load()) self->signal_.emit(asio::cancellation_type::terminal);
    });
  }

  const asio::any_io_executor& strand() const noexcept { return strand_; }
  asio::cancellation_slot slot() noexcept { return signal_.slot(); }
  void finished() noexcept { done_.store(true); }

 private:
  asio::any_io_executor strand_;
  asio::cancellation_signal signal_;
  std::atomic<bool> done_{false};
};

// Starts `task` on new_strand(ex) and returns what asks it to stop at its next
// suspension point (thread-safe; nothing once it has finished). This part depends on the
// executor only, so the runtime's executor has it compiled once (task.cpp), whatever the tasks.
template <class Ex>
std::shared_ptr<TaskStop> start_on_strand(const Ex& ex, asio::awaitable<void> task) {
  auto stop = std::make_shared<StrandStop>(new_strand(asio::any_io_executor(ex)));
  asio::co_spawn(
      stop->strand(), std::move(task),
      asio::bind_cancellation_slot(stop->slot(),
                                   asio::bind_executor(stop->strand(), [stop](std::exception_ptr) {
                                     stop->finished();  // run_task catches everything itself
                                   })));
  return stop;
}

extern template std::shared_ptr<TaskStop> start_on_strand(const asio::any_io_executor&,
                                                          asio::awaitable<void>);

// The stop of a blocking-pool task: it keeps a function that has not started from running.
struct BlockingStop final : TaskStop {
  void abort() override { aborted.store(true); }
  std::atomic<bool> aborted{false};
};

}  // namespace detail

// Starts `body` on new_strand(ex): a strand of its own, or the connection's strand `ex` is.
template <class T, class Ex>
JoinHandle<T> spawn_on(const Ex& ex, asio::awaitable<T> body) {
  auto [tx, rx] = oneshot::channel<JoinResult<T>>();
  auto abort = detail::start_on_strand(ex, detail::run_task<T>(std::move(body), std::move(tx)));
  return JoinHandle<T>(std::move(rx), std::move(abort));
}

// Starts `body` on the shared runtime.
template <class T>
JoinHandle<T> spawn(asio::awaitable<T> body) {
  return spawn_on(Runtime::shared().executor(), std::move(body));
}

// Runs `f` on the blocking pool. abort() before it starts keeps it from running; a running
// function is not interrupted.
template <class F>
auto spawn_blocking(F f) -> JoinHandle<std::invoke_result_t<F&>> {
  using R = std::invoke_result_t<F&>;
  auto stop = std::make_shared<detail::BlockingStop>();
  auto [tx, rx] = oneshot::channel<JoinResult<R>>();
  asio::post(Runtime::shared().blocking_pool(),
             [f = std::move(f), tx = std::move(tx), stop]() mutable {
               RuntimeThreadScope scope;
               if (stop->aborted.load()) return;  // the dropped sender reads as Cancelled
               try {
                 if constexpr (std::is_void_v<R>) {
                   f();
                   (void)tx.send(JoinResult<R>());
                 } else {
                   (void)tx.send(JoinResult<R>(f()));
                 }
               } catch (abi::__forced_unwind&) {
                 throw;  // the thread is being ended: let it go
               } catch (...) {
                 (void)tx.send(vexa::unexpected(
                     detail::classify_task_exception(std::current_exception(), "blocking task")));
               }
             });
  return JoinHandle<R>(std::move(rx), std::move(stop));
}

// Runs `f` on the blocking pool and waits for it without blocking a runtime thread.
template <class F>
asio::awaitable<JoinResult<std::invoke_result_t<F&>>> run_blocking(F f) {
  co_return co_await spawn_blocking(std::move(f)).join();
}

// Runs `body` on the shared runtime and blocks the calling thread for its result; refused on
// runtime threads.
template <class T>
JoinResult<T> block_on(asio::awaitable<T> body) {
  if (in_runtime_thread()) {
    return vexa::unexpected(
        JoinError{JoinError::Kind::Refused, "blocking entry from a runtime thread"});
  }
  return spawn(std::move(body)).join_blocking();
}

}  // namespace quotarch::runtime
