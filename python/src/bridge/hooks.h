#pragma once

#include <nanobind/nanobind.h>

namespace quotarch::python::bridge {

// Registers the bridges' test hooks (`_bridge_*`), outside `__all__`.
void register_bridge_test_hooks(nanobind::module_& m);

}  // namespace quotarch::python::bridge
