// The streaming event classes and their payload class `ContractRef`.
#include "module/steps.h"

namespace quotarch::python {

void register_strevo_event_classes(Module&) {}

}  // namespace quotarch::python
