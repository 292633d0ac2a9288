#pragma once

// The historical client's current Galdor session, shared by every request. Each attempt takes
// a snapshot (session id + generation); after an Unauthenticated reply the attempt asks for a
// refresh naming its stale snapshot, and the token logs in again: one login at a time however
// many requests fail together, and none when the generation has already moved on.

#include <asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <string>

#include "auth/creds/credentials.h"
#include "auth/known_secrets.h"
#include "error/error.h"
#include "runtime/lock.h"

namespace quotarch::auth::session {

struct SessionSnapshot {
  std::string session_id;
  std::uint64_t generation = 0;
};

class SessionToken {
 public:
  // Generation 0 with the id of the first login, the URL it used and a copy of the identity.
  static SessionToken create(std::string session_id, std::string auth_url,
                             creds::Credentials creds);

  // The current session; waits only behind a refresh's swap.
  asio::awaitable<SessionSnapshot> snapshot() const;

  // Logs in again unless the generation moved past `stale` already; returns the current
  // session or the login's error (the token then stays as it was). Cancel-safe at every wait.
  asio::awaitable<Result<SessionSnapshot>> refresh(const SessionSnapshot& stale) const;

 private:
  struct Inner {
    std::string session_id;
    std::string auth_url;
    creds::Credentials creds;
    std::uint64_t generation = 0;
    // No error text shows these: the password, the e-mail unmasked, the current session id and
    // the one before it (a late reply of the old session may still quote it).
    known_secrets::Known known_id, known_previous_id;  // the credentials keep theirs
  };

  SessionToken(std::shared_ptr<runtime::RwLock<Inner>> inner,
               std::shared_ptr<runtime::Mutex<>> refresh_lock)
      : inner_(std::move(inner)), refresh_lock_(std::move(refresh_lock)) {}

  std::shared_ptr<runtime::RwLock<Inner>> inner_;
  std::shared_ptr<runtime::Mutex<>> refresh_lock_;  // held by the task that is refreshing
};

}  // namespace quotarch::auth::session
