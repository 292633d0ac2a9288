#pragma once

// The blocking bridge: a Python call that waits for a core request. The request starts on the
// shared runtime; the calling thread lets go of the interpreter and waits for it in 20 ms
// slices, attaching between slices only to run the signal check (and, for a stream(), the
// handler on the chunk the request has handed over). A signal handler that raises cancels the
// request, waits until it is gone, and its exception is the call's result. The snapshot form
// waits at most 5 s and checks no signals.

#include <new>
#include <Python.h>

#include <asio/awaitable.hpp>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "bridge/failure.h"
#include "bridge/slices.h"
#include "error/error.h"
#include "runtime/runtime.h"
#include "runtime/task.h"

namespace quotarch::python::bridge {

inline constexpr std::chrono::milliseconds kSignalSlice{20};
inline constexpr std::chrono::seconds kSnapshotBound{5};

// The text a nested blocking entry is refused with.
inline constexpr char kNestedRuntimeText[] =
    "Cannot start a runtime from within a runtime. This thread is already driving asynchronous "
    "work (a runtime, pool or decoder thread, or a handler running inside another blocking "
    "call), and blocking it would deadlock.";

namespace detail {

// The interpreter released by the calling thread for the wait and taken back on every way out
// (the deferred releases are applied then); in between, attached for one step at a time. Once
// the bridges are closed (interpreter exit) the thread parks instead of attaching.
class Released {
 public:
  Released() noexcept : state_(PyEval_SaveThread()) {}
  // Not when a step is attached: only the interpreter itself unwinds a thread from there.
  ~Released() noexcept(false) {
    if (!stepping_) retake();
  }
  Released(const Released&) = delete;
  Released& operator=(const Released&) = delete;
  // Attached for a step of the wait, until step_done(); the caller holds an Admission meanwhile.
  // The caller checks the signals, then applies the deferred releases (flush_deferred_releases).
  void step();
  void step_done() noexcept;
  void retake();

 private:
  PyThreadState* state_;
  bool stepping_ = false;
};

// The slices of run_blocking: until the request is over, or a signal handler or a handed-over
// job raised (its exception returned, after `abort` and the end of the request), or the
// interpreter went away.
std::optional<PyFailure> wait_with_signal_checks(WaitCore& core, Released& released,
                                                 const std::function<void()>& abort);

// Waits at most `bound`; false when the request is still running then.
bool wait_bounded(WaitCore& core, std::chrono::steady_clock::duration bound);

template <class T>
struct Outcome {
  std::optional<Result<T>> result;
  std::optional<error::ServerText> panic;  // a C++ exception escaped the request, screened
};

template <class T>
asio::awaitable<void> drive(asio::awaitable<Result<T>> request, std::shared_ptr<Outcome<T>> out,
                            std::shared_ptr<WaitCore> core) {
  // However this ends, the waiter is woken: a frame destroyed unresumed (its executor gone)
  // still finishes, and the wait reads "ended without a result" instead of waiting for ever.
  struct Finish {
    WaitCore& core;
    ~Finish() { core.finish(); }
  } finish{*core};
  try {
    // The request's frame (and all it holds) is destroyed when its co_await ends.
    auto req = std::move(request);
    out->result.emplace(co_await std::move(req));
  } catch (const std::bad_alloc&) {
    out->result.emplace(vexa::unexpected(Error::out_of_memory()));  // MemoryError, not a fault
  } catch (...) {
    if (!runtime::is_cancellation(std::current_exception())) {
      out->panic = runtime::current_exception_text();
    }
  }
}

template <class T>
Bridged<T> take(Outcome<T>& out) {
  if (out.panic) return vexa::unexpected(PyFailure::fault(*out.panic));
  if (!out.result) return vexa::unexpected(PyFailure::fault("request ended without a result"));
  if (!*out.result) return vexa::unexpected(PyFailure::mapped(std::move(out.result->error())));
  return std::move(**out.result);
}

template <class T>
struct Started {
  std::shared_ptr<Outcome<T>> out;
  std::optional<runtime::JoinHandle<void>> handle;
  std::optional<PyFailure> failure;
};

template <class T>
Started<T> start(asio::awaitable<Result<T>> request, std::shared_ptr<WaitCore> core,
                 const Home& home) {
  Started<T> s;
  auto rt = runtime::Runtime::try_shared();
  if (!rt) {
    s.failure = PyFailure::fault({rt.error()});
    return s;
  }
  s.out = std::make_shared<Outcome<T>>();
  s.handle.emplace(runtime::spawn_on(home ? *home : (*rt)->executor(),
                                     drive<T>(std::move(request), s.out, std::move(core))));
  return s;
}

}  // namespace detail

// Where a stream() request hands its chunks to the thread waiting in run_blocking: one at a
// time, the request waiting until the job has run (or was dropped because the wait ended). The
// signals are checked before every job, and one that raises drops the job. A job that leaves a
// Python exception set (a handler's KeyboardInterrupt) ends the wait with it, as a raising
// signal handler does: the request is cancelled.
class Rendezvous {
 public:
  Rendezvous() : core_(std::make_shared<detail::WaitCore>()) {}
  // Runs `job` on the waiting thread, attached to the interpreter; returns once it has run or
  // been dropped. Cancellable: a cancelled hand-over leaves the job to be dropped.
  asio::awaitable<void> deliver(std::function<void()> job) const;
  const std::shared_ptr<detail::WaitCore>& core() const noexcept { return core_; }

