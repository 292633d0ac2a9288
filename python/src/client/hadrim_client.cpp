// The standalone historical client class `HadrimClient` and `_blocked_strevo_methods`.
#include "module/steps.h"

namespace quotarch::python::client {

void register_hadrim_client(Module&) {}

void register_blocked_strevo_methods(Module&) {}

}  // namespace quotarch::python::client
