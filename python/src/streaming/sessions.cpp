// The streaming session classes, `BackpressurePolicy` and `EventIterator`.
#include "module/steps.h"

namespace quotarch::python::streaming {

void register_sessions(Module&) {}

}  // namespace quotarch::python::streaming
