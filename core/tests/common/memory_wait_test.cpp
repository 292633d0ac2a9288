#include <gtest/gtest.h>
#include <sys/resource.h>

#include <asio/detail/memory.hpp>
#include <atomic>
#include <cstdlib>
#include <new>
#include <thread>

#include "common/fork_gate.h"
#include "common/memory_wait.h"
#include "support/address_space.h"
#include "support/sanitizer.h"
#include "support/test_time.h"

namespace quotarch::common {
namespace {

constexpr std::size_t kBig = 64 << 20;  // more than the limit below leaves room for

// One way of asking for kBig bytes: `take` on the main thread, which must throw std::bad_alloc
// under the limit, and `waiter`, a thread that asks in the way under test once it may go.
struct Shortage {
  void* (*take)();
  void (*give)(void*);
  std::thread (*waiter)(std::atomic<bool>& go, std::atomic<void*>& got);
};

// Under an address-space limit the main thread's ask fails, the waiter's waits (memory_waits()
// grows, nothing is handed out) until the limit is lifted, and then gets its block. The
// process's exit status: 0 when all holds.
int waited_out_until_memory_comes_back(const Shortage& way) {
  std::atomic<bool> go{false};
  std::atomic<void*> got{nullptr};
  std::thread waiter = way.waiter(go, got);
  const rlimit old = tests::support::limit_address_space_to_room(4 << 20);
  try {
    way.give(way.take());
    return 3;  // the limit left room after all
  } catch (const std::bad_alloc&) {
  }
  const std::uint64_t waits = memory_waits();
  go = true;
  const bool waited = tests::support::eventually([&] { return memory_waits() > waits; });
  const bool held = got.load() == nullptr;
  setrlimit(RLIMIT_AS, &old);
  waiter.join();
  if (!waited || !held) return 4;
  if (got.load() == nullptr) return 5;
  way.give(got.load());
  return 0;
}

// asio's own memory, which no caller of asio's hears of when it is refused inside a completion,
// waits on a thread of ours, as the wake-ups do; on a caller's thread it fails as before (the call
// of ours around it reports it), and our own blocks fail at once on a thread of ours too.
const Shortage kAsioMemory{
    [] { return asio::aligned_new(64, kBig); }, [](void* p) { asio::aligned_delete(p); },
    [](std::atomic<bool>& go, std::atomic<void*>& got) {
      return start_thread([&] {
        while (!go.load()) std::this_thread::yield();
        void* own = aligned_block(64, kBig);
        if (own != nullptr) std::_Exit(6);
        got = asio::aligned_new(64, kBig);
      });
    }};

// operator new waits inside a WaitOutShortage, on any thread; outside one it throws as before.
const Shortage kOperatorNewInAScope{
    [] { return ::operator new(kBig); }, [](void* p) { ::operator delete(p); },
    [](std::atomic<bool>& go, std::atomic<void*>& got) {
      return std::thread([&] {  // not a thread of ours
        while (!go.load()) std::this_thread::yield();
        got = waiting_out_shortage([] { return ::operator new(kBig); });
      });
    }};

TEST(MemoryWait, AShortageIsWaitedOutWhereNoFailureCouldBeReported) {
  if (tests::support::kAllocatorEndsOnImpossibleSize) {
    GTEST_SKIP() << "the sanitizers' allocators end the process on a refused mapping";
  }
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (const Shortage* way : {&kAsioMemory, &kOperatorNewInAScope}) {
    EXPECT_EXIT(std::_Exit(waited_out_until_memory_comes_back(*way)), ::testing::ExitedWithCode(0),
                "");
  }
}

}  // namespace
}  // namespace quotarch::common
