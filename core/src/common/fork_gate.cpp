#include "common/fork_gate.h"

#include <pthread.h>

#include <condition_variable>
#include <mutex>
#include <new>

namespace quotarch::common {
namespace {

std::mutex g_mu;
std::condition_variable g_cv;
int g_open = 0;

void before_fork() {
  std::unique_lock l(g_mu);
  g_cv.wait(l, [] { return g_open == 0; });
  l.release();  // held across the fork: no section opens during it
}
void after_fork_in_parent() { g_mu.unlock(); }
void after_fork_in_child() {
  // The only thread here: the gate starts afresh.
  new (&g_mu) std::mutex;
  new (&g_cv) std::condition_variable;
  g_open = 0;
}

[[maybe_unused]] const bool g_registered =
    ::pthread_atfork(before_fork, after_fork_in_parent, after_fork_in_child) == 0;

}  // namespace

ForkQuiet::ForkQuiet() {
  std::lock_guard l(g_mu);
  ++g_open;
}

ForkQuiet::~ForkQuiet() {
  {
    std::lock_guard l(g_mu);
    --g_open;
  }
  g_cv.notify_all();
}

}  // namespace quotarch::common
