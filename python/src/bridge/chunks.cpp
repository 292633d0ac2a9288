#include "bridge/chunks.h"

#include <cxxabi.h>

#include <exception>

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
    auto attached = [job = std::move(job), locals = locals_] {
      if (!can_attach()) return;
      const PyGILState_STATE state = PyGILState_Ensure();
      flush_deferred_releases();
      {
        TaskLocalsScope scope(locals.get());
        job();
      }
      PyGILState_Release(state);
    };
    // Named first: GCC 12 destroys a temporary inside a co_await expression twice.
    auto op = runtime::run_blocking(std::move(attached));
    (void)co_await std::move(op);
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
                  const std::function<PyObject*()>& make_list) {
  PyObject* list = nullptr;
  try {
    list = make_list();
  } catch (nb::python_error& e) {
    e.restore();
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (const std::exception& e) {
    raise_panic(e.what());
  } catch (...) {
    raise_panic("chunk conversion failed");
  }
  if (list) {
    PyObject* r = PyObject_CallOneArg(handler, list);
    Py_DECREF(list);
    if (r) {
      Py_DECREF(r);
      return;
    }
  }
  slot.store(PyRef::steal(PyFailure::take_pending().make()));
}

}  // namespace detail

nb::object finish_stream(Bridged<std::monostate> request, HandlerErrorSlot& slot) {
  PyRef kept = slot.take();
  if (!request) {
    request.error().raise();
    throw nb::python_error();
  }
  if (kept) {
    restore_exception(kept.release());
    throw nb::python_error();
  }
  return nb::none();
}

PyObject* stream_result(HandlerErrorSlot& slot) noexcept {
  PyRef kept = slot.take();
  if (kept) {
    restore_exception(kept.release());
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
