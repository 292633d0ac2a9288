#pragma once

// The process-wide set-up of the libraries the clients share: the HTTPS client's global state,
// the TLS library's (its error texts, its random generator, the decoders that read keys and
// certificates), the C library's name service and the historical channels' built-in roots. Each is made on first use under
// locks of its own, and a child forked while a thread of ours held one of them would wait for
// it for ever; so it is all done once, early: when the Python module is
// imported (on the importing thread), and for C++ callers when their first client is made (on
// the caller's thread, in HadrimClient::connect). It is a fork-gate section (common/fork_gate.h):
// a fork from any thread waits for a set-up under way, so a child finds it done or not begun
// (and then does it itself). Later calls cost one atomic load.
// (The log and metrics slots are made when the library is loaded.)

namespace quotarch::observability {

void prepare_process() noexcept;

}  // namespace quotarch::observability