 private:
  std::shared_ptr<detail::WaitCore> core_;
};

// Runs `request` (not yet started; it owns what it needs) on `home`, else the shared runtime,
// and waits for it as described above. Call attached; returns attached. A thread that is
// already a runtime thread or inside a bridge wait is refused before anything starts.
template <class T>
Bridged<T> run_blocking(asio::awaitable<Result<T>> request, const Rendezvous* rendezvous = nullptr,
                        const Home& home = {}) {
  if (runtime::in_runtime_thread()) {
    return vexa::unexpected(PyFailure::fault(kNestedRuntimeText));
  }
  auto core = rendezvous ? rendezvous->core() : std::make_shared<detail::WaitCore>();
  std::optional<PyFailure> failure;
  std::shared_ptr<detail::Outcome<T>> out;
  {
    detail::Released released;
    runtime::RuntimeThreadScope flagged;
    auto started = detail::start<T>(std::move(request), core, home);
    out = std::move(started.out);
    if (started.failure) {
      failure = std::move(started.failure);
    } else {
      auto& handle = *started.handle;
      failure = detail::wait_with_signal_checks(*core, released, [&handle] { handle.abort(); });
    }
  }
  if (failure) return vexa::unexpected(std::move(*failure));
  return detail::take<T>(*out);
}

// As run_blocking, bounded to 5 s from the start and without signal checks or slices. A result
// that is there at the bound wins; otherwise the request is cancelled and, once it is gone,
// RuntimeError "snapshot endpoint exceeded 5 s upper bound" is the result.
template <class T>
Bridged<T> run_blocking_snapshot(asio::awaitable<Result<T>> request, const Home& home = {}) {
  if (runtime::in_runtime_thread()) {
    return vexa::unexpected(PyFailure::fault(kNestedRuntimeText));
  }
  auto core = std::make_shared<detail::WaitCore>();
  std::optional<PyFailure> failure;
  std::shared_ptr<detail::Outcome<T>> out;
  {
    detail::Released released;
    runtime::RuntimeThreadScope flagged;
    auto started = detail::start<T>(std::move(request), core, home);
    out = std::move(started.out);
    if (started.failure) {
      failure = std::move(started.failure);
    } else if (!detail::wait_bounded(*core, kSnapshotBound)) {
      started.handle->abort();
      core->abandon_and_wait();
      failure = PyFailure::runtime_error(
          {"snapshot endpoint exceeded ",
           std::chrono::duration_cast<std::chrono::seconds>(kSnapshotBound).count(), " s upper bound"});
    }
  }
  if (failure) return vexa::unexpected(std::move(*failure));
  return detail::take<T>(*out);
}

}  // namespace quotarch::python::bridge
