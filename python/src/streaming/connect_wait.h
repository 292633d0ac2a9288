#pragma once

// The waits of a streaming start and stop from Python. A start waits as every blocking call
// does: the connect and its login run on a thread of their own (left unnamed: the consumer
// thread it starts takes its name) while the calling thread, detached, checks the signals every
// 20 ms. A signal handler that raises (Ctrl-C), or the interpreter going away, runs `abort`,
// which ends the connect where it is (a stop, or a cut of the connect's sockets); the caller
// waits until the connect has returned, drops what it returned (still detached: a connected
// client joins its threads) and raises. When no thread can be had for the connect, `abort` runs
// and the start fails at once, naming the thread. Nothing here attaches on the connect thread.
// A stop's wait for the old socket and a drain wait check the signals the same way.

#include <Python.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <functional>
#include <new>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "bridge/blocking.h"
#include "bridge/pyref.h"
#include "common/deadline.h"
#include "common/fork_gate.h"
#include "observability/log.h"
#include "streaming/detach.h"
#include "strevo/client/client.h"
#include "strevo/io_loop/shared.h"
#include "strevo/thread_start.h"
#include "runtime/runtime.h"

namespace quotarch::python::streaming {

// `connect()`'s result, or nothing with the Python exception set. Call attached; returns
// attached. `abort` runs detached and must not touch Python.
template <class F>
auto connect_waiting(F&& connect, const std::function<void()>& abort) -> std::optional<decltype(connect())> {
  using R = decltype(connect());
  auto core = std::make_shared<bridge::detail::WaitCore>();
  std::optional<R> result;
  std::optional<error::ServerText> panic;
  bool out_of_memory = false;
  std::optional<bridge::PyFailure> failure;
  {
    bridge::detail::Released released;
    auto run = [&] {
      try {
        result.emplace(connect());
      } catch (const std::bad_alloc&) {
        out_of_memory = true;  // MemoryError, not a fault
      } catch (...) {
        panic = runtime::current_exception_text();
      }
    };
    std::thread worker;
    try {
      worker = common::start_thread([&] {
        run();
        core->finish();
      });
    } catch (const std::system_error& e) {
      // No thread to be had: the start fails at once (a connect here could not be cut), and
      // `abort` settles what it began.
      abort();
      failure = bridge::PyFailure::mapped(
          strevo::thread_start_error(e, "failed to spawn streaming connect thread: "));
    }
    if (worker.joinable()) {
      failure = bridge::detail::wait_with_signal_checks(*core, released, abort);
      worker.join();
    }
    if (!failure && !result) {
      failure = out_of_memory ? bridge::PyFailure::mapped(Error::out_of_memory())
                              : bridge::PyFailure::fault({"streaming connect failed: ",
                                                          panic ? *panic : error::ServerText()});
    }
    if (failure) result.reset();
  }
  if (failure) {
    failure->raise();
    return std::nullopt;
  }
  return result;
}

// A wait of ours as a blocking call waits: `over(slice)` waits at most `slice` and says whether
// what it waits for is over, with the calling thread detached; between slices the signals are
// checked. A signal handler that raises ends the wait at once, after `cut` (run detached; it
// must not wait): its exception is returned, not set. Once the interpreter is exiting it only
// waits. Call attached; returns attached.
template <class Over, class Cut>
std::optional<bridge::PyFailure> wait_checking_signals(Over&& over, Cut&& cut) {
  std::optional<bridge::PyFailure> failure;
  bridge::detail::Released released;
  while (!over(bridge::kSignalSlice)) {
    bridge::Admission pass;
    if (!pass) continue;
    released.step();
    if (bridge::check_signals()) failure = bridge::PyFailure::take_pending();
    bridge::flush_deferred_releases();  // after the signals: see wait_with_signal_checks
    released.step_done();
    if (failure) {
      cut();
      break;
    }
  }
  return failure;
}

// The Python stop's wait for the socket of `old` (taken out of its owner, retired and shut
// down), as a blocking call waits: the stop's grace for "strevo-io" to write STOP and close it,
// then the sockets shut down and up to `kAfterCut` more. A Ctrl-C during the wait shuts the
// sockets down at once and is returned without waiting further: the I/O thread was told to stop
// and nothing holds it any more. On one of `old`'s own threads nothing is waited for (its
// release's helper gives the grace). `old` is let go here without waiting for its threads (its
// owner's releases hand the joins off). Call attached.
inline std::optional<bridge::PyFailure> close_waiting(std::shared_ptr<strevo::StrevoClient> old) {
  constexpr std::chrono::seconds kGrace{1};
  constexpr std::chrono::seconds kAfterCut{10};
  if (!old) return std::nullopt;
  std::optional<bridge::PyFailure> failure;
  if (!old->on_own_thread()) {
    auto closed = old->socket_closed();
    auto cut_at = common::deadline_from_now(kGrace);
    bool cut = false;
    failure = wait_checking_signals(
        [&](std::chrono::nanoseconds slice) {
          if (closed->pause(slice)) return true;
          const auto now = std::chrono::steady_clock::now();
          if (!cut && now >= cut_at) {
            old->cut_socket();
            cut = true;
            cut_at = now + kAfterCut;
          } else if (cut && now >= cut_at) {
            observability::log::warn("quotarch::client", "stopped streaming connection still has its socket open",
                                     {{"server", error::ours(old->server_addr())}});
            return true;
          }
          return false;
        },
        [&] { old->cut_socket(); });
  }
  detached([&] { old.reset(); });
  return failure;
}

// An `await_drain(timeout_ms)` of a client from Python: `await_drain(slice)` is the core wait,
// sliced so that the signals are checked between slices. The bool's new reference, or nullptr
// with the exception set.
template <class AwaitDrain>
PyObject* drain_waiting(AwaitDrain&& await_drain, std::chrono::nanoseconds timeout) {
  const auto until = common::deadline_from_now(timeout);
  bool drained = false;
  auto failure = wait_checking_signals(
      [&](std::chrono::nanoseconds slice) {
        const auto now = std::chrono::steady_clock::now();
        const auto left = std::max(std::chrono::steady_clock::duration::zero(), until - now);
        drained = await_drain(std::min<std::chrono::nanoseconds>(slice, left));
        return drained || std::chrono::steady_clock::now() >= until;
      },
      [] {});
  if (failure) {
    failure->raise();
    return nullptr;
  }
  return PyBool_FromLong(drained);
}

}  // namespace quotarch::python::streaming
