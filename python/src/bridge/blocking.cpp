#include "bridge/blocking.h"

#include "runtime/oneshot.h"

namespace quotarch::python::bridge {

const char* const kNestedRuntimeText =
    "Cannot start a runtime from within a runtime. This thread is already driving asynchronous "
    "work (a runtime, pool or decoder thread, or a handler running inside another blocking "
    "call), and blocking it would deadlock.";

namespace detail {

void WaitCore::finish() {
  std::lock_guard lock(mu_);
  done_ = true;
  cv_.notify_all();
}

bool WaitCore::post_job(std::function<void()> job) {
  std::lock_guard lock(mu_);
  if (refusing_ || done_ || job_) return false;
  job_ = std::move(job);
  cv_.notify_all();
  return true;
}

WaitCore::Woken WaitCore::wait_until(std::chrono::steady_clock::time_point until,
                                     std::function<void()>& job) {
  std::unique_lock lock(mu_);
  cv_.wait_until(lock, until, [&] { return done_ || job_; });
  if (done_) return Woken::Done;
  if (job_) {
    job = std::move(job_);
    job_ = nullptr;
    return Woken::Job;
  }
  return Woken::Timeout;
}

void WaitCore::abandon_and_wait() {
  std::function<void()> dropped;  // destroyed unlocked: its references go to the deferred list
  std::unique_lock lock(mu_);
  refusing_ = true;
  dropped = std::move(job_);
  job_ = nullptr;
  cv_.wait(lock, [&] { return done_; });
}

bool WaitCore::done() {
  std::lock_guard lock(mu_);
  return done_;
}

void Released::retake() noexcept {
  if (!state_) return;
  PyEval_RestoreThread(std::exchange(state_, nullptr));
  flush_deferred_releases();
}

std::optional<PyFailure> wait_with_signal_checks(WaitCore& core, Released& released,
                                                 const std::function<void()>& abort) {
  using clock = std::chrono::steady_clock;
  auto next = clock::now() + kSignalSlice;
  for (;;) {
    std::function<void()> job;
    const auto woken = core.wait_until(next, job);
    if (woken == WaitCore::Woken::Done) return std::nullopt;
    if (!can_attach()) {
      job = nullptr;
      abort();
      core.abandon_and_wait();
      return PyFailure::fault(kFinalizingText);
    }
    // No catch-all around the attached part: a thread the interpreter ends while it attaches
    // must be let go.
    PyEval_RestoreThread(released.state());
    flush_deferred_releases();
    std::optional<PyFailure> raised;
    if (woken == WaitCore::Woken::Job) {
      job();
      job = nullptr;  // its references are dropped while attached
    } else if (PyErr_CheckSignals() < 0) {
      raised = PyFailure::take_pending();
    }
    (void)PyEval_SaveThread();
    if (raised) {
      abort();
      core.abandon_and_wait();
      return raised;
    }
    if (woken == WaitCore::Woken::Timeout) next = clock::now() + kSignalSlice;
  }
}

bool wait_bounded(WaitCore& core, std::chrono::steady_clock::duration bound) {
  const auto until = std::chrono::steady_clock::now() + bound;
  std::function<void()> job;
  for (;;) {
    const auto woken = core.wait_until(until, job);
    if (woken == WaitCore::Woken::Done) return true;
    if (woken == WaitCore::Woken::Timeout) return core.done();
    job = nullptr;  // no hand-over on this form
  }
}

}  // namespace detail

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
asio::awaitable<void> Rendezvous::deliver(std::function<void()> job) const {
  auto [tx, rx] = runtime::oneshot::channel<bool>();
  auto sender = std::make_shared<runtime::oneshot::Sender<bool>>(std::move(tx));
  auto handed = [job = std::move(job), sender] {
    job();
    (void)sender->send(true);
  };
  if (!core_->post_job(std::move(handed))) co_return;
  (void)co_await rx.recv();
}
#pragma GCC diagnostic pop

}  // namespace quotarch::python::bridge
