#pragma once

// A Ctrl-C that lands while the module body runs is held until the body is done, then
// delivered. The body calls Python code (`logging`, `asyncio`): an interrupt raised in there
// would end the body half done, and the import would read as a broken install (an ImportError
// whose cause is the KeyboardInterrupt) instead of the Ctrl-C it is.
//
// Only a handler set from Python is held, on the one thread that runs Python's signal handlers
// (the main thread of the main interpreter); an ignored or default SIGINT stays as it is, and
// an import on another thread changes nothing.

#include <nanobind/nanobind.h>

namespace quotarch::python {

class HeldInterrupt {
 public:
  // Puts the holding handler in place of the application's.
  HeldInterrupt();
  // Puts the application's handler back and hands it the interrupt held meanwhile, if any (it
  // runs at the interpreter's next check for signals, once the import's own code goes on).
  ~HeldInterrupt();
  HeldInterrupt(const HeldInterrupt&) = delete;
  HeldInterrupt& operator=(const HeldInterrupt&) = delete;

 private:
  nanobind::object set_handler_;  // `_signal.signal`; empty when nothing is held
  nanobind::object previous_;     // the application's handler
};

}  // namespace quotarch::python
