#pragma once

// `_coerce`, the test suite's window on the binder and its converters. Not in `__all__`.

#include <nanobind/nanobind.h>

namespace quotarch::python {

void register_coerce_probe(nanobind::module_& m);

}  // namespace quotarch::python
