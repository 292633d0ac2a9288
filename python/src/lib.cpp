// Module entry point of the `quotarch` extension.
#include <nanobind/nanobind.h>


#include "common/version.h"

namespace nb = nanobind;

NB_MODULE(quotarch, m) {
  m.doc() = "Historical and real-time US market data, typed and fast.";
  const std::string_view v = quotarch::version();
  m.attr("__version__") = nb::str(v.data(), v.size());
}
