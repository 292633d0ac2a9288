#pragma once

// The host side of the log bridge: core log events go to Python's `logging`.

#include <nanobind/nanobind.h>

namespace quotarch::python {

// Installs the bridge as the process-wide log sink, once per process. First thing at import.
void install_logging_bridge();

// Registers `_emit_log`, which emits a core log event from Python for the test suite.
void register_logging_test_hook(nanobind::module_& m);

}  // namespace quotarch::python
