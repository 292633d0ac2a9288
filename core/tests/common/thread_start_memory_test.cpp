// A thread start that the system refuses for want of memory is told from a limit on threads.

#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/resource.h>

#include <cstddef>
#include <cstdlib>
#include <system_error>

#include "common/fork_gate.h"
#include "support/address_space.h"

namespace quotarch::common {
namespace {

// Room for a thread's stack alone, not for its guard and thread-local blocks beside it: the
// start is refused for memory, as with no room at all. The process's exit status: 0 when so.
int start_with_room_for_the_stack_alone() {
  std::size_t stack = 0;
  pthread_attr_t attr;
  if (pthread_getattr_default_np(&attr) != 0) return 2;
  pthread_attr_getstacksize(&attr, &stack);
  pthread_attr_destroy(&attr);
  const rlimit old = tests::support::limit_address_space_to_room(stack);
  try {
    start_thread([] {}).join();
    return 3;
  } catch (const std::system_error& e) {
    setrlimit(RLIMIT_AS, &old);
    return thread_start_wanted_memory(e) ? 0 : 4;
  }
}

TEST(ThreadStartMemory, RoomForTheStackAloneIsStillWantOfMemory) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::_Exit(start_with_room_for_the_stack_alone()), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace quotarch::common
