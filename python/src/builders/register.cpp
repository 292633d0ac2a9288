// The request-builder classes, one per endpoint.
#include "module/steps.h"

namespace quotarch::python {

void register_generated_historical_builders(Module&) {}

}  // namespace quotarch::python
