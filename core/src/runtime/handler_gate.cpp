#include "runtime/handler_gate.h"

#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>

namespace quotarch::runtime {

namespace {
// Looks after the request at once this many times (it is usually just back at a wait), then
// once a millisecond, so that a wait that cannot be cancelled is not spun on.
constexpr unsigned kQuickLooks = 16;
}  // namespace

bool HandlerGate::enter() {
  std::lock_guard lock(mu_);
  if (dropped_) {
    ++refusals_;
    return false;
  }
  in_call_ = true;
  return true;
}

void HandlerGate::leave() {
  std::optional<asio::any_io_executor> ex;
  {
    std::lock_guard lock(mu_);
    in_call_ = false;
    if (!std::exchange(held_, false)) return;
    ex = ex_;
  }
  if (ex) asio::post(*ex, [self = shared_from_this()] { self->pass_on(0); });
}

bool HandlerGate::dropped() const {
  std::lock_guard lock(mu_);
  return dropped_;
}

std::uint64_t HandlerGate::refusals() const {
  std::lock_guard lock(mu_);
  return refusals_;
}

void HandlerGate::bind(asio::any_io_executor ex, asio::cancellation_slot body) {
  std::lock_guard lock(mu_);
  ex_ = std::move(ex);
  body_ = body;
  bound_ = true;
}

void HandlerGate::unbind() noexcept {
  std::lock_guard lock(mu_);
  bound_ = false;
  body_ = asio::cancellation_slot();
}

void HandlerGate::drop(asio::cancellation_type type) {
  if (type == asio::cancellation_type::none) return;
  {
    std::lock_guard lock(mu_);
    dropped_ = true;
    if (in_call_) {
      held_ = true;
      return;
    }
  }
  signal_.emit(asio::cancellation_type::terminal);
}

void HandlerGate::pass_on(unsigned tries) {
  std::optional<asio::any_io_executor> ex;
  {
    std::lock_guard lock(mu_);
    if (!bound_) return;  // the request is over
    if (!body_.has_handler()) ex = ex_;
  }
  if (!ex) {
    signal_.emit(asio::cancellation_type::terminal);
    return;
  }
  auto self = shared_from_this();
  if (tries < kQuickLooks) {
    asio::post(*ex, [self, tries] { self->pass_on(tries + 1); });
    return;
  }
  auto timer = std::make_shared<asio::steady_timer>(*ex, std::chrono::milliseconds(1));
  timer->async_wait([self, timer, tries](std::error_code) { self->pass_on(tries + 1); });
}

}  // namespace quotarch::runtime
