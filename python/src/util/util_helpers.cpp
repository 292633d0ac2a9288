// The submodule `quotarch.util`.
#include "module/steps.h"

namespace quotarch::python::util_helpers {

void register_(Module&) {}

}  // namespace quotarch::python::util_helpers
