#pragma once

// A name look-up through the C library's resolver, as a fork-gate section (common/fork_gate.h).
//
// Each look-up takes the resolver's global lock, and so does the end of a thread that looked a
// name up: the C library gives back the thread's resolver state (its hold on the resolver's
// configuration) as the thread exits, after the thread's body and its sections have ended, and
// a child forked meanwhile would find that lock held for ever. So the state is given back at the
// section's end, on the thread that took it, and the thread ends holding none; its next
// look-up takes it afresh.

#include <netdb.h>

#include "common/fork_gate.h"

namespace quotarch::common {

// Around a look-up made by another library's call (the event library's resolver): the section
// opens when this is made; the thread's resolver state is given back when it is dropped.
class LookupSection {
 public:
  LookupSection() = default;
  ~LookupSection();
  LookupSection(const LookupSection&) = delete;
  LookupSection& operator=(const LookupSection&) = delete;

 private:
  ForkQuiet quiet_;
};

// getaddrinfo inside a LookupSection.
int lookup_names(const char* host, const char* service, const addrinfo* hints, addrinfo** res);

// Whether the calling thread holds resolver state that its exit would give back.
bool thread_holds_resolver_state() noexcept;

}  // namespace quotarch::common
