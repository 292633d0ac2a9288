#pragma once

// What a login error shows of an error reply's body. Some servers and proxies quote the request
// back on their error page, escaped for the page: as JSON, HTML, in a URL or form, in base64, or
// several of these in turn. A body that holds the password or the access key in any of these
// forms is not shown at all; the e-mail is shown only masked, as everywhere else.

#include <cstddef>
#include <string>
#include <string_view>

namespace quotarch::auth::galdor {

// The texts of one login that an error must not show as they are.
struct LoginSecrets {
  std::string_view password;
  std::string_view access_key;
  std::string_view email;  // shown as redacted_email_prefix
};

// What stands in the message for a body that quotes a secret.
inline constexpr std::string_view kWithheldBody =
    "<withheld: the reply quotes the request's credentials>";

// The body as the error message shows it: at most error::kQuotedTextChars characters, each
// invalid UTF-8 sequence as U+FFFD, every form of the e-mail masked; kWithheldBody when any
// form of a secret is in it. `cut`: reading stopped before the body's end. The last bytes read
// are then never shown, so a secret cut in two where reading stopped is still seen whole.
std::string error_body_text(std::string_view raw, const LoginSecrets& secrets, bool cut);

}  // namespace quotarch::auth::galdor
