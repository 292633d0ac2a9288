#pragma once

// The wait of a blocking bridge call, without the interpreter: the calling thread waits for the
// end of the request in slices, and between slices (and after every job a stream() request
// hands over) runs one step with the interpreter, which may stop the wait with a failure. The
// interpreter steps are injected, so the loop is tested on its own.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <utility>

#include "common/park.h"

namespace quotarch::python::bridge::detail {

// What the waiting thread waits on: the end of the request (after it has been destroyed), and
// the jobs a stream() request hands over to run on the waiting thread. The waiter sleeps on a
// futex word: the end of a request costs its thread one wake and the waiter no lock on the way
// out (a condition variable's waiter re-takes its mutex as contended, so its unlock is a kernel
// call of its own).
class WaitCore {
 public:
  enum class Woken : unsigned char { Done, Job, Timeout };

  // The request is over and destroyed. The waiter is woken after the state is published (the
  // caller's reference keeps this alive meanwhile).
  void finish() {
    done_.store(true, std::memory_order_release);
    word_.wake_all();
  }
  // Hands `job` to the waiting thread; false (the job dropped) once the wait takes no more.
  bool post_job(std::function<void()> job) {
    {
      std::lock_guard lock(mu_);
      if (refusing_ || done() || job_) return false;
      job_ = std::move(job);
    }
    word_.wake_all();
    return true;
  }
  // Waits until the request is over, a job is posted (moved to `job`) or `until` passes.
  Woken wait_until(std::chrono::steady_clock::time_point until, std::function<void()>& job) {
    for (;;) {
      const std::uint32_t token = word_.prepare();
      if (auto woken = look(job)) {
        word_.cancel();
        return *woken;
      }
      const auto left = until - std::chrono::steady_clock::now();
      if (left <= std::chrono::steady_clock::duration::zero()) {
        word_.cancel();
        return Woken::Timeout;
      }
      word_.wait(token, std::chrono::duration_cast<std::chrono::nanoseconds>(left) +
                            std::chrono::nanoseconds(1));
    }
  }
  // Drops a waiting job, refuses later ones, and waits for the end of the request.
  void abandon_and_wait() {
    std::function<void()> dropped;  // destroyed unlocked
    {
      std::lock_guard lock(mu_);
      refusing_ = true;
      dropped = std::exchange(job_, nullptr);
    }
    for (;;) {
      const std::uint32_t token = word_.prepare();
      if (done()) {
        word_.cancel();
        return;
      }
      word_.wait(token);
    }
  }
  bool done() const noexcept { return done_.load(std::memory_order_acquire); }

 private:
  // What the waiter finds now, if anything: the end first, then a job.
  std::optional<Woken> look(std::function<void()>& job) {
    if (done()) return Woken::Done;
    std::lock_guard lock(mu_);
    if (done()) return Woken::Done;
    if (!job_) return std::nullopt;
    job = std::exchange(job_, nullptr);
    return Woken::Job;
  }

  std::atomic<bool> done_{false};
  common::WaitWord word_;
  std::mutex mu_;
  bool refusing_ = false;  // guarded by mu_
  std::function<void()> job_;  // guarded by mu_
};

// Waits until the request is over. After every slice without news (a slice runs from the end of
// the last step) and after every handed-over job, `step(job)` runs once with the job (empty
// after a plain slice), which it runs or drops, and returns a failure to stop the wait: then
// `abort()` runs, the wait goes on until the request is gone, and the failure is returned. A
// request over within its first slice costs no step at all.
template <class Failure, class Step, class Abort>
std::optional<Failure> wait_in_slices(WaitCore& core, std::chrono::steady_clock::duration slice,
                                      Step&& step, Abort&& abort) {
  using clock = std::chrono::steady_clock;
  auto next = clock::now() + slice;
  for (;;) {
    std::function<void()> job;
    const auto woken = core.wait_until(next, job);
    if (woken == WaitCore::Woken::Done) return std::nullopt;
    std::optional<Failure> failed = step(job);
    job = nullptr;
    if (failed) {
      abort();
      core.abandon_and_wait();
      return failed;
    }
    if (woken == WaitCore::Woken::Timeout) next = clock::now() + slice;
  }
}

}  // namespace quotarch::python::bridge::detail
