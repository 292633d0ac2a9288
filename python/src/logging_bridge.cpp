#include "logging_bridge.h"

#include <cxxabi.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/tuple.h>
#include <nanobind/stl/variant.h>
#include <nanobind/stl/vector.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <type_traits>
#include <variant>
#include <vector>

#include "bridge/pyref.h"
#include "common/fork_gate.h"
#include "logging_bridge/bridge.h"

namespace nb = nanobind;

namespace quotarch::python {

namespace {

namespace log = observability::log;

PyObject* utf8(std::string_view s) {
  return PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "replace");
}

// Steps 4 to 6 of a delivery, attached. Any failure leaves a Python exception set, which the
// caller discards (unless a signal handler raised it). No RAII here on purpose: when the
// interpreter ends this thread by unwinding it from inside a call, nothing may touch Python
// state on the way out.
// Whether the logger was enabled for the level: 1, 0, or -1 when that could not be told.
int log_attached(std::string_view logger, int level, const logging_bridge::TextSource& text) {
  PyObject* logging = PyImport_ImportModule("logging");
  if (!logging) return -1;
  PyObject* name = utf8(logger);
  PyObject* lg = name ? PyObject_CallMethod(logging, "getLogger", "O", name) : nullptr;
  Py_XDECREF(name);
  Py_DECREF(logging);
  if (!lg) return -1;
  PyObject* on = PyObject_CallMethod(lg, "isEnabledFor", "i", level);
  const int enabled = on ? PyObject_IsTrue(on) : -1;
  Py_XDECREF(on);
  if (enabled == 1) {
    // Text only now: disabled levels cost no formatting.
    std::string t;
    bool have_text = true;
    try {
      t = text.text();
    } catch (abi::__forced_unwind&) {
      throw;  // the thread is being ended: let it go
    } catch (...) {
      have_text = false;  // a value that failed to format (or no memory): the event is lost
    }
    PyObject* msg = have_text ? utf8(t) : nullptr;
    // The text is the only argument, so a "%" in it is never read as a directive.
    PyObject* r = msg ? PyObject_CallMethod(lg, "log", "iO", level, msg) : nullptr;
    Py_XDECREF(r);
    Py_XDECREF(msg);
  }
  Py_DECREF(lg);
  return enabled;
}

// Moves on whenever Python's logging clears its loggers' caches of what they are enabled for
// (a level set with setLevel, logging.disable, a configuration loaded), which is when an
// answer of `isEnabledFor` may change.
std::atomic<std::uint64_t> logging_configuration{0};
std::atomic<bool> configuration_watched{false};

class PythonLogHost final : public logging_bridge::LogHost {
 public:
  std::optional<std::uint64_t> configuration() const override {
    if (!configuration_watched.load(std::memory_order_acquire)) return std::nullopt;
    return logging_configuration.load(std::memory_order_acquire);
  }

  Outcome deliver(std::string_view logger, int level,
                  const logging_bridge::TextSource& text) override {
    // Once the interpreter starts to shut down (its atexit callbacks run), no event enters it
    // any more, on any thread; the exit waits for the deliveries already inside.
    bridge::Admission pass;
    if (!pass || !bridge::can_attach()) return Outcome::Delivered;
    // No catch-all on this path: attaching during shutdown may unwind the thread for good, and
    // then the release may not run.
    const PyGILState_STATE state = bridge::attach_keeping_state();
#if PY_VERSION_HEX >= 0x030C0000
    PyObject* pending = PyErr_GetRaisedException();
#else
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
#endif
    // What the handlers raise stays here, except a signal handler's exception (a Ctrl-C that
    // came during the delivery): that one is kept for the caller's next check.
    const bool main_thread = bridge::begin_delivery();
    const int enabled = log_attached(logger, level, text);
    if (PyErr_Occurred()) bridge::keep_signal_exception(main_thread);
    PyErr_Clear();
    bridge::end_delivery(main_thread);
#if PY_VERSION_HEX >= 0x030C0000
    if (pending) PyErr_SetRaisedException(pending);
#else
    if (type) PyErr_Restore(type, value, tb);
#endif
    PyGILState_Release(state);
    return enabled == 0 ? Outcome::Refused : Outcome::Delivered;
  }
};

// Has the logging manager's cache clearing move the configuration number on: every level that a
// thread of ours remembers as refused is asked for again.
void watch_logging_configuration(const nb::module_& logging) {
  nb::object manager = logging.attr("Logger").attr("manager");
  if (!nb::hasattr(manager, "_clear_cache")) return;
  nb::object clear = manager.attr("_clear_cache");
  manager.attr("_clear_cache") = nb::cpp_function([clear]() {
    struct Moved {
      ~Moved() { logging_configuration.fetch_add(1, std::memory_order_acq_rel); }
    } moved;
    clear();
  });
  configuration_watched.store(true, std::memory_order_release);
}

log::Level parse_level(const std::string& name) {
  static const std::pair<const char*, log::Level> kLevels[] = {
      {"TRACE", log::Level::Trace}, {"DEBUG", log::Level::Debug}, {"INFO", log::Level::Info},
      {"WARN", log::Level::Warn},   {"ERROR", log::Level::Error},
  };
  for (const auto& [n, l] : kLevels) {
    if (name == n) return l;
  }
  throw nb::value_error("level must be one of TRACE, DEBUG, INFO, WARN, ERROR");
}

using FieldValue = std::variant<bool, std::int64_t, double, std::string>;

// An event with owned texts, emitted from any thread.
struct OwnedEvent {
  log::Level level;
  std::string target;
  std::string message;
  std::vector<std::tuple<std::string, FieldValue>> fields;

