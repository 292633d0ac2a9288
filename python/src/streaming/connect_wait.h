#pragma once

// The waits of a streaming start and stop from Python. A start waits as every blocking call
// does: the connect and its login run on a thread of their own (left unnamed: the consumer
// thread it starts takes its name) while the calling thread, detached, checks the signals every
// 20 ms. A signal handler that raises (Ctrl-C), or the interpreter going away, runs `abort`,
// which ends the connect where it is (a stop, or a cut of the connect's sockets); the caller
// waits until the connect has returned, drops what it returned (still detached: a connected
// client joins its threads) and raises. Nothing here attaches on the connect thread. A stop's
// wait for the old socket and a drain wait check the signals the same way.

#include <Python.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "bridge/blocking.h"
#include "bridge/pyref.h"
#include "client/quotarch_client.h"
#include "client/retired.h"
#include "common/deadline.h"
#include "observability/log.h"
#include "streaming/detach.h"
#include "strevo/client/client.h"
#include "strevo/io_loop/shared.h"

namespace quotarch::python::streaming {

// `connect()`'s result, or nothing with the Python exception set. Call attached; returns
// attached. `abort` runs detached and must not touch Python.
template <class F>
auto connect_waiting(F&& connect, const std::function<void()>& abort) -> std::optional<decltype(connect())> {
  using R = decltype(connect());
  auto core = std::make_shared<bridge::detail::WaitCore>();
  std::optional<R> result;
  std::string panic;
  std::optional<bridge::PyFailure> failure;
  {
    bridge::detail::Released released;
    auto run = [&] {
      try {
        result.emplace(connect());
      } catch (const std::exception& e) {
        panic = e.what();
      } catch (...) {
        panic = "unknown exception";
      }
    };
    std::thread worker;
    try {
      worker = std::thread([&] {
        run();
        core->finish();
      });
    } catch (const std::system_error&) {
      run();  // no thread to be had: connect here, without the signal checks
    }
    if (worker.joinable()) {
      failure = bridge::detail::wait_with_signal_checks(*core, released, abort);
      worker.join();
    }
    if (!failure && !result) failure = bridge::PyFailure::fault("streaming connect failed: " + panic);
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
    released.step_done();
    if (failure) {
      cut();
      break;
    }
  }
  return failure;
}

// The Python stop's wait for the socket of `old` (taken out of its slot, retired and shut
// down): the close (`close_socket`: STOP within the stop grace, then the cut) runs on a thread
// of its own, which then lets go of the client there (its last release joins the threads after
// the consumer's backlog; the delivery owns its callable). The calling thread waits as a
// blocking call does; a Ctrl-C during the wait shuts the sockets down at once and is returned
// without waiting for the close: the I/O thread was told to stop and nothing holds it any more.
// Call attached.
inline std::optional<bridge::PyFailure> close_waiting(std::shared_ptr<strevo::StrevoClient> old) {
  if (!old) return std::nullopt;
  auto closed = std::make_shared<strevo::io_loop::ShutdownSignal>();
  try {
    std::thread([old, closed]() mutable {
      if (!old->close_socket()) {
        observability::log::warn("quotarch::client", "stopped streaming connection still has its socket open",
                                 {{"server", old->server_addr()}});
      }
      closed->raise();
      old.reset();
    }).detach();
  } catch (const std::system_error&) {
    // No thread to be had: the close here, without the signal checks.
    bridge::detail::Released released;
    (void)old->close_socket();
    closed->raise();
  }
  auto failure = wait_checking_signals([&](std::chrono::nanoseconds slice) { return closed->pause(slice); },
                                       [&] { old->cut_socket(); });
  // Never the last release on this thread: that one joins the threads.
  quotarch::client::release_detached(std::move(old));
  return failure;
}

// The stop of `QuotarchClient` from Python: the core stop's first steps (detached: they take
// core locks), then the wait for the old socket as above. Call attached.
inline std::optional<bridge::PyFailure> stop_waiting(quotarch::client::QuotarchClient& client) {
  return close_waiting(detached([&] { return client.stop_streaming_taking(); }));
}

// The stop a Ctrl-C during a start makes: it ends the connect or the wait for an old socket
// where it is, and shuts a client that got installed meanwhile down without waiting for it.
// Runs detached.
inline void stop_without_waiting(quotarch::client::QuotarchClient& client) {
  if (auto old = client.stop_streaming_taking()) {
    old->cut_socket();
    quotarch::client::release_detached(std::move(old));
  }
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
