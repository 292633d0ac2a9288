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

// asio's own memory, which no caller of asio's hears of when it is refused inside a completion,
// waits on a thread of ours until memory comes back, as the wake-ups do; on a caller's thread it
// fails as before (the call of ours around it reports it), and so do our own blocks everywhere.
// The process's exit status: 0 when all holds.
int shortage_waited_out_on_threads_of_ours() {
  std::atomic<bool> go{false};
  std::atomic<void*> got{nullptr};
  std::atomic<bool> ours_refused{false};
  std::thread ours = start_thread([&] {
    while (!go.load()) std::this_thread::yield();
    void* own = aligned_block(64, kBig);
    ours_refused = own == nullptr;
    std::free(own);
    got = asio::aligned_new(64, kBig);
  });
  const rlimit old = tests::support::limit_address_space_to_room(4 << 20);
  try {
    asio::aligned_delete(asio::aligned_new(64, kBig));
    return 3;  // the limit left room after all
  } catch (const std::bad_alloc&) {
  }
  const std::uint64_t waits = memory_waits();
  go = true;
  const bool waited = tests::support::eventually([&] { return memory_waits() > waits; });
  const bool held = got.load() == nullptr;
  setrlimit(RLIMIT_AS, &old);
  ours.join();
  if (!waited || !held) return 4;
  if (!ours_refused) return 5;
  if (got.load() == nullptr) return 6;
  asio::aligned_delete(got.load());
  return 0;
}

// Inside a WaitOutShortage operator new waits until memory comes back, on any thread; outside one
// it throws as before. The process's exit status: 0 when all holds.
int operator_new_waited_out_inside_a_scope() {
  std::atomic<bool> go{false};
  std::atomic<void*> got{nullptr};
  std::thread caller([&] {  // not a thread of ours
    while (!go.load()) std::this_thread::yield();
    got = waiting_out_shortage([] { return ::operator new(kBig); });
  });
  const rlimit old = tests::support::limit_address_space_to_room(4 << 20);
  try {
    ::operator delete(::operator new(kBig));
    return 3;
  } catch (const std::bad_alloc&) {
  }
  const std::uint64_t waits = memory_waits();
  go = true;
  const bool waited = tests::support::eventually([&] { return memory_waits() > waits; });
  const bool held = got.load() == nullptr;
  setrlimit(RLIMIT_AS, &old);
  caller.join();
  if (!waited || !held) return 4;
  if (got.load() == nullptr) return 5;
  ::operator delete(got.load());
  return 0;
}

TEST(MemoryWait, AsioMemoryWaitsOnThreadsOfOursAndFailsElsewhere) {
  if (tests::support::kAllocatorEndsOnImpossibleSize) {
    GTEST_SKIP() << "the sanitizers' allocators end the process on a refused mapping";
  }
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::_Exit(shortage_waited_out_on_threads_of_ours()), ::testing::ExitedWithCode(0),
              "");
}

TEST(MemoryWait, OperatorNewWaitsInsideAScopeOnly) {
  if (tests::support::kAllocatorEndsOnImpossibleSize) {
    GTEST_SKIP() << "the sanitizers' allocators end the process on a refused mapping";
  }
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::_Exit(operator_new_waited_out_inside_a_scope()), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace quotarch::common
