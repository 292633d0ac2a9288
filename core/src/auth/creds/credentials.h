#pragma once

// The login identity of one account: an e-mail (trimmed, fully lower-cased) and a password
// (trimmed, case kept, held in a WipedString). It has no text form and is never logged.

#include <filesystem>
#include <string>
#include <string_view>

#include "auth/creds/wiped_string.h"
#include "error/error.h"

namespace quotarch::auth::creds {

class Credentials {
 public:
  // Trims both texts and lower-cases the e-mail. Accepts anything, empty texts included.
  static Credentials make(std::string_view email, WipedString password);
  // Reads the two-line form: line 1 the e-mail, line 2 the password; further lines ignored.
  static Result<Credentials> parse(std::string_view text);
  // Reads and parses a credentials file; the buffer that held the file is wiped.
  static Result<Credentials> from_file(const std::filesystem::path& path);

  std::string_view email() const noexcept { return email_; }
  std::string_view password() const noexcept { return password_.view(); }

 private:
  Credentials(std::string email, WipedString password)
      : email_(std::move(email)), password_(std::move(password)) {}

  std::string email_;
  WipedString password_;
};

// `text` without the leading and trailing characters that have the Unicode White_Space
// property.
std::string_view trim_white_space(std::string_view text) noexcept;
// The full Unicode lower-case form of `text` (context-sensitive: a final capital sigma becomes
// the final small sigma).
std::string to_lower_full(std::string_view text);

}  // namespace quotarch::auth::creds
