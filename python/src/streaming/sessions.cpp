// The streaming session classes, `BackpressurePolicy` and `EventIterator`.
#include "module/steps.h"
#include "streaming/event_iterator.h"

namespace quotarch::python::streaming {

void register_sessions(Module& m) { add_event_iterator_class(m); }

}  // namespace quotarch::python::streaming
