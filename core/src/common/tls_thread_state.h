#pragma once

// The TLS library's per-thread state (a thread's error queue, its random generators), taken and
// given back inside fork-gate sections (common/fork_gate.h).
//
// The library keeps a global list of the threads that hold such state: a thread joins it at its
// first use and leaves it from the library's thread-local destructor, which the C library runs
// after the thread's body; both take one global lock of the library's, and a child forked while
// another thread held it would wait for it for ever at its own first use (its first login). So a
// thread of ours joins while its start's section is open and leaves as it ends, inside a section
// of its own (both at the one place that starts threads), and its exit finds nothing of the
// library's to give back.

namespace quotarch::common::detail {

// Makes the calling thread's state: false, with nothing kept, when memory for it cannot be had.
// Inside a section.
bool take_tls_thread_state() noexcept;

// Gives the calling thread's state back (a later use makes it afresh). Inside a section.
void give_back_tls_thread_state() noexcept;

}  // namespace quotarch::common::detail
