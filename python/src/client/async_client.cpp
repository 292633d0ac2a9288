// The asyncio client class `AsyncQuotarchClient`.
#include "module/steps.h"

namespace quotarch::python::client {

void register_async_client(Module&) {}

}  // namespace quotarch::python::client
