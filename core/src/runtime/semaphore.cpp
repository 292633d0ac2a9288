/*
 * Keeps a permit count and a queue of waiters under one mutex. An acquire takes permits at once or
 * parks in the queue; a released permit goes through give_back, which serves the queue from its
 * head. Closing fails the queued waiters but leaves the count as it is.
 */
#include "runtime/semaphore.h"

namespace quotarch::runtime {

SemaphorePermit& SemaphorePermit::operator=(SemaphorePermit&& o) noexcept {
  if (this != &o) {
    // Gives back the permits held so far, which overwriting the fields would lose.
    release();
    st_ = std::move(o.st_);
    count_ = std::exchange(o.count_, 0);
  }
  return *this;
}

void SemaphorePermit::forget() noexcept {
  st_.reset();
  count_ = 0;
}

void SemaphorePermit::release() noexcept {
  if (st_ && count_ > 0) st_->give_back(count_);
  st_.reset();
  count_ = 0;
}

namespace detail {

std::optional<AcquireResult> SemaphoreState::try_take_locked(std::size_t want) {
  if (closed) return AcquireResult(vexa::unexpected(AcquireError::Closed));
  // Empty means "wait": with 3 permits free and a head wanting 5, a request for 1 waits too.
  if (!waiters.empty() || permits < want) return std::nullopt;
  permits -= want;
  return AcquireResult(SemaphorePermit(shared_from_this(), want));
}

void SemaphoreState::grant_locked(Wakeups<AcquireResult>& wake) {
  // With 4 permits and waiters wanting 3, 2 and 1, only the first is served: 1 permit is left and
  // the 2 blocks the rest.
  while (!waiters.empty() && permits >= waiters.front().want) {
    const std::size_t n = waiters.front().want;
    permits -= n;
    wake.add(waiters.pop_front(), SemaphorePermit(shared_from_this(), n));
  }
}

void SemaphoreState::give_back(std::size_t n) {
  // Declared before the lock, so destroyed after the unlock.
  Wakeups<AcquireResult> wake;
  std::lock_guard lock(mu);
  permits += n;
  if (!closed) grant_locked(wake);
}

}  // namespace detail

asio::awaitable<vexa::Expected<SemaphorePermit, AcquireError>> Semaphore::acquire(std::size_t n) {
  if (auto now = detail::try_take<detail::AcquireResult>(*st_, n)) co_return std::move(*now);
  co_return co_await detail::park<detail::AcquireResult>(st_, n);
}

vexa::Expected<SemaphorePermit, TryAcquireError> Semaphore::try_acquire(std::size_t n) {
  std::lock_guard lock(st_->mu);
  // Checked first so that a non-empty r below holds a permit, not the Closed error.
  if (st_->closed) return vexa::unexpected(TryAcquireError::Closed);
  auto r = st_->try_take_locked(n);
  if (!r) return vexa::unexpected(TryAcquireError::NoPermits);
  return std::move(**r);
}

void Semaphore::add_permits(std::size_t n) {
  st_->give_back(n);
}

void Semaphore::close() {
  detail::Wakeups<detail::AcquireResult> wake;
  std::lock_guard lock(st_->mu);
  st_->closed = true;
  while (!st_->waiters.empty()) {
    wake.add(st_->waiters.pop_front(), vexa::unexpected(AcquireError::Closed));
  }
}

bool Semaphore::is_closed() const {
  std::lock_guard lock(st_->mu);
  return st_->closed;
}

std::size_t Semaphore::available_permits() const {
  std::lock_guard lock(st_->mu);
  return st_->permits;
}

std::size_t Semaphore::waiting() const {
  std::lock_guard lock(st_->mu);
  return st_->waiters.size();
}

}  // namespace quotarch::runtime
