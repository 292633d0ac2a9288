#include "common/memory_wait.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <thread>

#include "common/fork_gate.h"
#include "common/thread_scratch.h"

// The C library's aligned_alloc and the C++ library's operator new, under the link's wraps.
extern "C" void* __real_aligned_alloc(std::size_t align, std::size_t size);
extern "C" void* __real__Znwm(std::size_t size);

namespace quotarch::common {
namespace {
std::atomic<std::uint64_t> g_waits{0};
QUOTARCH_INITIAL_EXEC thread_local int t_waiting_out = 0;  // WaitOutShortage scopes standing
}  // namespace

WaitOutShortage::WaitOutShortage() noexcept {
  ++t_waiting_out;
}

WaitOutShortage::~WaitOutShortage() {
  --t_waiting_out;
}

void wait_for_memory(unsigned tries) noexcept {
  if (tries == 0) g_waits.fetch_add(1, std::memory_order_relaxed);
  std::this_thread::sleep_for(std::chrono::milliseconds(std::min(tries, 10u)));
}

std::uint64_t memory_waits() noexcept {
  return g_waits.load(std::memory_order_relaxed);
}

void* aligned_block(std::size_t align, std::size_t size) noexcept {
  return __real_aligned_alloc(align, size);
}

}  // namespace quotarch::common

// Every aligned_alloc of the code linked with the core (asio's among it, see memory_wait.h).
extern "C" void* __wrap_aligned_alloc(std::size_t align, std::size_t size) {
  for (unsigned tries = 0;; ++tries) {
    void* p = __real_aligned_alloc(align, size);
    // A bad alignment is no shortage; a caller's thread gets the failure to report.
    if (p != nullptr || errno != ENOMEM || !quotarch::common::on_thread_of_ours()) return p;
    quotarch::common::wait_for_memory(tries);
  }
}

namespace {
// operator new inside a WaitOutShortage.
[[gnu::noinline]] void* new_waiting_out(std::size_t size) {
  for (unsigned tries = 0;; ++tries) {
    try {
      return __real__Znwm(size);
    } catch (const std::bad_alloc&) {
      quotarch::common::wait_for_memory(tries);
    }
  }
}
}  // namespace

// Every operator new(size_t) of the code linked with the core.
extern "C" void* __wrap__Znwm(std::size_t size) {
  if (quotarch::common::t_waiting_out == 0) return __real__Znwm(size);
  return new_waiting_out(size);
}
