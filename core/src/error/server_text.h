#pragma once

// A text that a server sent (a body, a frame's payload, a status message, a header), as an
// error or a log line may quote it. Only the secret screen (auth/known_secrets.h) makes one:
// bounded to error::kQuotedTextChars characters (or the shorter bound a site asks for), valid
// UTF-8, e-mails masked, and withheld whole when any reading of it holds a secret of the
// process.
//
// How no path quotes a server raw: every text an Error carries is an error::Message
// (error/message.h) and every log field's text a log::Value (observability/log.h), and both are
// made only of a string literal (read byte by byte at compile time), a ServerText, integers,
// and the one marked door `error::ours(text)` for a text the client composed from its own
// values. A std::string, a string_view, a const char* or an array filled at run time does not
// compile (core/tests/error/refused_texts.cpp keeps it so), so a text a peer sent reaches an
// error or a log line only through the screen, or through an `ours(` that a reviewer sees;
// `ours` never wraps bytes a peer sent, whole or in part, nor a library's text that may hold
// them (curl's error buffer, an exception's what()): those are screened where they enter.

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

  // The text in double quotes with backslash escapes (error::quoted): still the screen's.
  ServerText quoted() const;
  // The text up to its first line feed (and a carriage return before it); what follows counts
  // as cut.
  ServerText first_line() const;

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
