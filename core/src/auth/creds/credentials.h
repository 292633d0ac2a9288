#pragma once

// The login identity of one account: an e-mail (trimmed, fully lower-cased) and a password
// (trimmed, case kept, held in a WipedString). It has no text form and is never logged.

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "auth/creds/wiped_string.h"
#include "auth/known_secrets.h"
#include "error/error.h"

namespace quotarch::auth::creds {

// The largest credentials file read: two lines of an e-mail and a password fit many times over,
// and no file of the wrong kind (a log, a disk image) is read whole into memory.
inline constexpr std::size_t kMaxCredentialsFileBytes = 16 * 1024;

class Credentials {
 public:
  // Trims both texts and lower-cases the e-mail. Accepts anything, empty texts included.
  static Credentials make(std::string_view email, WipedString password);
  // Reads the two-line form: line 1 the e-mail, line 2 the password; further lines ignored.
  static Result<Credentials> parse(std::string_view text);
  // Reads and parses a credentials file; the buffer that held the file is wiped. Only a regular
  // file of at most kMaxCredentialsFileBytes is read: anything else (a directory, a FIFO, a
  // device) is refused before it is opened for reading, so the call never waits for a writer
  // and never reads without end.
  static Result<Credentials> from_file(const std::filesystem::path& path);

  std::string_view email() const noexcept { return email_; }
  std::string_view password() const noexcept { return password_.view(); }

 private:
  Credentials(std::string email, WipedString password)
      : email_(std::move(email)), password_(std::move(password)) {
    keep_known();
  }
  // While any copy lives, the screen withholds the password and masks the e-mail in every text
  // a server sends, on every path: the login's own, the live stream's, the flat files'.
  void keep_known();

  std::string email_;
  WipedString password_;
  known_secrets::Known known_password_, known_email_;

 public:
  Credentials(const Credentials& o) : email_(o.email_), password_(o.password_) { keep_known(); }
  Credentials& operator=(const Credentials& o) {
    if (this != &o) *this = Credentials(o);
    return *this;
  }
  Credentials(Credentials&&) noexcept = default;
  Credentials& operator=(Credentials&&) noexcept = default;
  ~Credentials() = default;
};

// `text` without the leading and trailing characters that have the Unicode White_Space
// property.
std::string_view trim_white_space(std::string_view text) noexcept;
// The full Unicode lower-case form of `text` (context-sensitive: a final capital sigma becomes
// the final small sigma).
std::string to_lower_full(std::string_view text);

}  // namespace quotarch::auth::creds
