#include "common/fork_gate.h"

#include "common/pages.h"
#include "common/thread_scratch.h"

#include <pthread.h>

#include <condition_variable>
#include <exception>
#include <mutex>
#include <new>

namespace quotarch::common {
namespace {

std::mutex g_mu;
std::condition_variable g_cv;  // a section closed, or a fork is over
int g_open = 0;                // outermost sections open
int g_forks_waiting = 0;       // a fork waiting for the open sections: none opens meanwhile
// This thread's sections, the outermost counted in g_open.
QUOTARCH_INITIAL_EXEC thread_local int t_depth = 0;

void before_fork() {
  std::unique_lock l(g_mu);
  ++g_forks_waiting;
  // A fork from inside a section of the forking thread's own waits only for the others.
  g_cv.wait(l, [] { return g_open == (t_depth > 0 ? 1 : 0); });
  --g_forks_waiting;
  l.release();  // held across the fork: no section opens during it
  pages::before_fork();  // after the sections: one may be freeing a block
}
void after_fork_in_parent() {
  pages::after_fork(false);
  g_mu.unlock();
  g_cv.notify_all();  // the sections held off go on
}
void after_fork_in_child() {
  // The only thread here: the gate starts afresh, with this thread's own section if any.
  new (&g_mu) std::mutex;
  new (&g_cv) std::condition_variable;
  g_open = t_depth > 0 ? 1 : 0;
  g_forks_waiting = 0;
  pages::after_fork(true);
}

[[maybe_unused]] const bool g_registered =
    ::pthread_atfork(before_fork, after_fork_in_parent, after_fork_in_child) == 0;

}  // namespace

void take_runtime_thread_data() noexcept {
  // Reads the thread's exception state, so has it made; the call is declared pure, so its result
  // is kept or the call would be dropped.
  const int uncaught = std::uncaught_exceptions();
  asm volatile("" : : "r"(uncaught));
}

ForkQuiet::ForkQuiet() {
  if (t_depth++ > 0) return;  // inside a section of this thread's: counted already, never waits
  std::unique_lock l(g_mu);
  g_cv.wait(l, [] { return g_forks_waiting == 0; });
  ++g_open;
}

ForkQuiet::~ForkQuiet() {
  if (--t_depth > 0) return;
  std::lock_guard l(g_mu);
  --g_open;
  if (g_forks_waiting > 0) g_cv.notify_all();
}

}  // namespace quotarch::common
