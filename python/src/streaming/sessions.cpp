// The streaming session classes, `BackpressurePolicy` and `EventIterator`.
#include "module/steps.h"
#include "streaming/async_session.h"
#include "streaming/event_iterator.h"
#include "streaming/sync_sessions.h"

namespace quotarch::python::streaming {

void register_sessions(Module& m) {
  add_sync_session_classes(m);
  add_async_session_classes(m);
  add_event_iterator_class(m);
}

}  // namespace quotarch::python::streaming
