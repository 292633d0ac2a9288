#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <thread>

#include "common/fork_gate.h"
#include "common/pages.h"
#include "support/address_space.h"
#include "support/sanitizer.h"
#include "support/test_time.h"

namespace quotarch::common {
namespace {

class ThreadStart : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// An address-space limit just above what the process has mapped: no room for a thread's stack.
rlimit tighten() { return tests::support::limit_address_space_to_room(4 << 20); }

// A start that cannot have its thread's memory is an error that says so, and runs nothing; once
// memory is there again, the next start runs.
TEST_F(ThreadStart, WithoutMemoryItIsAnErrorOfWantingMemoryAndTheBodyNeverRuns) {
  EXPECT_EXIT(
      {
        std::atomic<bool> ran{false};
        const rlimit old = tighten();
        try {
          start_thread([&] { ran = true; }).join();
          std::_Exit(3);
        } catch (const std::system_error& e) {
          if (!thread_start_wanted_memory(e)) std::_Exit(4);
        }
        setrlimit(RLIMIT_AS, &old);
        if (ran) std::_Exit(5);
        start_thread([&] { ran = true; }).join();
        std::_Exit(ran ? 0 : 6);
      },
      ::testing::ExitedWithCode(0), "");
}

// Threads started together as start_thread starts one: each runs its own body, and where memory
// gives out part-way the threads started before are kept (and run) and the rest never run; once
// memory is there again, the whole batch starts. The process's exit status: 0 when all holds.
int start_a_pool_as_memory_gives_out() {
  constexpr std::size_t kThreads = 64;
  static std::atomic<int> ran[kThreads];
  const auto body = [](std::size_t i) { return [i] { ++ran[i]; }; };
  const rlimit old = tests::support::limit_address_space_to_room(28 << 20);  // a few stacks
  StartedThreads got = start_threads(kThreads, body);
  setrlimit(RLIMIT_AS, &old);
  if (!got.error || !thread_start_wanted_memory(*got.error)) return 3;
  if (got.threads.size() != kThreads) return 4;
  std::size_t started = 0;
  while (started < kThreads && got.threads[started].joinable()) ++started;
  for (std::size_t i = started; i < kThreads; ++i) {
    if (got.threads[i].joinable()) return 5;  // none after the first refused
  }
  for (std::size_t i = 0; i < started; ++i) got.threads[i].join();
  for (std::size_t i = 0; i < kThreads; ++i) {
    if (ran[i] != (i < started ? 1 : 0)) return 6;
  }
  got = start_threads(kThreads, body);
  if (got.error) return 7;
  for (auto& t : got.threads) t.join();
  for (std::size_t i = 0; i < kThreads; ++i) {
    if (ran[i] != (i < started ? 2 : 1)) return 8;
  }
  return 0;
}

TEST_F(ThreadStart, APoolsThreadsStartTogetherAndKeepThoseStartedWhenMemoryGivesOut) {
  if (tests::support::kStartedThreadEndsWithoutMemory) {
    GTEST_SKIP() << "the sanitizer ends the process when a started thread's own stack is refused";
  }
  EXPECT_EXIT(std::_Exit(start_a_pool_as_memory_gives_out()), ::testing::ExitedWithCode(0), "");
}

// How many threads of this process are named `name`.
int threads_named(const std::string& name) {
  int n = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string got;
    if (comm >> got && got == name) ++n;
  }
  return n;
}

// The cache's trimming thread starts with its first use, not inside a later free (which may
// come after memory ran out); without a thread for it, nothing is kept, and the next use tries
// again.
TEST_F(ThreadStart, TheTrimmerStartsAtTheCachesFirstUse) {
  if (tests::support::kNoThreadsAfterFork) GTEST_SKIP() << "a forked child keeps no block";
  EXPECT_EXIT(
      {
        if (threads_named("pages-trim") != 0) std::_Exit(2);
        const std::size_t bytes = 1 << 20;
        const rlimit old = tighten();
        void* p = pages::allocate(bytes);  // the block fits, the trimmer's stack does not
        setrlimit(RLIMIT_AS, &old);
        if (threads_named("pages-trim") != 0) std::_Exit(3);
        pages::free(p, bytes);
        if (pages::cached_bytes() != 0) std::_Exit(4);  // no trimmer: not kept
        p = pages::allocate(bytes);
        // The thread names itself once it runs, which on a busy machine may come later.
        tests::support::eventually([] { return threads_named("pages-trim") != 0; });
        if (threads_named("pages-trim") != 1) std::_Exit(5);
        pages::free(p, bytes);
        std::_Exit(pages::cached_bytes() > 0 ? 0 : 6);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace quotarch::common
