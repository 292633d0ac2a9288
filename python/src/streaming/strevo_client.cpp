// The standalone streaming client class `StrevoClient`.
#include "module/steps.h"

namespace quotarch::python::streaming {

void register_strevo_client(Module&) {}

}  // namespace quotarch::python::streaming
