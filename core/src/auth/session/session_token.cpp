#include "auth/session/session_token.h"

#include <optional>

#include "auth/galdor/login.h"
#include "observability/log.h"
#include "observability/metrics.h"

namespace quotarch::auth::session {

SessionToken SessionToken::create(std::string session_id, std::string auth_url,
                                  creds::Credentials creds) {
  using known_secrets::Known;
  Inner inner{std::move(session_id), std::move(auth_url), std::move(creds), 0};
  inner.known_id = Known::secret(inner.session_id);
  return SessionToken(std::make_shared<runtime::RwLock<Inner>>(std::move(inner)),
                      std::make_shared<runtime::Mutex<>>());
}

asio::awaitable<SessionSnapshot> SessionToken::snapshot() const {
  // Free of a refresh's swap (nearly always): read at once, without the lock's wait.
  if (auto now = inner_->try_read()) {
    co_return SessionSnapshot{(*now)->session_id, (*now)->generation};
  }
  auto guard = co_await inner_->read();
  co_return SessionSnapshot{guard->session_id, guard->generation};
}

asio::awaitable<Result<SessionSnapshot>> SessionToken::refresh(const SessionSnapshot& stale) const {
  const std::uint64_t stale_generation = stale.generation;
  {
    auto guard = co_await inner_->read();
    if (guard->generation != stale_generation) {
      co_return SessionSnapshot{guard->session_id, guard->generation};
    }
  }
  auto refreshing = co_await refresh_lock_->lock();

  std::optional<std::string> url;
  std::optional<creds::Credentials> identity;  // the password copy lives in wiped storage
  {
    auto guard = co_await inner_->read();
    if (guard->generation != stale_generation) {
      co_return SessionSnapshot{guard->session_id, guard->generation};
    }
    url.emplace(guard->auth_url);
    identity.emplace(guard->creds);
  }

  auto login = co_await galdor::authenticate_at(*url, *identity);
  if (!login) co_return vexa::unexpected(std::move(login).error());

  SessionSnapshot fresh;
  {
    auto guard = co_await inner_->write();
    guard->session_id = std::move(login->session_id);
    guard->known_previous_id = std::move(guard->known_id);
    guard->known_id = known_secrets::Known::secret(guard->session_id);
    guard->generation += 1;
    fresh = SessionSnapshot{guard->session_id, guard->generation};
  }
  // Counted and logged after the swap's lock is gone: a log sink may take the interpreter
  // lock, and a thread holding it may be waiting on this token.
  observability::metrics::increment_counter(observability::metrics::kAuthRefresh);
  observability::log::info("quotarch::auth::session", "session refreshed after Unauthenticated",
                           {{"version", fresh.generation}});
  co_return fresh;
}

}  // namespace quotarch::auth::session
