#pragma once

// Chunks of a streaming request handed to a Python handler. The Python handler is a chunk
// handler of the core streaming request (hadrim::macros::ChunkHandler): the request calls it
// once per decoded chunk and reads on when the call is done. It converts the chunk to a list
// and calls the Python handler with it, attached: for stream() on the thread waiting in
// run_blocking, for stream_async on a blocking-pool thread (never a runtime worker). The first
// failure is kept; later chunks are still read but not delivered; it is raised at the end
// unless the request itself failed. A KeyboardInterrupt out of stream()'s handler is the
// caller's Ctrl-C instead: the request is cancelled and it is raised at once.

#include <Python.h>
#include <nanobind/nanobind.h>

#include <asio/awaitable.hpp>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "bridge/async.h"
#include "bridge/blocking.h"
#include "bridge/failure.h"
#include "bridge/pyref.h"
#include "hadrim/endpoints/chunk_handler.h"
#include "runtime/handler_gate.h"
#include "runtime/task.h"

namespace quotarch::python::bridge {

// The first failure of one stream's handler side: an exception the handler or the conversion
// raised (the object itself, with its traceback), or a RuntimeError for a C++ failure. Its lock
// is a leaf: held only to test, store or take, never across a call into Python.
class HandlerErrorSlot {
 public:
  bool filled() const {
    std::lock_guard lock(mu_);
    return kept_.has_value();
  }
  // Keeps `f` unless a failure is kept already (then `f` is dropped outside the lock).
  void store(PyFailure f) {
    std::unique_lock lock(mu_);
    if (kept_) {
      lock.unlock();
      return;
    }
    kept_.emplace(std::move(f));
  }
  std::optional<PyFailure> take() {
    std::lock_guard lock(mu_);
    return std::exchange(kept_, std::nullopt);
  }

 private:
  mutable std::mutex mu_;
  std::optional<PyFailure> kept_;
};

// Where a chunk's attached job runs.
class ChunkDelivery {
 public:
  virtual ~ChunkDelivery() = default;
  // Runs `job` attached and completes when it has run (or was dropped because the call is
  // over). The job runs inside `gate` (enter/leave): a drop of the request while it runs waits
  // for its end; a job that has not started when the request is dropped never runs, and none
  // starts after the drop. Throws std::runtime_error when the job cannot run because the
  // interpreter is going away: the request then ends with that fault.
  virtual asio::awaitable<void> run(std::function<void()> job,
                                    std::shared_ptr<runtime::HandlerGate> gate) = 0;
  // The job runs on the thread that called stream(), the one that sees Ctrl-C.
  virtual bool on_calling_thread() const noexcept { return false; }
};

// stream(): on the thread waiting in run_blocking(request, &rendezvous).
std::shared_ptr<ChunkDelivery> deliver_on_waiting_thread(Rendezvous rendezvous);
// stream_async: on a blocking-pool thread, inside the awaitable's loop and context.
std::shared_ptr<ChunkDelivery> deliver_on_pool(std::shared_ptr<TaskLocals> locals);

namespace detail {
// One delivery, attached: the list made by `make_list` (a new reference, or nullptr with the
// error set) goes to `handler`; the first failure is kept in `slot`, except a KeyboardInterrupt
// on the calling thread, which is left set for the wait (it ends the call at once).
void call_handler(PyObject* handler, HandlerErrorSlot& slot,
                  const std::function<PyObject*()>& make_list, bool on_calling_thread);
// The RuntimeError kept for a C++ failure of the delivery itself (no memory for the copy).
PyFailure delivery_failure(std::exception_ptr e);
}  // namespace detail

// The chunk handler of the Python streams over records of type Tick, converted by ToList (a new
// list reference, or nullptr with the error set; attached). One copy of the chunk is made for
// the attached job, which owns it.
template <class Tick, PyObject* (*ToList)(std::span<const Tick>)>
class PyChunkHandler final : public hadrim::macros::ChunkHandler<Tick> {
 public:
  PyChunkHandler(std::shared_ptr<PyRef> handler, std::shared_ptr<HandlerErrorSlot> slot,
                 std::shared_ptr<ChunkDelivery> delivery)
      : handler_(std::move(handler)), slot_(std::move(slot)), delivery_(std::move(delivery)) {}

  asio::awaitable<void> on_chunk(std::span<const Tick> chunk) override {
    if (slot_->filled()) co_return;  // passed over without attaching
    std::function<void()> job;
    try {
      job = [records = std::vector<Tick>(chunk.begin(), chunk.end()), handler = handler_,
             slot = slot_, caller = delivery_->on_calling_thread()] {
        detail::call_handler(
            handler->get(), *slot,
            [&records] { return ToList(std::span<const Tick>(records.data(), records.size())); },
            caller);
      };
    } catch (...) {
      slot_->store(detail::delivery_failure(std::current_exception()));
      co_return;
    }
    // Named: GCC 12 destroys a temporary inside a co_await expression twice.
    auto op = delivery_->run(std::move(job), this->gate());
    co_await std::move(op);
  }

 private:
  std::shared_ptr<PyRef> handler_;
  std::shared_ptr<HandlerErrorSlot> slot_;
  std::shared_ptr<ChunkDelivery> delivery_;
};

// The end of stream(): the request's exception wins, else the handler side's kept failure is
// raised, else None. Attached; raises nanobind::python_error.
nanobind::object finish_stream(Bridged<std::monostate> request, HandlerErrorSlot& slot);
// The final step of stream_async, as its conversion: None, or nullptr with the kept failure
// set. Attached.
PyObject* stream_result(HandlerErrorSlot& slot) noexcept;

// A request without a value, as the bridges take it.
asio::awaitable<Result<std::monostate>> with_unit(asio::awaitable<Result<void>> request);

// The stream of a Python handler over a core streamed request, in both forms. `start(handler)`
// makes the (not yet started) core request around the chunk handler it is given. Blocking: the
// handler runs on the calling thread between the wait's slices and the outcome is returned or
// raised (nanobind::python_error). Async: an asyncio future of the running loop, the handler on
// a blocking-pool thread. Attached.
template <class Tick, PyObject* (*ToList)(std::span<const Tick>)>
nanobind::object run_stream(
    PyObject* handler, bool async_form,
    const std::function<asio::awaitable<Result<void>>(
        std::shared_ptr<hadrim::macros::ChunkHandler<Tick>>)>& start) {
  auto held = std::make_shared<PyRef>(PyRef::borrow(handler));
  auto slot = std::make_shared<HandlerErrorSlot>();
  if (!async_form) {
    Rendezvous rendezvous;
    auto h = std::make_shared<PyChunkHandler<Tick, ToList>>(held, slot,
                                                            deliver_on_waiting_thread(rendezvous));
    auto r = run_blocking(with_unit(start(std::move(h))), &rendezvous);
    return finish_stream(std::move(r), *slot);
  }
  auto locals = std::make_shared<TaskLocals>();
  auto h = std::make_shared<PyChunkHandler<Tick, ToList>>(held, slot, deliver_on_pool(locals));
  Convert<std::monostate> last = [slot](std::monostate&&) { return stream_result(*slot); };
  return spawn_awaitable<std::monostate>(with_unit(start(std::move(h))), std::move(last),
                                         locals.get(), /*settles_at_end=*/true);
}

}  // namespace quotarch::python::bridge
