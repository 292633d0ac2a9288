#include "bridge/async.h"

#include <cxxabi.h>
#include <pthread.h>

#include <atomic>
#include <exception>
#include <string>

#include "binder/pycompat.h"
#include "common/thread_scratch.h"
#include "runtime/runtime.h"

namespace nb = nanobind;

namespace quotarch::python::bridge {
namespace {

QUOTARCH_INITIAL_EXEC thread_local const TaskLocals* t_locals = nullptr;

// A child forked inside a handler (the forking thread is then a copy of a pool thread running
// it) has none of the parent's loops: its awaitables bind to its own running loop.
[[maybe_unused]] const bool g_locals_reset_at_fork =
    ::pthread_atfork(nullptr, nullptr, [] { t_locals = nullptr; }) == 0;

// Made on first use and kept for the life of the process; asyncio is imported only then.
std::atomic<PyObject*> g_complete{nullptr};
std::atomic<PyObject*> g_get_running_loop{nullptr};
std::atomic<PyObject*> g_copy_context{nullptr};
std::atomic<PyObject*> g_settling_future{nullptr};

// An asyncio future whose cancel() asks the request to stop (through `_stop`) and returns True;
// the future ends cancelled when the request's end is posted to it, whatever that end was.
constexpr const char* kSettlingFutureSource = R"(
import asyncio

class _SettlingFuture(asyncio.Future):
    _stop = None
    _cancel_asked = False
    _cancel_msg = None

    def cancel(self, msg=None):
        if self.done():
            return False
        if not self._cancel_asked:
            self._cancel_asked = True
            self._cancel_msg = msg
            stop, self._stop = self._stop, None
            if stop is not None:
                stop()
        return True

    def set_result(self, result):
        if self._cancel_asked:
            super().cancel(self._cancel_msg)
        else:
            super().set_result(result)

    def set_exception(self, exception):
        if self._cancel_asked:
            super().cancel(self._cancel_msg)
        else:
            super().set_exception(exception)

_SettlingFuture.__module__ = "quotarch"
)";

PyObject* make_settling_future_type() {
  nb::dict scope;
  scope["__builtins__"] = nb::module_::import_("builtins");
  PyObject* r = PyRun_String(kSettlingFutureSource, Py_file_input, scope.ptr(), scope.ptr());
  if (!r) throw nb::python_error();
  Py_DECREF(r);
  nb::object type = scope["_SettlingFuture"];
  return type.release().ptr();
}

// Runs on the loop thread: completes the future unless it is done (cancelled) already.
void complete(nb::handle future, nb::handle payload, bool is_exception) {
  if (nb::cast<bool>(future.attr("done")())) return;
  future.attr(is_exception ? "set_exception" : "set_result")(payload);
}

template <class Make>
PyObject* once(std::atomic<PyObject*>& cell, Make make) {
  if (PyObject* o = cell.load(std::memory_order_acquire)) return o;
  PyObject* made = make();
  PyObject* expected = nullptr;
  if (!cell.compare_exchange_strong(expected, made, std::memory_order_acq_rel)) {
    Py_DECREF(made);  // another thread was first
    return expected;
  }
  return made;
}

PyObject* attr_of(const char* module, const char* name) {
  nb::object o = nb::module_::import_(module).attr(name);
  return o.release().ptr();
}

}  // namespace

TaskLocalsScope::TaskLocalsScope(const TaskLocals* locals) noexcept
    : previous_(std::exchange(t_locals, locals)), process_(runtime::process_id()) {}
TaskLocalsScope::~TaskLocalsScope() {
  t_locals = process_ == runtime::process_id() ? previous_ : nullptr;
}

