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

namespace quotarch::common {

// Sets the TLS library up for the process with no clean-up of its global state at exit (once;
// later calls find it done): false when it cannot be set up, or was cleaned up by a program that
// chose the clean-up itself. The library decides at its first set-up in a process whether it
// frees that state in an exit handler, and a thread of ours may outlive the main function (a live
// stream stopped inside its own callback ends on its own thread, its connection freed there) and
// still use it then, its locks among it. So this runs as the library of ours is loaded, before
// any first use of ours could make the choice the other way (a live connection made without a
// login first, the HTTPS library's own set-up); a program that set the TLS library up before it
// loaded ours keeps its own choice.
bool keep_tls_library_past_exit() noexcept;

}  // namespace quotarch::common

namespace quotarch::common::detail {

// Makes the calling thread's state: false, with nothing kept, when memory for it cannot be had.
// Inside a section.
bool take_tls_thread_state() noexcept;

// Gives the calling thread's state back (a later use makes it afresh). Inside a section.
void give_back_tls_thread_state() noexcept;

}  // namespace quotarch::common::detail
