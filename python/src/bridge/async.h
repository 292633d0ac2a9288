#pragma once

// The async bridge: an asyncio future of the caller's loop whose request runs on the shared
// runtime. A core error is mapped on the worker; a value is converted on a blocking-pool thread
// attached to the interpreter; the outcome is posted to the loop with `call_soon_threadsafe` in
// the caller's context, and skipped once the future is done. Outcomes that need no conversion
// (failures, the end of a stream) are posted from the settle lane, never queued behind the
// blocking pool. Cancelling the future cancels the request at its next wait; a conversion
// already running completes and its result is discarded.

#include <new>
#include <Python.h>
#include <nanobind/nanobind.h>

#include <cxxabi.h>

#include <asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "bridge/failure.h"
#include "bridge/pyref.h"
#include "bridge/settle.h"
#include "error/error.h"
#include "runtime/task.h"

namespace quotarch::python::bridge {

// Makes the awaitable's result from the request's value: runs attached on a blocking-pool
// thread and returns a new reference, or nullptr with the Python error set.
template <class T>
using Convert = std::function<PyObject*(T&&)>;

// The loop and context a bridge task posts to; a stream_async handler runs inside them, so an
// awaitable started by the handler belongs to the same loop.
struct TaskLocals {
  PyRef loop;
  PyRef context;
};

// Makes the loop and context current for awaitables started on this thread (a pool thread
// running a handler); nests. A scope left in a child forked inside it leaves none current.
class TaskLocalsScope {
 public:
  explicit TaskLocalsScope(const TaskLocals* locals) noexcept;
  ~TaskLocalsScope();
  TaskLocalsScope(const TaskLocalsScope&) = delete;
  TaskLocalsScope& operator=(const TaskLocalsScope&) = delete;

 private:
  const TaskLocals* previous_;
  int process_;
};

namespace detail {

struct AsyncTarget {
  PyRef loop;
  PyRef context;
  PyRef future;
  // The future's cancel waits for the request's end (a stream_async with its handler): it is
  // told of every end, the cancelled one included.
  bool settles_at_end = false;
};

// Set from the future's done-callback when it ends cancelled; aborts the request.
class CancelCell {
 public:
  void cancel();
  void set_abort(std::function<void()> abort);
  bool cancelled();

 private:
  std::mutex mu_;
  std::function<void()> abort_;
  bool cancelled_ = false;
};

// The future on the running loop (or the task's), with its cancel callback; fills `locals`
// when given. With `settles_at_end`, cancelling the future asks the request to stop and the
// future ends cancelled only once the request is over (as a task does), so that nothing the
// request runs (a handler call) outlives the await. Attached; throws nanobind::python_error (no
// running loop, nothing started).
std::shared_ptr<AsyncTarget> make_target(const std::shared_ptr<CancelCell>& cell,
                                         TaskLocals* locals, bool settles_at_end = false);
// Posts the new reference `value` (stolen) or the failure to the future. Attached; not noexcept:
// the call into the loop may let the interpreter go, and a thread ended while it takes it back
// must unwind.
void post(AsyncTarget& target, PyObject* value, const PyFailure* failure);
// Posts a failure from the settle lane.
void post_failure(std::shared_ptr<AsyncTarget> target, PyFailure failure);
// Runs the conversion attached and posts its outcome; on a pool thread or the settle lane.
void convert_and_post(const std::shared_ptr<AsyncTarget>& target, CancelCell& cell,
                      const std::function<PyObject*()>& convert);

template <class T>
asio::awaitable<void> async_body(asio::awaitable<Result<T>> request, Convert<T> convert,
                                 std::shared_ptr<AsyncTarget> target,
                                 std::shared_ptr<CancelCell> cell) {
  std::optional<Result<T>> r;
  std::optional<error::ServerText> panic;
  try {
    auto req = std::move(request);
    r.emplace(co_await std::move(req));
  } catch (const std::bad_alloc&) {
    r.emplace(vexa::unexpected(Error::out_of_memory()));  // MemoryError, not a fault
  } catch (...) {
    if (!runtime::is_cancellation(std::current_exception())) {
      panic = runtime::current_exception_text();
    } else if (!target->settles_at_end) {
      co_return;  // nothing to post: the future is cancelled already
    }
  }
  if (!panic && !r) {
    // Cancelled: a future that waits for the end ends cancelled now.
    post_failure(std::move(target), PyFailure::system_error("request cancelled"));
    co_return;
  }
  if (panic) {
    post_failure(std::move(target), PyFailure::fault(*panic));
    co_return;
  }
  if (!*r) {
    post_failure(std::move(target), PyFailure::mapped(std::move(r->error())));
    co_return;
  }
  auto finish = [value = std::make_shared<T>(std::move(**r)), convert = std::move(convert),
                 target, cell]() {
    convert_and_post(target, *cell, [&] { return convert(std::move(*value)); });
  };
  if (target->settles_at_end) {
    // The end of a stream: its conversion only hands over what the handlers left.
    settle_soon(std::move(finish));
    co_return;
  }
  // The pool thread settles the future itself: the request does not wait for it, so its
  // thread is not woken once more for a join.
  (void)runtime::spawn_blocking([finish = std::move(finish), target = std::move(target)] {
    try {
      finish();
    } catch (abi::__forced_unwind&) {
      throw;  // the thread is being ended: let it go
    } catch (...) {
      const auto failed =
          runtime::detail::classify_task_exception(std::current_exception(), "blocking task");
      post_failure(target, PyFailure::runtime_error({"convert task join failed: ", failed.message}));
    }
  });
}

}  // namespace detail

// Starts `request` (not yet started; it owns what it needs) on `home`, else the shared
// runtime, and returns the asyncio future that receives its converted value or its exception.
// Attached. Without a running loop, asyncio's RuntimeError propagates and nothing starts.
// `settles_at_end`: see make_target.
template <class T>
nanobind::object spawn_awaitable(asio::awaitable<Result<T>> request, Convert<T> convert,
                                 TaskLocals* locals = nullptr, bool settles_at_end = false,
                                 const Home& home = {}) {
  auto cell = std::make_shared<detail::CancelCell>();
  auto target = detail::make_target(cell, locals, settles_at_end);
  auto future = nanobind::borrow<nanobind::object>(target->future.get());
  auto body = detail::async_body<T>(std::move(request), std::move(convert), std::move(target), cell);
  auto handle = std::make_shared<runtime::JoinHandle<void>>(
      home ? runtime::spawn_on(*home, std::move(body)) : runtime::spawn(std::move(body)));
  cell->set_abort([handle] { handle->abort(); });
  return future;
}

// Registers the bridges' exit hook; once per process.
void install_async_bridge();

}  // namespace quotarch::python::bridge
