#pragma once

// The secrets of this process that no error text may show, whoever made the text: the
// passwords and session ids of the historical clients' sessions, and the login's access key
// (read from its environment variable when a text is screened). A component that quotes a
// server's text in an error (a gRPC status message, a REST error body, a login reply) passes it
// through `screened`, which knows them all; it needs no knowledge of whose request it was.

#include <cstdint>
#include <string>
#include <string_view>

#include "auth/galdor/error_body.h"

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

// `raw` as an error quotes it (galdor::error_body_text with every known secret and e-mail):
// at most 4,096 characters, e-mails masked, or the withheld text when any reading of it holds a
// secret. `cut`: `raw` is what was read of a longer text. `also`: secrets of the caller's own
// beside the known ones.
std::string screened(std::string_view raw, bool cut, const galdor::Secrets& also = {});

}  // namespace quotarch::auth::known_secrets
