#pragma once

// The error of a live stream's thread that could not be started.

#include <system_error>

#include "common/fork_gate.h"
#include "error/error.h"

namespace quotarch::strevo {

// Running out of memory (OutOfMemory), or, refused by a limit on threads, a refused connection
// that names the thread: `what` is "failed to spawn ... thread: ".
inline Error thread_start_error(const std::system_error& e, const char* what) {
  if (common::thread_start_wanted_memory(e)) return Error::out_of_memory();
  return Error::strevo(error::StrevoErrorKind::ConnectionRefused,
                       {error::ours(what), error::ours(e.what())});
}

}  // namespace quotarch::strevo
