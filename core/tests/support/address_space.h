#pragma once

#include <sys/resource.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <fstream>

namespace quotarch::tests::support {

// Limits this process's address space to what it has mapped plus `room` bytes; the limit it
// had before, to be put back with setrlimit. Ends the process (status 2) when it cannot.
inline rlimit limit_address_space_to_room(std::size_t room) {
  long pages = 0;
  std::ifstream("/proc/self/statm") >> pages;
  rlimit old{};
  getrlimit(RLIMIT_AS, &old);
  rlimit tight = old;
  tight.rlim_cur = static_cast<rlim_t>(pages) * sysconf(_SC_PAGESIZE) + room;
  if (setrlimit(RLIMIT_AS, &tight) != 0) std::_Exit(2);
  return old;
}

}  // namespace quotarch::tests::support
