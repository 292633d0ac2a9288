#pragma once

// A streaming start waits as every blocking call does: the connect and its login run on a
// thread of their own (left unnamed: the consumer thread it starts takes its name) while the
// calling thread, detached, checks the signals every 20 ms. A signal handler that raises
// (Ctrl-C), or the interpreter going away, runs `abort`, which ends the connect where it is (a
// stop, or a cut of the connect's sockets); the caller waits until the connect has returned,
// drops what it returned (still detached: a connected client joins its threads) and raises.
// Nothing here attaches on the connect thread.

#include <Python.h>

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "bridge/blocking.h"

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

}  // namespace quotarch::python::streaming
