#pragma once

// What an error shows of a text a server sent: a login's error body or session id, a gRPC
// status message, a REST error body. Some servers and proxies quote the request back on their
// error page, escaped for the page: as JSON or a Python bytes repr, as HTML, in a URL, a form or
// quoted-printable, in base64 (wrapped or not, up to three times), in UTF-16, or several of these
// in turn, in any order. A text that may hold a secret in any of these forms is not shown at all;
// an e-mail is shown only masked, as everywhere else.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include "auth/galdor/secret_forms.h"
#include "error/text.h"

namespace quotarch::auth::galdor {

// What stands in the message for a text that holds a form of a secret. A short secret is found
// in texts that never meant it, hence "may".
inline constexpr std::string_view kWithheldBody =
    "<withheld: the reply may quote the request's credentials>";

// The text as an error message shows it: at most error::kQuotedTextChars characters, each
// invalid UTF-8 sequence as U+FFFD, every form of an e-mail masked; kWithheldBody when any
// form of a secret is in it. `cut`: reading stopped before the text's end. The last bytes read
// are then never shown, so a secret cut in two where reading stopped is still seen whole.
// `fields`: other forms of the same text that are searched as well, each alone and all of them
// joined (the fields of a header a server sent apart, a text before the client decoded it).
// `raw_shown`, when given, is set to how many bytes of `raw` the result shows (0 when withheld).
// `max_chars`: fewer characters than error::kQuotedTextChars, where the text must be shorter.
std::string error_body_text(std::string_view raw, const SecretForms& forms, bool cut,
                            std::span<const std::string_view> fields = {},
                            std::size_t* raw_shown = nullptr,
                            std::size_t max_chars = error::kQuotedTextChars);
// The same for the forms of several automata, each without the texts gone from it.
std::string error_body_text(std::string_view raw, std::span<const FormsLayer> layers, bool cut,
                            std::span<const std::string_view> fields = {},
                            std::size_t* raw_shown = nullptr,
                            std::size_t max_chars = error::kQuotedTextChars);
// The bytes of `raw` that error_body_text(raw, layers, cut) shows, as they are rather than made
// valid UTF-8, each form of an e-mail as its mask; none when it withholds the text. `raw_shown`:
// as error_body_text's.
std::optional<std::string> error_body_bytes(std::string_view raw,
                                            std::span<const FormsLayer> layers, bool cut,
                                            std::size_t* raw_shown = nullptr);
// The same for secrets whose forms are built for this one text.
std::string error_body_text(std::string_view raw, const Secrets& secrets, bool cut,
                            std::span<const std::string_view> fields = {},
                            std::size_t* raw_shown = nullptr,
                            std::size_t max_chars = error::kQuotedTextChars);

}  // namespace quotarch::auth::galdor