namespace detail {

void CancelCell::cancel() {
  std::function<void()> abort;
  {
    std::lock_guard lock(mu_);
    cancelled_ = true;
    abort = abort_;
  }
  if (abort) abort();
}

void CancelCell::set_abort(std::function<void()> abort) {
  bool now;
  {
    std::lock_guard lock(mu_);
    abort_ = abort;
    now = cancelled_;
  }
  if (now) abort();
}

bool CancelCell::cancelled() {
  std::lock_guard lock(mu_);
  return cancelled_;
}

std::shared_ptr<AsyncTarget> make_target(const std::shared_ptr<CancelCell>& cell,
                                         TaskLocals* locals, bool settles_at_end) {
  auto target = std::make_shared<AsyncTarget>();
  target->settles_at_end = settles_at_end;
  if (t_locals) {
    target->loop = PyRef::borrow(t_locals->loop.get());
    target->context = PyRef::borrow(t_locals->context.get());
  } else {
    PyObject* get_loop = once(g_get_running_loop, [] { return attr_of("asyncio", "get_running_loop"); });
    PyObject* copy_context = once(g_copy_context, [] { return attr_of("contextvars", "copy_context"); });
    once(g_complete, [] {
      return nb::cpp_function(&complete, nb::arg("future"), nb::arg("payload").none(),
                              nb::arg("is_exception"))
          .release()
          .ptr();
    });
    target->loop = PyRef::steal(PyObject_CallNoArgs(get_loop));
    if (!target->loop) throw nb::python_error();
    target->context = PyRef::steal(PyObject_CallNoArgs(copy_context));
    if (!target->context) throw nb::python_error();
  }
  nb::handle loop(target->loop.get());
  nb::object future;
  if (settles_at_end) {
    nb::handle type(once(g_settling_future, make_settling_future_type));
    future = type(nb::arg("loop") = loop);
    future.attr("_stop") = nb::cpp_function([cell] { cell->cancel(); });
  } else {
    future = loop.attr("create_future")();
  }
  // The callback holds the cell only, never the future, so no cycle outlives the future.
  future.attr("add_done_callback")(nb::cpp_function([cell](nb::handle f) {
    if (nb::cast<bool>(f.attr("cancelled")())) cell->cancel();
  }));
  target->future = PyRef::steal(future.release().ptr());
  if (locals) {
    locals->loop = PyRef::borrow(target->loop.get());
    locals->context = PyRef::borrow(target->context.get());
  }
  return target;
}

void post(AsyncTarget& target, PyObject* value, const PyFailure* failure) {
  const bool is_exception = value == nullptr;
  PyRef payload = PyRef::steal(value ? value : failure->make());
  // The exception object itself could not be made: that error is posted instead.
  if (!payload) payload = PyRef::steal(take_exception());
  if (!payload) return;
  PyObject* kwargs = PyDict_New();
  PyObject* args = kwargs ? PyTuple_Pack(4, g_complete.load(), target.future.get(), payload.get(),
                                         (is_exception ? Py_True : Py_False))
                          : nullptr;
  PyObject* r = nullptr;
  if (args && PyDict_SetItemString(kwargs, "context", target.context.get()) == 0) {
    PyObject* method = PyObject_GetAttrString(target.loop.get(), "call_soon_threadsafe");
    if (method) {
      r = PyObject_Call(method, args, kwargs);
      Py_DECREF(method);
    }
  }
  // A loop that is closed (or otherwise refuses the call) gets nothing: the outcome is dropped
  // and this thread goes on.
  if (!r) PyErr_Clear();
  Py_XDECREF(r);
  Py_XDECREF(args);
  Py_XDECREF(kwargs);
}

void post_failure(std::shared_ptr<AsyncTarget> target, PyFailure failure) {
  auto f = std::make_shared<PyFailure>(std::move(failure));
  settle_soon([target = std::move(target), f] { post(*target, nullptr, f.get()); });
}

void convert_and_post(const std::shared_ptr<AsyncTarget>& target, CancelCell& cell,
                      const std::function<PyObject*()>& convert) {
  run_attached([&] {
    if (cell.cancelled()) {
      // A future that waits for the end still needs to hear of it (it then ends cancelled).
      if (target->settles_at_end) post(*target, Py_NewRef(Py_None), nullptr);
      return;
    }
    PyObject* value = nullptr;
    std::optional<PyFailure> failure;
    try {
      value = convert();
      if (!value) failure = PyFailure::take_pending();
    } catch (nb::python_error& e) {
      e.restore();
      failure = PyFailure::take_pending();
    } catch (abi::__forced_unwind&) {
      throw;
    } catch (const std::bad_alloc&) {
      failure = PyFailure::mapped(Error::out_of_memory());  // MemoryError, not a fault
    } catch (const std::exception&) {
      failure = PyFailure::runtime_error({"convert closure panicked: ", runtime::current_exception_text()});
    } catch (...) {
      failure = PyFailure::runtime_error("convert closure panicked: convert closure panicked");
    }
    post(*target, value, failure ? &*failure : nullptr);
  });
}

}  // namespace detail

void install_async_bridge() { install_bridge_close_hook(); }

}  // namespace quotarch::python::bridge
