// The flat-file classes `FlatFilesNamespace` and `FlatFileRowList`.
#include "module/steps.h"

namespace quotarch::python::flatfiles {

void register_classes(Module&) {}

}  // namespace quotarch::python::flatfiles
