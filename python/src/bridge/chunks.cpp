#include "bridge/chunks.h"

#include <cxxabi.h>

#include <atomic>
#include <exception>
#include <new>
#include <stdexcept>
#include <string>

#include <asio/error.hpp>
#include <asio/system_error.hpp>

#include "binder/pycompat.h"
#include "errors/exceptions.h"
#include "runtime/runtime.h"

namespace nb = nanobind;

namespace quotarch::python::bridge {
namespace {

// The request was dropped before the job could start: it ends as cancelled, like any wait.
[[noreturn]] void dropped() { throw asio::system_error(asio::error::operation_aborted); }

// True for a loop whose is_closed() says so. Attached.
bool loop_closed(PyObject* loop) {
  PyObject* r = PyObject_CallMethod(loop, "is_closed", nullptr);
  const int closed = r ? PyObject_IsTrue(r) : -1;
  Py_XDECREF(r);
  if (closed < 0) PyErr_Clear();
  return closed == 1;
}

// One handler call inside the request's gate. The wrapped job runs only while the request
// stands; the call counts as running from its start on the other thread until the request has
// resumed after it (the end of this object's life, on the request's side), so that a drop held
// meanwhile is passed on only once the request goes on from there.
class GatedCall {
 public:
  explicit GatedCall(std::shared_ptr<runtime::HandlerGate> gate)
      : gate_(std::move(gate)), entered_(std::make_shared<std::atomic<bool>>(false)) {
    if (gate_->dropped()) dropped();
  }
  GatedCall(const GatedCall&) = delete;
  GatedCall& operator=(const GatedCall&) = delete;
  ~GatedCall() {
    if (entered_->load()) gate_->leave();
  }
  std::function<void()> wrap(std::function<void()> job) const {
    return [job = std::move(job), gate = gate_, entered = entered_] {
      if (!gate->enter()) return;
      entered->store(true);
      job();
    };
  }
  bool entered() const { return entered_->load(); }

 private:
  std::shared_ptr<runtime::HandlerGate> gate_;
  std::shared_ptr<std::atomic<bool>> entered_;
};

class WaitingThreadDelivery final : public ChunkDelivery {
 public:
  explicit WaitingThreadDelivery(Rendezvous r) : rendezvous_(std::move(r)) {}
  asio::awaitable<void> run(std::function<void()> job,
                            std::shared_ptr<runtime::HandlerGate> gate) override {
    GatedCall call(std::move(gate));
    auto op = rendezvous_.deliver(call.wrap(std::move(job)));  // named: GCC 12
    co_await std::move(op);
  }
  bool on_calling_thread() const noexcept override { return true; }

 private:
  Rendezvous rendezvous_;
};

class PoolDelivery final : public ChunkDelivery {
 public:
  explicit PoolDelivery(std::shared_ptr<TaskLocals> locals) : locals_(std::move(locals)) {}

  asio::awaitable<void> run(std::function<void()> job,
                            std::shared_ptr<runtime::HandlerGate> gate) override {
    GatedCall call(std::move(gate));
    auto ran = std::make_shared<std::atomic<bool>>(false);
    auto loop_gone = std::make_shared<std::atomic<bool>>(false);
    auto attached = [job = call.wrap(std::move(job)), locals = locals_, ran, loop_gone] {
      run_attached([&] {
        // The awaitable's loop was closed (a future never awaited): the request stops here.
        if (loop_closed(locals->loop.get())) {
          loop_gone->store(true);
          return;
        }
        {
          TaskLocalsScope scope(locals.get());
          job();
        }
        ran->store(true);
      });
    };
    auto handle = runtime::spawn_blocking(std::move(attached));
    try {
      auto joined = handle.join();  // named: GCC 12 destroys a temporary twice
      (void)co_await std::move(joined);
    } catch (...) {
      handle.abort();  // a job still queued never runs
      throw;
    }
    if (loop_gone->load() || (ran->load() && !call.entered())) dropped();
    // A chunk that could not be delivered is never passed over in silence.
    if (!ran->load()) throw std::runtime_error(kFinalizingText);
  }

 private:
  std::shared_ptr<TaskLocals> locals_;
};

}  // namespace

std::shared_ptr<ChunkDelivery> deliver_on_waiting_thread(Rendezvous rendezvous) {
  return std::make_shared<WaitingThreadDelivery>(std::move(rendezvous));
}

std::shared_ptr<ChunkDelivery> deliver_on_pool(std::shared_ptr<TaskLocals> locals) {
  return std::make_shared<PoolDelivery>(std::move(locals));
}

namespace detail {

void call_handler(PyObject* handler, HandlerErrorSlot& slot,
                  const std::function<PyObject*()>& make_list, bool on_calling_thread) {
  PyObject* list = nullptr;
  try {
    list = make_list();
  } catch (nb::python_error& e) {
    e.restore();
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (...) {
    slot.store(delivery_failure(std::current_exception()));
    return;
  }
  if (list) {
    PyObject* r = PyObject_CallOneArg(handler, list);
    Py_DECREF(list);
    if (r) {
      Py_DECREF(r);
      return;
    }
  }
  // Ctrl-C on the calling thread: left set, so that the wait cancels the request and raises it
  // at once instead of reading the stream to its end.
  if (on_calling_thread && PyErr_ExceptionMatches(PyExc_KeyboardInterrupt)) return;
  slot.store(PyFailure::take_pending());
}

PyFailure delivery_failure(std::exception_ptr e) {
  try {
    std::rethrow_exception(std::move(e));
  } catch (const std::bad_alloc&) {
    return PyFailure::mapped(Error::out_of_memory());  // MemoryError, as the request's own
  } catch (const std::exception&) {
    return PyFailure::runtime_error({"chunk delivery failed: ", runtime::current_exception_text()});
  } catch (...) {
    return PyFailure::runtime_error("chunk delivery failed: unknown C++ exception");
  }
}

}  // namespace detail

nb::object finish_stream(Bridged<std::monostate> request, HandlerErrorSlot& slot) {
  std::optional<PyFailure> kept = slot.take();
  if (!request) {
    request.error().raise();
    throw nb::python_error();
  }
  if (kept) {
    kept->raise();
    throw nb::python_error();
  }
  return nb::none();
}

PyObject* stream_result(HandlerErrorSlot& slot) noexcept {
  std::optional<PyFailure> kept = slot.take();
  if (kept) {
    kept->raise();
    return nullptr;
  }
  return Py_NewRef(Py_None);
}

asio::awaitable<Result<std::monostate>> with_unit(asio::awaitable<Result<void>> request) {
  auto r = co_await std::move(request);
  if (!r) co_return vexa::unexpected(std::move(r.error()));
  co_return std::monostate{};
}

}  // namespace quotarch::python::bridge
