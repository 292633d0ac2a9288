#include "strevo/client/joiner.h"

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

#include "common/fork_gate.h"
#include "common/thread_name.h"

namespace quotarch::strevo::joiner {
namespace {

struct Joiner {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::function<void()>> jobs;  // under mu
};

// Never freed: its thread waits on it for the rest of the process's life. A forked child has no
// such thread, and starts one of its own.
std::atomic<Joiner*> g_joiner{nullptr};
std::mutex g_start_mu;

[[maybe_unused]] const bool g_fork_handler_installed = ::pthread_atfork(nullptr, nullptr, [] {
  g_joiner.store(nullptr);
  new (&g_start_mu) std::mutex;
}) == 0;

// Runs the queued jobs in turn, for ever; allocates nothing of its own.
void serve(Joiner& j) {
  std::vector<std::function<void()>> now;
  for (;;) {
    {
      std::unique_lock l(j.mu);
      j.cv.wait(l, [&] { return !j.jobs.empty(); });
      now.swap(j.jobs);
    }
    for (auto& job : now) job();
    now.clear();
  }
}

}  // namespace

void start() noexcept {
  if (g_joiner.load(std::memory_order_acquire) != nullptr) return;
  std::lock_guard l(g_start_mu);
  if (g_joiner.load(std::memory_order_relaxed) != nullptr) return;
  auto* j = new (std::nothrow) Joiner;
  if (j == nullptr) return;
  try {
    common::start_thread([j] {
      common::name_this_thread("strevo-shutdown-detach");
      serve(*j);
    }).detach();
  } catch (const std::exception&) {
    delete j;  // no thread: the next start tries again
    return;
  }
  g_joiner.store(j, std::memory_order_release);
}

bool hand_off(std::function<void()>& job) noexcept {
  Joiner* j = g_joiner.load(std::memory_order_acquire);
  if (j == nullptr) return false;
  {
    std::lock_guard l(j->mu);
    try {
      j->jobs.push_back(std::move(job));
    } catch (const std::bad_alloc&) {
      return false;  // the move happens only once the room is there
    }
  }
  j->cv.notify_one();
  return true;
}

}  // namespace quotarch::strevo::joiner
