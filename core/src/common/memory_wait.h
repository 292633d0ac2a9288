#pragma once

// Where a refused allocation cannot be reported, the shortage is waited out. A wake-up posted
// for a parked coroutine, and asio's own memory for an operation, a completion, a coroutine frame
// or a cancellation slot (asio::aligned_new, allocated after the coroutine that waits suspended,
// or inside a completion): a failure there would lose the coroutine (its caller would wait for
// ever) or end the process. So they are tried again, a millisecond or so at a time, until memory
// comes back. One policy for both: wait_for_memory.
//
// asio's memory is reached through aligned_alloc, which every target linking the core wraps
// (--wrap=aligned_alloc, core/CMakeLists.txt): on a thread of ours (common/fork_gate.h) the
// wrapper waits out a refusal; on a caller's thread asio's allocations are made inside a call of
// ours, whose failure reaches the caller, so they fail as before. Our own large blocks, whose
// failure is reported (MemoryError), are taken with aligned_block, never waited for. operator new
// is wrapped too (--wrap=_Znwm), and waits only inside a WaitOutShortage (below).

#include <cstddef>
#include <cstdint>
#include <new>

namespace quotarch::common {

// Waits after the `tries`-th refused attempt (from 0) before the next one: a yield at first, then
// up to 10 ms. Counts the allocations that had to wait.
void wait_for_memory(unsigned tries) noexcept;

// Allocations that waited for memory since the process started (at least once each).
std::uint64_t memory_waits() noexcept;

// Runs `step` (a post, a dispatch, a small make) until it has the memory it needs. `step` must
// leave what it hands on in place when it throws std::bad_alloc.
template <class Step>
void until_allocated(Step&& step) {
  for (unsigned tries = 0;; ++tries) {
    try {
      step();
      return;
    } catch (const std::bad_alloc&) {
      wait_for_memory(tries);
    }
  }
}

// A block of `size` bytes aligned to `align` (as aligned_alloc), or nullptr at once when there is
// none: for blocks whose failure the caller reports.
void* aligned_block(std::size_t align, std::size_t size) noexcept;

// While one stands, a refused operator new on this thread (of the code linked with the core,
// which wraps it: --wrap=_Znwm) is waited out instead of throwing, on any thread: for a library's
// step that cannot survive its own failure. asio 1.22's strand creation is one: when the control
// block of the shared_ptr that takes a new strand (or the strand's mutex) cannot be had, the
// strand is destroyed before its members are set, and its destructor follows them.
class WaitOutShortage {
 public:
  WaitOutShortage() noexcept;
  ~WaitOutShortage();
  WaitOutShortage(const WaitOutShortage&) = delete;
  WaitOutShortage& operator=(const WaitOutShortage&) = delete;
};

// What `make()` returns, made inside a WaitOutShortage.
template <class Make>
auto waiting_out_shortage(Make&& make) {
  const WaitOutShortage scope;
  return make();
}

}  // namespace quotarch::common
