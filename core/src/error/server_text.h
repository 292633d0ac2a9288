#pragma once

// A text that a server sent (a body, a frame's payload, a status message, a header), as an
// error or a log line may quote it. Only the secret screen (auth/known_secrets.h) makes one:
// bounded to error::kQuotedTextChars characters, valid UTF-8, e-mails masked, and withheld
// whole when any reading of it holds a secret of the process. Errors and log lines that quote
// a server take this type, never a plain string, so no path can quote a server raw.
//
// How a new site is kept from quoting raw bytes: a log field takes a text only as a string
// literal, a ServerText, or `log::Value::ours(text)` for a text the client composed from its
// own data (a setting, a host name, an enum's name, its own error's text); a plain string does
// not compile. An error slot that by its meaning holds a server's text (a gRPC status message,
// a flat-file refusal, a REST header) is a ServerText, and a message that quotes a server
// after words of the client's is made by a factory taking the ServerText (e.g.
// Error::strevo(kind, lead, quoted)). So a text a peer sent reaches an error or a log line only
// through the screen, or through an `ours(` that a reviewer sees; `ours` never wraps bytes a
// peer sent, whole or in part, nor a library's text that may hold them (curl's error buffer).

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace quotarch::auth::known_secrets {
class Screen;
}

namespace quotarch::error {

class ServerText {
 public:
  // Nothing quoted.
  ServerText() = default;

  std::string_view view() const noexcept { return text_; }
  const std::string& str() const noexcept { return text_; }
  bool empty() const noexcept { return text_.empty(); }
  // Bytes of the server's text that are not shown: what the bound cut, or all of it when
  // withheld. 0 when the text is shown whole.
  std::uint64_t cut_bytes() const noexcept { return cut_bytes_; }
  // The text quoted a secret and is shown as the withheld mark.
  bool withheld() const noexcept { return withheld_; }

  friend bool operator==(const ServerText&, const ServerText&) = default;
  friend bool operator==(const ServerText& a, std::string_view b) noexcept { return a.text_ == b; }

 private:
  friend class auth::known_secrets::Screen;
  ServerText(std::string text, std::uint64_t cut_bytes, bool withheld)
      : text_(std::move(text)), cut_bytes_(cut_bytes), withheld_(withheld) {}

  std::string text_;
  std::uint64_t cut_bytes_ = 0;
  bool withheld_ = false;
};

}  // namespace quotarch::error
