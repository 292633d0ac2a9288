#pragma once

// The Galdor login: one HTTPS POST of {"email","password"} that yields a session id and the
// account's subscription tiers. Up to three attempts, repeated (after 2 s) only when the
// connection could not be made or the attempt timed out.
//
// Deployment settings, read at every login:
//   VANTREL_GALDOR_ACCESS_KEY  the access key sent as "KESTRIUM-KEY" (a UUID in canonical form);
//                              the login fails with a clear error when it is not set.
//   SSL_CERT_FILE              a PEM bundle that replaces the system trust store for the login
//                              (how tests trust their own CA); verification is never turned off.

#include <asio/awaitable.hpp>
#include <string>
#include <string_view>

#include "auth/creds/credentials.h"
#include "auth/creds/wiped_string.h"
#include "auth/galdor/reply.h"
#include "error/error.h"

namespace quotarch::auth::galdor {

inline constexpr std::string_view kAccessKeyVariable = "VANTREL_GALDOR_ACCESS_KEY";
inline constexpr std::string_view kCaFileVariable = "SSL_CERT_FILE";

// The request body: borrowed from the credentials, written as compact JSON.
struct AuthRequest {
  std::string_view email;
  std::string_view password;

  // Appends {"email":"…","password":"…"}: quote, backslash and U+0000..U+001F escaped, all
  // else as UTF-8. `out` is wiped storage because the body holds the password.
  void write_json(creds::WipedString& out) const;
};

// A failure of the HTTPS client before any reply arrived.
struct HttpFailure {
  bool connect = false;  // it happened while connecting (name, TCP or TLS)
  bool timeout = false;  // the connect or the total timeout ran out
  bool final = false;    // a repeat cannot help: the certificate or the TLS version was refused
  error::Message description;
};

// True when a repeated attempt may succeed: a failure to connect or a timeout, unless the
// server's certificate failed verification or the server shares no TLS version with us.
bool is_transient_network_error(const HttpFailure& failure) noexcept;

// "abc...@example.com" from "abcdef@example.com" (three Unicode scalars of the local part);
// "<redacted>" without an "@" or with an empty side. The only form an e-mail is logged in.
std::string redacted_email_prefix(std::string_view email);

// Logs in at `url` (used as given). Runs on the shared runtime; the HTTPS exchange itself runs
// on the blocking pool, so no runtime thread blocks. Dropping the awaiting coroutine abandons
// the request in flight. `url` and `creds` must outlive the wait.
asio::awaitable<Result<AuthResponse>> authenticate_at(std::string_view url,
                                                      const creds::Credentials& creds);

}  // namespace quotarch::auth::galdor
