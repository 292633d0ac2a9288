#pragma once

// Chunks of a streaming request handed to a Python handler. The request calls its chunk handler
// once per decoded chunk and reads on when the call is done. The Python form converts the chunk
// to a list and calls the handler with it, attached: for stream() on the thread waiting in
// run_blocking, for stream_async on a blocking-pool thread (never a runtime worker). The first
// failure is kept; later chunks are still read but not delivered; it is raised at the end
// unless the request itself failed.

#include <Python.h>
#include <nanobind/nanobind.h>

#include <asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <utility>
#include <variant>
#include <vector>

#include "bridge/async.h"
#include "bridge/blocking.h"
#include "bridge/failure.h"
#include "bridge/pyref.h"

namespace quotarch::python::bridge {

// The chunk handler a streaming request is given: called with a slice of the chunk's records,
// which it must not keep; the request reads the next chunk once the returned awaitable is done.
template <class Rec>
using ChunkHandler = std::function<asio::awaitable<void>(std::span<const Rec>)>;

// The first exception of one stream's handler.
class HandlerErrorSlot {
 public:
  bool filled() const {
    std::lock_guard lock(mu_);
    return static_cast<bool>(exc_);
  }
  // Keeps `exc` unless an exception is kept already.
  void store(PyRef exc) {
    std::lock_guard lock(mu_);
    if (!exc_) exc_ = std::move(exc);
  }
  PyRef take() {
    std::lock_guard lock(mu_);
    return std::move(exc_);
  }

 private:
  mutable std::mutex mu_;
  PyRef exc_;
};

// Where a chunk's attached job runs.
class ChunkDelivery {
 public:
  virtual ~ChunkDelivery() = default;
  // Runs `job` attached and completes when it has run (or was dropped because the call is
  // over); a job that has started always completes.
  virtual asio::awaitable<void> run(std::function<void()> job) = 0;
};

// stream(): on the thread waiting in run_blocking(request, &rendezvous).
std::shared_ptr<ChunkDelivery> deliver_on_waiting_thread(Rendezvous rendezvous);
// stream_async: on a blocking-pool thread, inside the awaitable's loop and context.
std::shared_ptr<ChunkDelivery> deliver_on_pool(std::shared_ptr<TaskLocals> locals);

namespace detail {
// One delivery, attached: the list made by `make_list` (a new reference, or nullptr with the
// error set) goes to `handler`; the first failure is kept in `slot`.
void call_handler(PyObject* handler, HandlerErrorSlot& slot,
                  const std::function<PyObject*()>& make_list);
}  // namespace detail

// The chunk handler of the Python streams over records of type Rec.
template <class Rec>
class PyChunkHandler {
 public:
  // Makes the Python list of a chunk; attached; a new reference, or nullptr with the error set.
  using ToList = PyObject* (*)(std::vector<Rec>&& records);

  PyChunkHandler(std::shared_ptr<PyRef> handler, std::shared_ptr<HandlerErrorSlot> slot,
                 ToList to_list, std::shared_ptr<ChunkDelivery> delivery)
      : handler_(std::move(handler)),
        slot_(std::move(slot)),
        to_list_(to_list),
        delivery_(std::move(delivery)) {}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
  asio::awaitable<void> operator()(std::span<const Rec> chunk) const {
    if (slot_->filled()) co_return;  // dropped without attaching
    auto job = [records = std::vector<Rec>(chunk.begin(), chunk.end()), handler = handler_,
                slot = slot_, to_list = to_list_]() mutable {
      detail::call_handler(handler->get(), *slot, [&] { return to_list(std::move(records)); });
    };
    std::function<void()> erased(std::move(job));
    auto op = delivery_->run(std::move(erased));  // named: see PoolDelivery::run
    co_await std::move(op);
  }
#pragma GCC diagnostic pop

  // As the type-erased handler a streaming request takes.
  ChunkHandler<Rec> erase() const {
    return [self = *this](std::span<const Rec> chunk) { return self(chunk); };
  }

 private:
  std::shared_ptr<PyRef> handler_;
  std::shared_ptr<HandlerErrorSlot> slot_;
  ToList to_list_;
  std::shared_ptr<ChunkDelivery> delivery_;
};

// The end of stream(): the request's exception wins, else the handler's kept exception is
// raised, else None. Attached; raises nanobind::python_error.
nanobind::object finish_stream(Bridged<std::monostate> request, HandlerErrorSlot& slot);
// The final step of stream_async, as its conversion: None, or nullptr with the kept exception
// set. Attached.
PyObject* stream_result(HandlerErrorSlot& slot) noexcept;

// A request without a value, as the bridges take it.
asio::awaitable<Result<std::monostate>> with_unit(asio::awaitable<Result<void>> request);

}  // namespace quotarch::python::bridge
