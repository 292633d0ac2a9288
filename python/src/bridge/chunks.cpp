#include "bridge/chunks.h"

#include <cxxabi.h>

#include <atomic>
#include <exception>
#include <stdexcept>
#include <string>

#include "binder/pycompat.h"
#include "errors/exceptions.h"

namespace nb = nanobind;

namespace quotarch::python::bridge {
namespace {

class WaitingThreadDelivery final : public ChunkDelivery {
 public:
  explicit WaitingThreadDelivery(Rendezvous r) : rendezvous_(std::move(r)) {}
  asio::awaitable<void> run(std::function<void()> job) override {
    return rendezvous_.deliver(std::move(job));
  }
  bool on_calling_thread() const noexcept override { return true; }

 private:
  Rendezvous rendezvous_;
};

class PoolDelivery final : public ChunkDelivery {
 public:
  explicit PoolDelivery(std::shared_ptr<TaskLocals> locals) : locals_(std::move(locals)) {}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
  asio::awaitable<void> run(std::function<void()> job) override {
    // The job owns its copy of the chunk: an abort while it runs leaves it to finish alone.
    auto ran = std::make_shared<std::atomic<bool>>(false);
    auto attached = [job = std::move(job), locals = locals_, ran] {
      run_attached([&] {
        {
          TaskLocalsScope scope(locals.get());
          job();
        }
        ran->store(true);
      });
    };
    // Named first: GCC 12 destroys a temporary inside a co_await expression twice.
    auto op = runtime::run_blocking(std::move(attached));
    (void)co_await std::move(op);
    // A chunk that could not be delivered is never passed over in silence.
    if (!ran->load()) throw std::runtime_error(kFinalizingText);
  }
#pragma GCC diagnostic pop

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
  std::string what = "unknown C++ exception";
  try {
    std::rethrow_exception(std::move(e));
  } catch (const std::exception& x) {
    what = x.what();
  } catch (...) {
  }
  return PyFailure::runtime_error("chunk delivery failed: " + what);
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

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
asio::awaitable<Result<std::monostate>> with_unit(asio::awaitable<Result<void>> request) {
  auto r = co_await std::move(request);
  if (!r) co_return vexa::unexpected(std::move(r.error()));
  co_return std::monostate{};
}
#pragma GCC diagnostic pop

}  // namespace quotarch::python::bridge
