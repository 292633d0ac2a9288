#include "ticks/thread_bound.h"

#include <atomic>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "binder/pycompat.h"
#include "errors/exceptions.h"

namespace quotarch::python {
namespace {

std::mutex deferred_mutex;
// Whether anything is parked: the common case, nothing, is answered without the mutex (every
// iterator's start and release asks).
std::atomic<bool> any_deferred{false};
std::vector<std::unique_ptr<Deferred>>& deferred_list() {
  static auto* list = new std::vector<std::unique_ptr<Deferred>>();
  return *list;
}

std::string thread_text(std::thread::id id) {
  std::ostringstream out;
  out << "ThreadId(" << id << ")";
  return out.str();
}

}  // namespace

bool ThreadBound::check(std::string_view qualname) const noexcept {
  const auto me = std::this_thread::get_id();
  if (me == owner_) return true;
  try {
    // The class's own name and the two threads' ids.
    raise_panic({"assertion `left == right` failed: ", error::ours(qualname),
                 " is unsendable, but sent to another thread\n  left: ", error::ours(thread_text(me)),
                 "\n right: ", error::ours(thread_text(owner_))});
  } catch (...) {
    PyErr_NoMemory();
  }
  return false;
}

// Every caller holds the interpreter lock, which orders the callers, so the flag needs no
// read-modify-write: what it catches is a re-entrant step (or one during a released wait).
bool ThreadBound::take_exclusive() noexcept {
  if (flag_.load(std::memory_order_relaxed) == 0) {
    flag_.store(1, std::memory_order_relaxed);
    return true;
  }
  PyErr_SetString(PyExc_RuntimeError, "Already borrowed");
  return false;
}

bool ThreadBound::shared_ok() const noexcept {
  if (flag_.load(std::memory_order_acquire) == 0) return true;
  PyErr_SetString(PyExc_RuntimeError, "Already mutably borrowed");
  return false;
}

void dropped_on_foreign_thread(std::string_view qualname, std::unique_ptr<Deferred> storage) noexcept {
  if (storage) {
    std::lock_guard lock(deferred_mutex);
    try {
      deferred_list().push_back(std::move(storage));
      any_deferred.store(true, std::memory_order_release);
    } catch (...) {
      // No room to park it: freeing here is the lesser evil.
    }
  }
  PyObject* pending = take_exception();
  const std::string text = std::string(qualname) + " is unsendable, but is being dropped on another thread";
  PyErr_SetString(PyExc_RuntimeError, text.c_str());
  PyErr_WriteUnraisable(nullptr);
  if (pending) restore_exception(pending);
}

void drain_deferred() noexcept {
  if (!any_deferred.load(std::memory_order_acquire)) return;
  std::vector<std::unique_ptr<Deferred>> taken;
  {
    std::lock_guard lock(deferred_mutex);
    if (deferred_list().empty()) return;
    taken.swap(deferred_list());
    any_deferred.store(false, std::memory_order_relaxed);
  }
}

}  // namespace quotarch::python
