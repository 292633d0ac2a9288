#pragma once

// What other parts of the module reach of the builders (builders/register.cpp).

#include <Python.h>
#include <nanobind/nanobind.h>

namespace quotarch::python::builders {

// The client's `<endpoint>_builder` methods, one per endpoint in table order, 0-terminated;
// each returns a new builder of its endpoint's class.
extern PyMethodDef kBuilderFactories[];

// Registers `_builder_stream_bare(builder)` (benchmark support, outside `__all__`).
void register_bench_hook(nanobind::module_& m);

}  // namespace quotarch::python::builders
