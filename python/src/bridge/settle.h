#pragma once

// The lane that settles asyncio futures: one thread of our own that attaches and hands outcomes
// to their loops. Settling never queues behind the blocking pool, whose threads may all be
// running other requests' handlers. One lane per process (a forked child starts its own on
// first use); its jobs run in order, all that are queued under one attach.

#include <functional>

namespace quotarch::python::bridge {

// Runs `job` on the lane, attached. Once the bridges are closed the job is dropped unrun. When
// the lane's thread cannot be started, a blocking-pool thread runs it instead.
void settle_soon(std::function<void()> job);

}  // namespace quotarch::python::bridge
