// The tick, tick-list and list-iterator classes.
#include "module/steps.h"

namespace quotarch::python {

void register_tick_classes(Module&) {}

}  // namespace quotarch::python
