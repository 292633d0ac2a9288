// The fluent contract and subscription classes, `__fluent_api__` and `__fluent_classes__`.
#include "module/steps.h"

namespace quotarch::python::fluent {

void register_(Module&) {}

}  // namespace quotarch::python::fluent
