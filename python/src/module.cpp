// The extension module `quotarch`: its definition and the module body, one ordered table of
// steps. The first step that fails ends the import with its error; a later execution of the
// module (a fresh module object in the same process) repeats the table, and the once-per-
// process work of the first two steps and of the type objects is found done.

#include <nanobind/nanobind.h>

#include <string>

#include "binder/binder.h"
#include "binder/probe.h"
#include "bridge/async.h"
#include "bridge/hooks.h"
#include "builders/factories.h"
#include "errors/exceptions.h"
#include "logging_bridge.h"
#include "module/held_interrupt.h"
#include "module/steps.h"
#include "observability/process_setup.h"
#include "runtime/runtime.h"
#include "streaming/client_streaming.h"

namespace nb = nanobind;

namespace quotarch::python {
namespace {

constexpr const char* kModuleDoc =
    "Native client of the Vantrel market-data services.\n"
    "\n"
    "All data parsing, gRPC communication and TCP streaming run in native code; Python is only "
    "the interface.\n"
    "\n"
    "The module declares that it does not need the global interpreter lock, so free-threaded "
    "interpreters (3.13t, 3.14t) keep running without it: every class is immutable, guards its "
    "state with its own locks or atomics, or is bound to the thread that created it.";

// Step 1: log events go to Python's `logging` from here on.
void install_log_subscriber(Module&) {
  install_logging_bridge();
}

// Step 2: the shared runtime. A refused thread fails the import; the next import or blocking
// call tries again.
void start_shared_runtime(Module&) {
  auto rt = runtime::Runtime::try_shared();
  if (!rt) {
    raise_panic({rt.error()});
    throw nb::python_error();
  }
}

// Step 3: the bridges' exit hook and the asyncio entry points they call.
void install_bridges(Module&) {
  bridge::install_async_bridge();
}

struct Step {
  const char* adds;  // what the step brings, for the reader
  void (*run)(Module&);
};

constexpr Step kSteps[] = {
    {"log subscriber", install_log_subscriber},
    {"shared runtime", start_shared_runtime},
    {"bridges", install_bridges},
    {"Credentials", register_credentials},
    {"Config", register_config},
    {"FallbackPolicy, DEFAULT_REST_BASE_URL", fallback::register_},
    {"QuotarchClient", client::register_quotarch_client},
    {"AsyncQuotarchClient", client::register_async_client},
    {"StrevoClient", streaming::register_strevo_client},
    {"HadrimClient", client::register_hadrim_client},
    {"streaming sessions, BackpressurePolicy, EventIterator", streaming::register_sessions},
    {"Contract, Subscription, SecType, __fluent_api__, __fluent_classes__", fluent::register_},
    {"FlatFilesNamespace, FlatFileRowList", flatfiles::register_classes},
    {"streaming event classes", register_strevo_event_classes},
    {"tick, list and list-iterator classes", register_tick_classes},
    {"AllGreeks, all_greeks, implied_volatility", register_generated_utility_functions},
    {"request builders", register_generated_historical_builders},
    {"string enums", register_string_enums},
    {"util", util_helpers::register_},
    {"exception classes", register_exceptions},
    {"decode_response_bytes", arrow::register_decode_response_bytes},
    {"split_date_range", arrow::register_split_date_range},
    {"_blocked_strevo_methods", client::register_blocked_strevo_methods},
};
static_assert(std::size(kSteps) == 23);

void module_body(Module& m) {
  // A Ctrl-C meanwhile is the KeyboardInterrupt of the import, raised once the body is done.
  const HeldInterrupt interrupt;
  // Type objects, enum members and exception classes live as long as the process, by design;
  // nanobind's exit report would list them as leaks.
  nb::set_leak_warnings(false);
  // Before the steps (the runtime's threads): the libraries' process-wide state is made here, on
  // the importing thread while it holds the interpreter, so no fork from Python meets it half
  // made. Made by a thread of ours at the first login instead, it would leave a child forked
  // meanwhile with its locks held.
  observability::prepare_process();
  try {
    for (const Step& step : kSteps) step.run(m);
    // Test support, outside `__all__`.
    register_logging_test_hook(m);
    register_coerce_probe(m);
    bridge::register_bridge_test_hooks(m);
    builders::register_bench_hook(m);
    streaming::register_strevo_bench_hook(m);
  } catch (nb::python_error&) {
    throw;
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (...) {
    // A C++ failure inside a step is an internal fault: the panic exception, not an abort.
    set_error_from_current_exception();
    throw nb::python_error();
  }
}

}  // namespace
}  // namespace quotarch::python

NB_MODULE(quotarch, m) {
  m.doc() = quotarch::python::kModuleDoc;
  quotarch::python::module_body(m);
}
