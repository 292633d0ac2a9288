// A decode pool's start that memory refuses part-way: nothing is left running or waited on, and
// what is reported says that memory ran out.

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <new>
#include <string>
#include <vector>

#include "grpc/decoder_pool.h"
#include "grpc/stage_pipeline.h"
#include "support/address_space.h"
#include "support/sanitizer.h"
#include "support/test_time.h"

namespace quotarch::grpc {
namespace {

using stage_pipeline::NamedThread;

// Starts three threads whose names are refused from the `refused`-th on; each body waits, for a
// bound only, for what the caller still holds (as a pool's workers wait on a queue it has not
// closed yet). The process's exit status: 0 when the refusal left no thread started.
int start_with_a_name_refused(int refused) {
  static std::atomic<bool> released{false};
  static std::atomic<int> ran{0};
  std::vector<NamedThread> out;
  int names = 0;
  try {
    (void)NamedThread::spawn_all(
        3,
        [&](std::size_t i) {
          if (names++ == refused) throw std::bad_alloc();
          return "pool-start-test-" + std::to_string(i);
        },
        [](std::size_t) -> std::function<void()> {
          return [] {
            ++ran;
            (void)tests::support::eventually([] { return released.load(); });
          };
        },
        out);
    return 3;
  } catch (const std::bad_alloc&) {
  }
  released = true;
  if (!out.empty()) return 4;
  return ran.load() == 0 ? 0 : 5;
}

// Whichever name cannot be had, the start fails before any thread runs: no unwind joins a thread
// that waits on what the unwind still holds.
TEST(PoolStart, ANameThatCannotBeHadLeavesNoThreadToJoin) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (int refused = 0; refused < 3; ++refused) {
    SCOPED_TRACE(refused);
    EXPECT_EXIT(std::_Exit(start_with_a_name_refused(refused)), ::testing::ExitedWithCode(0), "");
  }
}

// A ring that this machine could hold but whose slots memory cannot give now is memory running
// out, with the ring named, not a setting to mend. The process's exit status: 0 when all holds.
int ring_refused_for_memory() {
  const rlimit old = tests::support::limit_address_space_to_room(32 << 20);  // a stack, no ring
  auto pool = decoder_pool::DecoderPool::new_two_stage(1, std::size_t{1} << 22, 1, 1);
  setrlimit(RLIMIT_AS, &old);
  if (pool) return 3;
  const Error e = Error::from(pool.error());
  std::fprintf(stderr, "%s\n", e.to_string().c_str());
  if (!error::says_out_of_memory(e)) return 4;
  return e.to_string() == "IO error: decoder ring of 4194304 slots: out of memory" ? 0 : 5;
}

TEST(PoolStart, ARingMemoryCannotGiveNowIsWantOfMemory) {
  if (tests::support::kAllocatorEndsOnImpossibleSize) {
    GTEST_SKIP() << "the sanitizers' allocators end the process on a refused mapping";
  }
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::_Exit(ring_refused_for_memory()), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace quotarch::grpc
