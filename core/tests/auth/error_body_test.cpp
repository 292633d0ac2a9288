// What a login error shows of an error body: nothing of a body that quotes the password or the
// access key in any of the escapes a server or proxy puts on a page, the e-mail only masked,
// at most 4,096 characters, and nothing of a secret that the read bound cut in two.

#include "auth/galdor/error_body.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <vector>

namespace quotarch::auth::galdor {
namespace {

// A password with every character the escapes below treat specially.
constexpr std::string_view kPassword = "p&ss<\"w\xC3\xB6rd>% x+y/1";
constexpr std::string_view kKey = "3f2b8c1e-9d4a-4e7b-8c6f-1a2b3c4d5e6f";
constexpr std::string_view kEmail = "user@example.com";
const LoginSecrets kSecrets{kPassword, kKey, kEmail};

std::string base64(std::string_view text, bool url = false) {
  const char* abc = url ? "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"
                        : "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  const auto byte = [&](std::size_t i) -> std::uint32_t {
    return i < text.size() ? static_cast<unsigned char>(text[i]) : 0u;
  };
  std::string out;
  for (std::size_t i = 0; i < text.size(); i += 3) {
    const std::size_t left = text.size() - i;
    const std::uint32_t v = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
    out += abc[v >> 18 & 63];
    out += abc[v >> 12 & 63];
    out += left > 1 ? abc[v >> 6 & 63] : '=';
    out += left > 2 ? abc[v & 63] : '=';
  }
  return out;
}

// The parts joined (GCC 12 takes `std::string(literal) + literal` for an overflow).
std::string join(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (std::string_view p : parts) out.append(p);
  return out;
}

TEST(LoginErrorBody, NoFormOfASecretIsEverShown) {
  const std::string body =
      "{\"email\":\"user@example.com\",\"password\":\"p&ss<\\\"w\xC3\xB6rd>% x+y/1\"}";
  struct Case {
    const char* what;
    std::string page;
  };
  const std::vector<Case> cases = {
      {"raw", join({"bad password ", kPassword})},
      {"the request body as sent (JSON-escaped)", join({"<pre>", body, "</pre>"})},
      {"HTML-escaped request",
       "<pre>{&quot;password&quot;:&quot;p&amp;ss&lt;\\&quot;w\xC3\xB6rd&gt;% x+y/1&quot;}</pre>"},
      {"HTML numeric references", "p&#38;ss&#x3c;&#34;w&#246;rd&#X3E;% x+y/1"},
      {"URL-encoded request", "GET /?q=p%26ss%3C%5C%22w%C3%B6rd%3E%25%20x%2By/1"},
      {"lower-case hex", "p%26ss%3c%22w%c3%b6rd%3e%25%20x%2by%2f1"},
      {"form-encoded", "password=p%26ss%3C%22w%C3%B6rd%3E%25+x%2By%2F1&x=1"},
      {"URL-encoded HTML page",
       "p%26amp%3Bss%26lt%3B%5C%26quot%3Bw%C3%B6rd%26gt%3B%25%20x%2By%2F1"},
      {"base64 of the request body", join({"body: ", base64(body)})},
      {"base64 of the body, shifted by one byte", join({"body=", base64(join({"x", body}))})},
      {"base64 of the body, shifted by two bytes", join({"body=", base64(join({"xy", body}))})},
      {"base64 glued to the word before it", join({"token", base64(body)})},
      {"base64url of user:password",
       join({"Basic ", base64(join({"user@example.com:", kPassword}), true)})},
      {"JSON-escaped inside base64",
       base64("{\"echo\":\"p&ss<\\\"w\\u00f6rd>% x+y/1\"}")},
      {"the access key in an echoed header", join({"kestrium-key: ", kKey})},
      {"the access key in base64", base64(join({"key=", kKey}))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    for (bool cut : {false, true}) {
      EXPECT_EQ(error_body_text(c.page, kSecrets, cut), kWithheldBody) << c.page;
    }
  }
}

TEST(LoginErrorBody, OtherBodiesAreShownWithTheEmailMasked) {
  struct Case {
    const char* what;
    std::string body;
    std::string shown;
  };
  const std::vector<Case> cases = {
      {"plain", "oops", "oops"},
      {"invalid UTF-8", "a\xFF" "b\xE2\x82", "a\xEF\xBF\xBD" "b\xEF\xBF\xBD"},
      {"the e-mail raw and URL-encoded",
       "no account user@example.com (user%40example.com) here",
       "no account use...@example.com (use...@example.com) here"},
      {"the e-mail HTML-escaped in base64 (its group of four characters goes with it)",
       join({"id=", base64("to: user&#64;example.com")}),
       join({"id=", base64("to: user&#64;example.com").substr(0, 4), "use...@example.com"})},
      {"a page without secrets holding their characters", "<b>5 &lt; 6</b> 100% a+b",
       "<b>5 &lt; 6</b> 100% a+b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(error_body_text(c.body, kSecrets, false), c.shown);
  }
}

TEST(LoginErrorBody, AtMost4096CharactersAndNothingOfASecretCutWhereReadingStopped) {
  const std::string two_bytes = "\xC3\xA9";
  std::string long_page;
  for (int i = 0; i < 5000; ++i) long_page += two_bytes;
  const std::string shown = error_body_text(long_page, kSecrets, false);
  EXPECT_EQ(shown.size(), 4096u * 2);

  // A body of four-byte characters read to its 16 KiB bound: 4,096 characters would reach
  // into the last 8 bytes, the first half of the password.
  const std::string emoji = "\xF0\x9F\x98\x80";
  std::string dense;
  for (int i = 0; i < 4094; ++i) dense += emoji;
  dense += kPassword.substr(0, 8);
  ASSERT_EQ(dense.size(), 16384u);
  const std::string text = error_body_text(dense, kSecrets, true);
  EXPECT_EQ(text.find('p'), std::string::npos);
  EXPECT_GT(text.size(), 8192u);
  // Where the shown part of a cut body ends, no character is cut in two.
  std::string shifted = "a";
  for (int i = 0; i < 4095; ++i) shifted += emoji;
  shifted += "bbb";
  ASSERT_EQ(shifted.size(), 16384u);
  EXPECT_EQ(error_body_text(shifted, kSecrets, true).find("\xEF\xBF\xBD"), std::string::npos);
}

}  // namespace
}  // namespace quotarch::auth::galdor
