#include "flatfiles/watched_socket.h"

namespace quotarch::flatfiles::session {

namespace detail {

void arm(const std::shared_ptr<Watch>& w) {
  w->armed = true;
  w->timer.expires_at(w->deadline);
  w->timer.async_wait([w](const std::error_code&) {
    if (w->stopped) {
      w->armed = false;
      return;
    }
    // Woken early (the deadline moved, or a nearer one replaced it): wait for the current one.
    if (WatchClock::now() < w->deadline) {
      arm(w);
      return;
    }
    w->armed = false;
    w->fired = true;
    std::error_code ignored;
    w->socket.close(ignored);
  });
}

}  // namespace detail

void WatchedSocket::bound_until(WatchClock::time_point deadline, std::string what) {
  auto& w = *w_;
  w.idle = {};
  w.bound = std::move(what);
  const bool nearer = deadline < w.deadline;
  w.deadline = deadline;
  if (!w.armed) {
    detail::arm(w_);
  } else if (nearer) {
    w.timer.cancel();  // the waiting handler re-arms for the new deadline
  }
}

void WatchedSocket::bound_idle(WatchClock::duration idle, std::string what) {
  auto& w = *w_;
  w.bound = std::move(what);
  w.idle = idle;
  const auto deadline = WatchClock::now() + idle;
  const bool nearer = deadline < w.deadline;
  w.deadline = deadline;
  if (!w.armed) {
    detail::arm(w_);
  } else if (nearer) {
    w.timer.cancel();
  }
}

void WatchedSocket::stop() noexcept {
  if (!w_) return;
  w_->stopped = true;
  w_->timer.cancel();
  std::error_code ignored;
  w_->socket.close(ignored);
}

}  // namespace quotarch::flatfiles::session
