#pragma once

// The accounts the screen's benches make: a Credentials with a 30-byte password and an e-mail.

#include <time.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

#include "auth/creds/credentials.h"

namespace quotarch::bench {

// The words a password is made of, in turn: ASCII, Latin-1, Cyrillic and CJK.
inline constexpr std::string_view kPasswordWords[] = {
    "x+y", "w\xC3\xB6rd-\xC3\xA9t\xC3\xA9", "\xD0\xBF\xD0\xB0\xD1\x80\xD0\xBE\xD0\xBB\xD1\x8C",
    "\xE5\xAF\x86\xE7\xA0\x81"};

struct AccountTexts {
  std::string email, password;
};
// Account `i`'s texts: a 30-byte password of `word` repeated after the account's number, and an
// e-mail.
inline AccountTexts account_texts(std::size_t i, std::string_view word) {
  std::string password = std::to_string(i * 7919 % 100003) + "-";
  while (password.size() + word.size() <= 30) password += word;
  while (password.size() < 30) password += static_cast<char>('0' + password.size() % 10);
  return {"acct" + std::to_string(i) + "@fund.example.com", std::move(password)};
}
inline auth::creds::Credentials account_of(std::size_t i, std::string_view word) {
  AccountTexts t = account_texts(i, word);
  return auth::creds::Credentials::make(t.email, auth::creds::WipedString(t.password));
}
inline std::string_view heavy_word(std::size_t i) { return kPasswordWords[2 + i % 2]; }
// ASCII, Latin-1, Cyrillic and CJK passwords in turn.
inline auth::creds::Credentials account(std::size_t i) { return account_of(i, kPasswordWords[i % 4]); }
// Cyrillic and CJK passwords in turn: the most forms a text has.
inline auth::creds::Credentials heavy_account(std::size_t i) {
  return account_of(i, heavy_word(i));
}

inline double thread_cpu_ms() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

}  // namespace quotarch::bench
