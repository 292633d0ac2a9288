#include "strevo/wake/wake.h"

#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include "observability/log.h"

namespace quotarch::strevo::wake {

namespace {

constexpr std::string_view kTarget = "quotarch::strevo";

sigset_t pipe_set() noexcept {
  sigset_t s;
  sigemptyset(&s);
  sigaddset(&s, SIGPIPE);
  return s;
}

bool sigpipe_pending() noexcept {
  sigset_t pending;
  sigemptyset(&pending);
  return sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1;
}

}  // namespace

void close_fd(int fd) noexcept {
  if (fd >= 0) ::close(fd);
}

void block_sigpipe_on_this_thread() noexcept {
  const sigset_t s = pipe_set();
  pthread_sigmask(SIG_BLOCK, &s, nullptr);
}

WakeFd::~WakeFd() { close_fd(fd_); }

void WakeFd::signal() noexcept {
  if (pending_.exchange(true, std::memory_order_acq_rel)) return;
  write_byte();
}

void WakeFd::signal_end() noexcept {
  pending_.store(true, std::memory_order_release);
  write_byte();
}

void WakeFd::write_byte() noexcept {
  if (fd_ < 0) return;
  // A pipe whose reader has gone answers EPIPE and raises SIGPIPE, which kills a process that
  // does not ignore it. Keep the signal blocked around the write and take back the one this
  // write raised, leaving a SIGPIPE that was pending before untouched.
  const sigset_t s = pipe_set();
  sigset_t old;
  pthread_sigmask(SIG_BLOCK, &s, &old);
  const bool was_pending = sigpipe_pending();
  const std::uint8_t byte = 0x01;
  const ssize_t n = ::write(fd_, &byte, 1);
  const int err = n < 0 ? errno : 0;
  if (err == EPIPE && !was_pending) {
    const timespec zero{0, 0};
    while (sigtimedwait(&s, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (n < 0 && err != EAGAIN && err != EWOULDBLOCK && err != EPIPE) {
    observability::log::warn(kTarget,
                             "wake-fd write failed; async reader may miss a wake-up until the "
                             "next push",
                             {{"errno", err}});
  }
}

}  // namespace quotarch::strevo::wake
