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
