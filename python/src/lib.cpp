// Module entry point of the `quotarch` extension.
#include <nanobind/nanobind.h>

#include "common/version.h"
#include "logging_bridge.h"

namespace nb = nanobind;

NB_MODULE(quotarch, m) {
  // First, so that everything the import does already logs to Python.
  quotarch::python::install_logging_bridge();
  m.doc() = "Historical and real-time US market data, typed and fast.";
  const std::string_view v = quotarch::version();
  m.attr("__version__") = nb::str(v.data(), v.size());
  quotarch::python::register_logging_test_hook(m);
}
