// The connected client class `QuotarchClient`.
#include "module/steps.h"

namespace quotarch::python::client {

void register_quotarch_client(Module&) {}

}  // namespace quotarch::python::client
