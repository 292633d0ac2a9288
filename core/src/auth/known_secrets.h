#pragma once

// The secrets of this process that no error text or log line may show, whoever made the text:
// the password of every live set of credentials (and its e-mail, shown masked), the session ids
// of the historical clients' sessions, and the login's access key (registered by the login that
// reads it). The screen reads no environment variable: a host's setenv on another thread frees
// what a getenv reads. A component that quotes a server's text in an error or a log line (a
// gRPC status message, a REST error body, a login reply, a frame's payload) passes it through
// the Screen, which knows them all; it needs no knowledge of whose request it was.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "auth/galdor/error_body.h"
#include "error/server_text.h"
#include "error/text.h"

namespace quotarch::auth::known_secrets {

// One secret or e-mail kept known while the handle lives. Equal texts are kept once.
class Known {
 public:
  Known() noexcept = default;
  // Withheld wherever any reading of a text holds it.
  static Known secret(std::string_view text);
  // Shown masked (redacted_email_prefix).
  static Known email(std::string_view text);

  Known(Known&& o) noexcept : id_(o.id_) { o.id_ = 0; }
  Known& operator=(Known&& o) noexcept;
  Known(const Known&) = delete;
  Known& operator=(const Known&) = delete;
  ~Known() { forget(); }

 private:
  explicit Known(std::uint64_t id) noexcept : id_(id) {}
  static Known add(std::string_view text, bool email);
  void forget() noexcept;
  std::uint64_t id_ = 0;  // 0: holds nothing
};

// Keeps `text` withheld for the rest of the process: a secret of the deployment that is read
// again at each use (the login's access key), registered each time and kept once.
void remember(std::string_view text);

// The one maker of error::ServerText: every text a server sent passes here before an error or a
// log line quotes it.
class Screen {
 public:
  // How much of a server's text the screen reads: the characters shown, with room for the end
  // that it keeps back of a text it sees cut. A longer text is read to this bound; one quoted
  // to fewer characters to read_bytes(max_chars).
  static constexpr std::size_t kReadBytes = 4 * error::kQuotedTextChars;
  static constexpr std::size_t read_bytes(std::size_t max_chars) noexcept {
    return std::min(kReadBytes, 4 * max_chars + kReadBytes / 4);
  }

  // `raw` as an error quotes it (galdor::error_body_text with every known secret and e-mail):
  // at most error::kQuotedTextChars characters, e-mails masked, or the withheld text when any
  // reading of it may hold a secret. `total`: the size of the whole text when `raw` is only its
  // start (what was read of it), else raw.size(). `fields`: the text as the server sent it, when
  // `raw` is what the client made of it (decoded, or one of several fields joined): each field,
  // and all of them joined, are searched as well. `max_chars`: a shorter bound than
  // error::kQuotedTextChars. The forms of the known texts are built at each change of them, of
  // what changed only; a screen never builds them (known_secrets.cpp, `Forms`).
  static error::ServerText text(std::string_view raw, std::uint64_t total,
                                std::span<const std::string_view> fields = {},
                                std::size_t max_chars = error::kQuotedTextChars);
  // Bytes a server sent that are no text (not UTF-8), as their values, "[83, 101, 255]": the
  // bytes the screen shows of them as a text, each form of an e-mail as its mask's bytes, or the
  // withheld mark.
  static error::ServerText byte_values(std::span<const std::uint8_t> bytes);
  // What an error says of a session id or token, which it never quotes: its length.
  static error::ServerText token(std::string_view token);
};

// `raw` screened; `cut`: reading stopped before the text's end (its size unknown).
inline error::ServerText screened(std::string_view raw, bool cut) {
  return Screen::text(raw, raw.size() + (cut ? 1 : 0));
}
// How much of a frame's text (a refusal, a bundle, an Error frame) is quoted: few enough
// characters that the error holding it stays under 4 KiB, whatever the characters are.
inline constexpr std::size_t kFrameTextChars = 1000;
// A frame's payload as text (each ill-formed UTF-8 sequence a U+FFFD), screened; `payload` is
// what was kept of a payload of `total` bytes.
inline error::ServerText screened_payload(std::span<const std::uint8_t> payload,
                                          std::uint64_t total) {
  return Screen::text({reinterpret_cast<const char*>(payload.data()), payload.size()}, total, {},
                      kFrameTextChars);
}

}  // namespace quotarch::auth::known_secrets
