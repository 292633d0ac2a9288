#pragma once

// The joins of stopped streams' threads that the releasing thread must not wait for (it is one of
// the stream's own threads, a callback, or an owner whose releases never wait): one thread of the
// process, "strevo-shutdown-detach", serves them in turn. It is started with a stream's first
// threads, so that a stop need start none: a thread started at a stop could, with memory short,
// only be refused or end the process (the C library's allocation of its thread-local data).

#include <functional>

namespace quotarch::strevo::joiner {

// Starts the joining thread unless it runs in this process; nothing when it cannot be had (a
// stop then starts a thread of its own, as before).
void start() noexcept;

// Queues `job` (taken from when this returns true) for the joining thread; false, with `job` left
// as it was, when that thread does not run or the queue has no room.
bool hand_off(std::function<void()>& job) noexcept;

}  // namespace quotarch::strevo::joiner
