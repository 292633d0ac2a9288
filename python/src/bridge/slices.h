#pragma once

// The wait of a blocking bridge call, without the interpreter: the calling thread waits for the
// end of the request in slices, and between slices (and after every job a stream() request
// hands over) runs one step with the interpreter, which may stop the wait with a failure. The
// interpreter steps are injected, so the loop is tested on its own.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <utility>

namespace quotarch::python::bridge::detail {

// What the waiting thread waits on: the end of the request (after it has been destroyed), and
// the jobs a stream() request hands over to run on the waiting thread.
class WaitCore {
 public:
  enum class Woken : unsigned char { Done, Job, Timeout };

  // The request is over and destroyed. The waiter is woken after the unlock, so that it does
  // not wake only to wait for the lock (the caller's reference keeps this alive meanwhile).
  void finish() {
    {
      std::lock_guard lock(mu_);
      done_ = true;
    }
    cv_.notify_all();
  }
  // Hands `job` to the waiting thread; false (the job dropped) once the wait takes no more.
  bool post_job(std::function<void()> job) {
    std::lock_guard lock(mu_);
    if (refusing_ || done_ || job_) return false;
    job_ = std::move(job);
    cv_.notify_all();
    return true;
  }
  // Waits until the request is over, a job is posted (moved to `job`) or `until` passes.
  Woken wait_until(std::chrono::steady_clock::time_point until, std::function<void()>& job) {
    std::unique_lock lock(mu_);
    cv_.wait_until(lock, until, [&] { return done_ || job_; });
    if (done_) return Woken::Done;
    if (job_) {
      job = std::exchange(job_, nullptr);
      return Woken::Job;
    }
    return Woken::Timeout;
  }
  // Drops a waiting job, refuses later ones, and waits for the end of the request.
  void abandon_and_wait() {
    std::function<void()> dropped;  // destroyed unlocked
    std::unique_lock lock(mu_);
    refusing_ = true;
    dropped = std::exchange(job_, nullptr);
    cv_.wait(lock, [&] { return done_; });
  }
  bool done() {
    std::lock_guard lock(mu_);
    return done_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  bool refusing_ = false;
  std::function<void()> job_;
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
