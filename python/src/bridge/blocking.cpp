#include "bridge/blocking.h"

#include "runtime/oneshot.h"

namespace quotarch::python::bridge {

namespace detail {

void Released::step() {
  PyEval_RestoreThread(state_);
  stepping_ = true;
}

void Released::step_done() noexcept {
  state_ = PyEval_SaveThread();
  stepping_ = false;
}

void Released::retake() {
  if (!state_) return;
  reattach(std::exchange(state_, nullptr));
  flush_deferred_releases();
}

std::optional<PyFailure> wait_with_signal_checks(WaitCore& core, Released& released,
                                                 const std::function<void()>& abort) {
  auto step = [&released](std::function<void()>& job) -> std::optional<PyFailure> {
    Admission pass;
    if (!pass) return PyFailure::fault(kFinalizingText);  // the job is dropped
    // No catch-all around the attached part: a thread the interpreter ends while it attaches
    // must be let go.
    released.step();
    std::optional<PyFailure> raised;
    // Signals first, so that a Ctrl-C that came while a chunk was on its way ends the call
    // before the handler sees that chunk, and before the releases deferred meanwhile run any
    // finalizer: a signal handler would run inside that Python code, its exception lost there.
    if (check_signals()) raised = PyFailure::take_pending();
    flush_deferred_releases();
    if (!raised && job) {
      job();
      if (PyErr_Occurred()) raised = PyFailure::take_pending();
    }
    job = nullptr;  // run or dropped: its references go while attached
    released.step_done();
    return raised;
  };
  return wait_in_slices<PyFailure>(core, kSignalSlice, step, abort);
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

}  // namespace quotarch::python::bridge