  void emit() const {
    std::vector<log::Field> views;
    views.reserve(fields.size());
    for (const auto& [name, value] : fields) {
      // The texts come from the test that calls the hook, not from a peer.
      views.push_back({error::ours(name), std::visit(
                                 []<class V>(const V& v) {
                                   if constexpr (std::is_same_v<V, std::string>) {
                                     return log::Value(error::ours(v));
                                   } else {
                                     return log::Value(v);
                                   }
                                 },
                                 value)});
    }
    log::emit(level, error::ours(target), error::ours(message), std::span<const log::Field>(views));
  }
};

}  // namespace

void install_logging_bridge() {
  // Once per process: a later execution of the module finds the bridge and the bridges' close
  // hook in place. A failure (the hook could not be registered) leaves it for the next import.
  static std::once_flag once;
  std::call_once(once, [] {
    // `logging`, and with it `threading`, imported here on the importing thread: imported first
    // by a thread of ours for an event, `threading` would take that thread for the main one,
    // and the interpreter's exit would wait for the end of its thread state, which a runtime
    // thread keeps for as long as the process lives.
    nb::module_ logging = nb::module_::import_("logging");
    // A library's loggers print nothing until the application configures logging: without a
    // handler of its own anywhere above them, Python's last-resort handler would write every
    // warning to stderr. One NullHandler on each top-level logger of ours ("flatfiles" is the
    // flat-file download's); the application's own handlers and levels decide the rest.
    for (const char* name : {"quotarch", "flatfiles"}) {
      logging.attr("getLogger")(name).attr("addHandler")(logging.attr("NullHandler")());
    }
    watch_logging_configuration(logging);
    bridge::install_bridge_close_hook();
    logging_bridge::install(std::make_shared<PythonLogHost>());
  });
}

void register_logging_test_hook(nb::module_& m) {
  m.def(
      "_emit_log",
      [](const std::string& level, std::string target, std::string message,
         std::vector<std::tuple<std::string, FieldValue>> fields, const std::string& thread,
         int repeat) {
        auto ev = std::make_shared<OwnedEvent>(OwnedEvent{parse_level(level), std::move(target),
                                                          std::move(message), std::move(fields)});
        auto run = [ev, repeat] {
          for (int i = 0; i < repeat; ++i) {
            ev->emit();
            if (repeat > 1) std::this_thread::sleep_for(std::chrono::milliseconds(1));
          }
        };
        if (thread == "caller") {
          run();
        } else if (thread == "native") {
          nb::gil_scoped_release released;
          common::start_thread(run).join();
        } else if (thread == "detached") {
          common::start_thread(run).detach();
        } else {
          throw nb::value_error("thread must be 'caller', 'native' or 'detached'");
        }
      },
      nb::arg("level"), nb::arg("target"), nb::arg("message"),
      nb::arg("fields") = std::vector<std::tuple<std::string, FieldValue>>{},
      nb::arg("thread") = "caller", nb::arg("repeat") = 1,
      "Emits one core log event (test support): from the calling thread, from a native thread "
      "that is joined, or from a detached native thread, `repeat` times.");
}

}  // namespace quotarch::python
