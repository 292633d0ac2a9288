#include "bridge/settle.h"

#include <cxxabi.h>
#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "bridge/pyref.h"
#include "common/fork_gate.h"
#include "common/thread_name.h"
#include "runtime/first_use.h"
#include "runtime/runtime.h"
#include "runtime/task.h"

namespace quotarch::python::bridge {
namespace {

using Job = std::function<void()>;

class SettleLane {
 public:
  // False when the lane has no thread (the system refused it); `job` is then left with the
  // caller.
  bool push(Job& job) {
    std::unique_lock lock(mu_);
    if (!started_) {
      try {
        common::start_thread([this] { serve(); }).detach();
      } catch (const std::system_error&) {
        return false;  // the next push tries again
      }
      started_ = true;
    }
    jobs_.push_back(std::move(job));
    lock.unlock();
    ready_.notify_one();
    return true;
  }

 private:
  void serve() {
    common::name_this_thread("quotarch-settle");
    std::vector<Job> batch;
    for (;;) {
      {
        std::unique_lock lock(mu_);
        ready_.wait(lock, [this] { return !jobs_.empty(); });
        batch.swap(jobs_);
      }
      // Refused at the gate: the process is ending and the outcomes are dropped. The jobs hold
      // Python references, so they go while attached when they ran.
      const bool ran = run_attached([&] {
        for (Job& job : batch) run_one(job);
        batch.clear();
      });
      if (!ran) batch.clear();
    }
  }

  static void run_one(Job& job) {
    try {
      job();
    } catch (abi::__forced_unwind&) {
      throw;  // the thread is being ended: let it go
    } catch (...) {
      runtime::report_panic("asyncio settle lane", runtime::current_exception_text().view());
    }
  }

  std::mutex mu_;
  std::condition_variable ready_;
  std::vector<Job> jobs_;
  bool started_ = false;
};

std::atomic<SettleLane*> g_lane{nullptr};

// The parent's lane (its thread, its lock) is not the child's: the child makes its own.
[[maybe_unused]] const bool g_lane_reset_at_fork =
    ::pthread_atfork(nullptr, nullptr, [] { g_lane.store(nullptr); }) == 0;

SettleLane* lane() noexcept {
  try {
    return &runtime::first_use(g_lane);
  } catch (...) {
    return nullptr;  // no memory
  }
}

}  // namespace

void settle_soon(Job job) {
  if (SettleLane* l = lane(); l != nullptr && l->push(job)) return;
  (void)runtime::spawn_blocking([job = std::move(job)] { run_attached(job); });
}

}  // namespace quotarch::python::bridge
