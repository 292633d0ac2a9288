// Creation of the shared runtime: sized by the affinity mask, and a refused thread reported as
// an error that the next call recovers from. Each case runs in a fresh process (the runtime is
// made once per process).

#include "runtime/runtime.h"
#include "common/fork_gate.h"
#include "support/address_space.h"
#include "support/sanitizer.h"
#include "support/test_time.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>
#include <vector>

#include <asio/post.hpp>

namespace quotarch::runtime {
namespace {

using namespace std::chrono_literals;

// True when a task posted to the runtime and one posted to the blocking pool both ran.
bool serves(Runtime& rt) {
  std::atomic<int> ran{0};
  asio::post(rt.executor(), [&] { ++ran; });
  asio::post(rt.blocking_pool(), [&] { ++ran; });
  return tests::support::eventually([&] { return ran.load() == 2; }, 5s, 1ms);
}

bool runs_on(const asio::any_io_executor& ex) {
  std::atomic<bool> ran{false};
  asio::post(ex, [&] { ran = true; });
  return tests::support::eventually([&] { return ran.load(); }, 5s, 1ms);
}

class RuntimeProcess : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(RuntimeProcess, OneWorkerPerCpuOfTheAffinityMask) {
  EXPECT_EXIT(
      {
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(sched_getcpu(), &one);
        if (sched_setaffinity(0, sizeof one, &one) != 0) std::_Exit(2);
        auto rt = Runtime::try_shared();
        std::_Exit(rt && (*rt)->worker_count() == 1 && usable_cpu_count() == 1 && serves(**rt)
                       ? 0
                       : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(RuntimeProcess, RefusedThreadIsAnErrorAndTheNextCallStartsTheRest) {
  EXPECT_EXIT(
      {
        // An address-space limit just above what the process uses leaves no room for a
        // thread's stack.
        const rlimit old = tests::support::limit_address_space_to_room(4 << 20);
        auto refused = Runtime::try_shared();
        setrlimit(RLIMIT_AS, &old);
        if (refused) std::_Exit(3);
        const std::string text = refused.error().to_string();
        if (text.find("the async runtime could not be created: ") == std::string::npos) {
          std::_Exit(4);
        }
        auto rt = Runtime::try_shared();
        std::_Exit(rt && (*rt)->worker_count() == usable_cpu_count() && serves(**rt) ? 0 : 5);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(RuntimeProcess, ForkedChildServesOnARuntimeOfItsOwn) {
  if (tests::support::kNoThreadsAfterFork) {
    GTEST_SKIP() << "ThreadSanitizer ends a forked child that starts threads";
  }
  if (tests::support::kForkWhileAllocatingHangs) {
    // Seen under AddressSanitizer: the parent's runtime threads still starting (the sanitizer's
    // own thread set-up allocates) at the fork, and every thread of the child's runtime parked
    // in the allocator's refill on the lock it inherited held.
    GTEST_SKIP() << "AddressSanitizer's allocator lock can be inherited held across fork()";
  }
  EXPECT_EXIT(
      {
        auto parent = Runtime::try_shared();
        if (!parent || !serves(**parent) || !runs_on(connection_executor())) std::_Exit(2);
        const int parent_pid = process_id();
        const pid_t child = fork();
        if (child == 0) {
          // A child left waiting on the parent's threads fails instead of hanging.
          alarm(static_cast<unsigned>(tests::support::scaled(20s).count() / 1000));
          auto rt = Runtime::try_shared();
          const bool ok = rt && *rt != *parent && process_id() == static_cast<int>(getpid()) &&
                          process_id() != parent_pid && serves(**rt) &&
                          runs_on(connection_executor());
          std::_Exit(ok ? 0 : 1);
        }
        int status = 0;
        if (child < 0 || waitpid(child, &status, 0) != child) std::_Exit(3);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) std::_Exit(4);
        auto again = Runtime::try_shared();
        std::_Exit(again && *again == *parent && process_id() == parent_pid && serves(**again)
                       ? 0
                       : 5);
      },
      ::testing::ExitedWithCode(0), "");
}

// A fork waits for a section of the fork gate (a thread being started, a TLS context being made)
// to close: the child sees what the section did, never half of it.
TEST_F(RuntimeProcess, AForkWaitsForAnOpenForkGateSection) {
  EXPECT_EXIT(
      {
        std::atomic<bool> open{false};
        std::atomic<bool> closed{false};
        std::thread holder([&] {
          const common::ForkQuiet quiet;
          open = true;
          std::this_thread::sleep_for(200ms);
          closed = true;
        });
        while (!open.load()) std::this_thread::sleep_for(1ms);
        const pid_t child = fork();
        if (child == 0) std::_Exit(closed.load() ? 0 : 1);
        const bool closed_first = closed.load();
        holder.join();
        int status = 0;
        if (child < 0 || waitpid(child, &status, 0) != child) std::_Exit(3);
        std::_Exit(closed_first && WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : 4);
      },
      ::testing::ExitedWithCode(0), "");
}

// A pending fork holds new sections off, so it waits only for those already open: eight threads
// that open short sections in a loop, one after another, leave no moment without an open one,
// and a fork that waited for such a moment would wait for as long as they go on. The forks are
// bounded: past the bound the openers are stopped (the test fails, and ends).
TEST_F(RuntimeProcess, AForkWaitsOnlyForTheSectionsAlreadyOpen) {
  EXPECT_EXIT(
      {
        constexpr int kOpeners = 8;
        constexpr int kForks = 40;
        std::atomic<bool> stop{false};
        std::atomic<int> forked{0};
        std::vector<std::thread> openers;
        for (int i = 0; i < kOpeners; ++i) {
          openers.emplace_back([&] {
            while (!stop.load(std::memory_order_relaxed)) {
              const common::ForkQuiet quiet;
              const auto until = std::chrono::steady_clock::now() + 50us;
              while (std::chrono::steady_clock::now() < until) {
              }
            }
          });
        }
        bool starved = false;
        std::thread bound([&] {
          const auto until = std::chrono::steady_clock::now() + 120s;
          while (forked.load() < kForks && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(10ms);
          }
          starved = forked.load() < kForks;
          stop = true;
        });
        bool children_ok = true;
        for (int i = 0; i < kForks; ++i) {
          const pid_t child = fork();
          if (child == 0) std::_Exit(0);
          int status = 0;
          children_ok = children_ok && child > 0 && waitpid(child, &status, 0) == child &&
                        WIFEXITED(status) && WEXITSTATUS(status) == 0;
          ++forked;
        }
        bound.join();
        for (auto& t : openers) t.join();
        std::_Exit(starved ? 1 : children_ok ? 0 : 2);
      },
      ::testing::ExitedWithCode(0), "");
}

// Sections nest on a thread, and a thread may fork from inside one: an inner section never
// waits for a pending fork (the fork waits for the outer one), and a fork waits only for the
// others' sections. The child's gate counts its own thread's section, and works on.
TEST_F(RuntimeProcess, SectionsNestAndAThreadForksFromInsideItsOwn) {
  EXPECT_EXIT(
      {
        alarm(60);  // a section that waits for the fork waiting for it fails instead of hanging
        static std::atomic<bool> forking{false};
        // Registered after the gate's: its prepare step runs before the gate's.
        ::pthread_atfork([] { forking = true; }, nullptr, nullptr);
        std::atomic<bool> open{false};
        std::thread holder([&] {
          const common::ForkQuiet outer;
          open = true;
          while (!forking.load()) std::this_thread::sleep_for(1ms);
          // The gate's own step runs next: give it time to count the fork in (a slow machine only
          // makes the case weaker, never wrong).
          std::this_thread::sleep_for(20ms);
          const common::ForkQuiet inner;
        });
        while (!open.load()) std::this_thread::sleep_for(1ms);
        pid_t child;
        {
          const common::ForkQuiet own;
          child = fork();
          if (child == 0) {
            { const common::ForkQuiet nested; }
            if (!tests::support::kNoThreadsAfterFork) {
              std::thread([] { const common::ForkQuiet another; }).join();
            }
            std::_Exit(0);
          }
        }
        holder.join();
        int status = 0;
        if (child < 0 || waitpid(child, &status, 0) != child) std::_Exit(3);
        std::_Exit(WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : 4);
      },
      ::testing::ExitedWithCode(0), "");
}

// CPython ends a thread that attaches to a finalizing interpreter with pthread_exit; on a
// blocking-pool thread that unwinding must end the thread, not the process.
TEST_F(RuntimeProcess, ThreadEndedInsideABlockingJobEndsQuietly) {
  EXPECT_EXIT(
      {
        auto rt = Runtime::try_shared();
        if (!rt) std::_Exit(2);
        std::atomic<bool> entered{false};
        asio::post((*rt)->blocking_pool(), [&] {
          entered = true;
          pthread_exit(nullptr);
        });
        for (int i = 0; i < 5000 && !entered.load(); ++i) std::this_thread::sleep_for(1ms);
        std::this_thread::sleep_for(100ms);  // the unwinding has run by now
        std::_Exit(entered.load() && serves(**rt) ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace quotarch::runtime
