// What an error shows of a server's text: nothing of a text that quotes a secret (the password,
// the access key, a session id) in any of the escapes a server or proxy puts on a page, the
// e-mail only masked, at most 4,096 characters, and nothing of a secret that the read bound cut
// in two; the process-wide list of known secrets behind every such text.

#include "auth/galdor/error_body.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "auth/galdor/login.h"
#include "auth/known_secrets.h"
#include "auth/utf8.h"
#include "error/text.h"
#include "support/test_time.h"

namespace quotarch::auth::galdor {
namespace {

// A password with every character the escapes below treat specially.
constexpr std::string_view kPassword = "p&ss<\"w\xC3\xB6rd>% x+y/1";
constexpr std::string_view kKey = "3f2b8c1e-9d4a-4e7b-8c6f-1a2b3c4d5e6f";
constexpr std::string_view kEmail = "user@example.com";
const Secrets kSecrets{{kPassword, kKey}, {kEmail}};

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

// `text` (UTF-8) in UTF-16, little- or big-endian.
std::string utf16(std::string_view text, bool little) {
  std::string out;
  append_utf16(out, text, little);
  return out;
}

// `text` cut into lines of `width` characters, each ended by `eol`.
std::string wrapped(std::string_view text, std::size_t width, std::string_view eol) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); i += width) {
    out.append(text.substr(i, width)).append(eol);
  }
  return out;
}

// The parts joined (GCC 12 takes `std::string(literal) + literal` for an overflow).
// Each byte of `bytes` written with the printf `format` (an escape of one byte).
std::string each(std::string_view bytes, const char* format) {
  std::string out;
  for (const char c : bytes) {
    char unit[16];
    std::snprintf(unit, sizeof unit, format, static_cast<unsigned char>(c));
    out += unit;
  }
  return out;
}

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
      {"HTML named references past the few an escaper of markup writes",
       "p&amp;ss&lt;&quot;w&ouml;rd&gt;&percnt; x&plus;y&sol;1"},
      {"a Latin-1 name without its semicolon", "p&amp;ss&lt;&quot;w&oumlrd&gt;% x+y/1"},
      {"a Python bytes repr", "b'p&ss<\"w\\xc3\\xb6rd>% x+y/1'"},
      {"a Python bytes repr of the request body",
       "b'{\"email\":\"user@example.com\",\"password\":\"p&ss<\\\\\"w\\xc3\\xb6rd>% x+y/1\"}'"},
      {"quoted-printable", "password=3Dp&ss<\"w=C3=B6rd>=25 x+y/1"},
      {"quoted-printable with a soft line break inside",
       "p&ss<\"w=C3=\r\n=B6rd>% x+y/1"},
      {"UTF-16LE from an odd byte", join({"x", utf16(join({"pw: ", kPassword}), true)})},
      {"UTF-16BE", utf16(join({"<p>", kPassword, "</p>"}), false)},
      {"UTF-16LE in base64", base64(utf16(join({"key=", kKey}), true))},
      {"base64 of base64", join({"data: ", base64(base64(body))})},
      {"base64 of base64 of base64", join({"data: ", base64(base64(base64(body)))})},
      {"the access key in base64 three times", base64(base64(base64(kKey)))},
      {"UTF-16LE of the password alone (its non-ASCII letter has a zero high byte only)",
       join({"<p>", utf16(kPassword, true), "</p>"})},
      {"MIME base64 wrapped at 76 columns", wrapped(base64(body), 76, "\r\n")},
      {"PEM-style base64 wrapped at 64 columns", wrapped(base64(join({"zz", body})), 64, "\n")},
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
      {"escapes of every reading, none holding a secret",
       "M&ouml;we \\xc3\\xb6 =C3=B6 a=\r\nb cGFzcw==\nZm9v",
       "M&ouml;we \\xc3\\xb6 =C3=B6 a=\r\nb cGFzcw==\nZm9v"},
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

// A password outside Latin-1 has no zero high byte in UTF-16, so nothing marks the body as
// UTF-16: its UTF-16 forms are looked for as they are, in the body and inside base64.
TEST(LoginErrorBody, ANonLatinPasswordInUtf16IsWithheld) {
  const std::string cyrillic = "\xD0\xBF\xD0\xB0\xD1\x80\xD0\xBE\xD0\xBB\xD1\x8C-7";
  const Secrets secrets{{cyrillic}, {}};
  for (const bool little : {true, false}) {
    SCOPED_TRACE(little ? "LE" : "BE");
    for (const std::string& page :
         {join({"500: ", utf16(cyrillic, little)}), join({"x", utf16(cyrillic, little), "y"}),
          base64(join({"id=", utf16(cyrillic, little)}))}) {
      EXPECT_EQ(error_body_text(page, secrets, false), kWithheldBody);
    }
  }
  EXPECT_EQ(error_body_text(utf16("other", true), secrets, false), utf16("other", true));
}

// The readings compose in any order: UTF-16 is a step like the others, of any secret, ASCII ones
// included, and a UTF-16 text that a server read as Latin-1 and sent as UTF-8 is one more reading,
// as are the forms of a secret's UTF-8 misread in a single-byte code page.
TEST(LoginErrorBody, ReadingsComposeInAnyOrder) {
  const auto each_byte = [](std::string_view bytes, auto form) {
    std::string out;
    for (const char c : bytes) out += form(static_cast<unsigned char>(c));
    return out;
  };
  const auto hex2 = [](unsigned b) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    return std::string{kHex[b >> 4], kHex[b & 15]};
  };
  const auto url = [&](std::string_view s) {
    return each_byte(s, [&](unsigned b) { return "%" + hex2(b); });
  };
  const auto qp = [&](std::string_view s) {
    return each_byte(s, [&](unsigned b) { return "=" + hex2(b); });
  };
  const auto bytes_repr = [&](std::string_view s) {
    return "b'" + each_byte(s, [&](unsigned b) { return "\\x" + hex2(b); }) + "'";
  };
  const auto json_u = [&](std::string_view s) {
    return each_byte(s, [&](unsigned b) { return "\\u00" + hex2(b); });
  };
  const auto html_refs = [&](std::string_view s) {
    return each_byte(s, [](unsigned b) { return "&#" + std::to_string(b) + ";"; });
  };
  const auto latin1_as_utf8 = [&](std::string_view s) {
    return each_byte(s, [](unsigned b) {
      return b < 0x80 ? std::string(1, static_cast<char>(b))
                      : std::string{static_cast<char>(0xC0 | b >> 6), static_cast<char>(0x80 | (b & 0x3F))};
    });
  };
  // Markup escaped, other characters as they are.
  const auto html_escaped = [&](std::string_view s) {
    return each_byte(s, [](unsigned b) {
      switch (b) {
        case '&': return std::string("&amp;");
        case '<': return std::string("&lt;");
        case '>': return std::string("&gt;");
        case '"': return std::string("&quot;");
        default: return std::string(1, static_cast<char>(b));
      }
    });
  };
  const std::string latin1_password = "w\xC3\xB6rd-\xC3\xA9t\xC3\xA9-42";
  const std::string cyrillic = "\xD0\xBF\xD0\xB0\xD1\x80\xD0\xBE\xD0\xBB\xD1\x8C-7";
  const Secrets secrets{{kPassword, kKey, latin1_password, cyrillic}, {kEmail}};
  for (const std::string_view secret : {kPassword, kKey, std::string_view(latin1_password)}) {
    for (const bool little : {true, false}) {
      const std::string u16 = utf16(secret, little);
      const std::string escaped_u16 = utf16(html_escaped(secret), little);
      const std::vector<std::pair<const char*, std::string>> cases = {
          {"UTF-16 alone", u16},
          {"UTF-16, URL-escaped", url(u16)},
          {"UTF-16, quoted-printable", qp(u16)},
          {"UTF-16 as a bytes repr", bytes_repr(u16)},
          {"UTF-16 as JSON \\u escapes of its bytes", json_u(u16)},
          {"UTF-16 as HTML numeric references of its bytes (&#0; among them)", html_refs(u16)},
          {"UTF-16 in base64, URL-escaped", url(base64(u16))},
          {"HTML-escaped, then UTF-16", escaped_u16},
          {"URL-escaped, then UTF-16, then base64", base64(utf16(url(secret), little))},
          {"UTF-16 read as Latin-1, sent as UTF-8", latin1_as_utf8(u16)},
          {"UTF-16 read as Latin-1, sent as UTF-8, URL-escaped", url(latin1_as_utf8(u16))},
          {"HTML-escaped, in UTF-16 read as Latin-1 and sent as UTF-8", latin1_as_utf8(escaped_u16)},
      };
      for (const auto& [what, page] : cases) {
        SCOPED_TRACE(join({what, little ? " LE: " : " BE: ", secret}));
        EXPECT_EQ(error_body_text(join({"echo: ", page, " (end)"}), secrets, false), kWithheldBody);
      }
    }
  }
  // A secret outside ASCII as a server sends it back that read the request's UTF-8 as Latin-1 or
  // cp1252: in UTF-8 again, or in the Latin-1 bytes of its characters; then escaped further.
  struct Misread {
    std::string_view secret;
    std::string cp1252;  // its UTF-8 read as cp1252, sent as UTF-8
    std::string latin1;  // its Latin-1 bytes, where it has them
  };
  const std::vector<Misread> misread = {
      {kPassword, latin1_as_utf8(kPassword), "p&ss<\"w\xF6rd>% x+y/1"},
      {latin1_password, latin1_as_utf8(latin1_password), "w\xF6rd-\xE9t\xE9-42"},
      // "\xD0\xBF" as cp1252 is U+00D0 U+00BF, "\xD1\x80" U+00D1 U+20AC, "\xD1\x8C" U+00D1 U+0152.
      {cyrillic,
       "\xC3\x90\xC2\xBF\xC3\x90\xC2\xB0\xC3\x91\xE2\x82\xAC\xC3\x90\xC2\xBE"
       "\xC3\x90\xC2\xBB\xC3\x91\xC5\x92-7",
       ""},
  };
  for (const auto& m : misread) {
    const std::string latin1 = latin1_as_utf8(m.secret);
    std::vector<std::pair<const char*, std::string>> cases = {
        {"UTF-8 read as Latin-1, sent as UTF-8", latin1},
        {"UTF-8 read as Latin-1, sent as UTF-8, URL-escaped", url(latin1)},
        {"UTF-8 read as Latin-1, sent as UTF-8, HTML-escaped, in base64",
         base64(html_escaped(latin1))},
        {"UTF-8 read as cp1252, sent as UTF-8", m.cp1252},
        {"UTF-8 read as cp1252, sent as UTF-8, URL-escaped", url(m.cp1252)},
    };
    if (!m.latin1.empty()) {
      cases.insert(cases.end(), {{"Latin-1 bytes", m.latin1},
                                 {"Latin-1 bytes, URL-escaped", url(m.latin1)},
                                 {"Latin-1 bytes, quoted-printable", qp(m.latin1)},
                                 {"Latin-1 bytes as a bytes repr", bytes_repr(m.latin1)},
                                 {"Latin-1 bytes in base64, URL-escaped", url(base64(m.latin1))}});
    }
    for (const auto& [what, page] : cases) {
      SCOPED_TRACE(join({what, ": ", m.secret}));
      EXPECT_EQ(error_body_text(join({"echo: ", page, " (end)"}), secrets, false), kWithheldBody);
    }
  }
  // The same readings of other texts show.
  EXPECT_EQ(error_body_text(latin1_as_utf8("\xC3\xA9t\xC3\xA9 l\xC3\xA0"), secrets, false),
            latin1_as_utf8("\xC3\xA9t\xC3\xA9 l\xC3\xA0"));
  EXPECT_EQ(error_body_text("caf\xE9 l\xE0", secrets, false), "caf\xEF\xBF\xBD l\xEF\xBF\xBD");
  const std::string other = utf16("nothing secret here", true);
  EXPECT_EQ(error_body_text(url(other), secrets, false), url(other));
  EXPECT_EQ(error_body_text(latin1_as_utf8(utf16("\xC3\xA9t\xC3\xA9 l\xC3\xA0", true)), secrets, false),
            latin1_as_utf8(utf16("\xC3\xA9t\xC3\xA9 l\xC3\xA0", true)));
}

// A text cut where reading stopped shows nothing of a secret whose form the cut ends, however far
// the readings that hold it spread each of its bytes: the widest escape of each step, three deep;
// and a base64 reading between two escapes, whose input the cut ends in an escape it left
// undone (so that the base64 run, and every reading under it, ends before the text does). A
// form up to 4 KiB is cut at every byte.
TEST(LoginErrorBody, ACutTextShowsNothingOfASecretInTheWidestReadings) {
  const std::string secret = "wide-reading-secret-0123456789-abcdefghij";
  const Secrets secrets{{secret}, {}};
  const auto refs = [&](std::string_view s) { return each(s, "&#x%08X;"); };
  const auto u_escapes = [&](std::string_view s) { return each(s, "\\U%08X"); };
  const auto qp_broken = [&](std::string_view s) { return each(s, "=%02X=\r\n"); };
  const auto broken_base64 = [&](std::string_view s) { return wrapped(base64(s), 1, "\r\n"); };
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"8-digit references three deep", refs(refs(refs(secret)))},
      {"8-digit references in UTF-16, URL-escaped", each(utf16(refs(secret), true), "%%%02X")},
      {"\\U escapes three deep", u_escapes(u_escapes(u_escapes(secret)))},
      {"quoted-printable, a soft break after each escape, three deep",
       qp_broken(qp_broken(qp_broken(secret)))},
      {"base64 three deep, a line break after each character",
       broken_base64(broken_base64(broken_base64(secret)))},
      {"HTML references of the base64 of its 8-digit references",
       each(base64(refs(secret)), "&#x%02X;")},
      {"\\u escapes of the base64 of its 8-digit references",
       each(base64(refs(secret)), "\\u%04X")},
      {"URL escapes of the wrapped base64 of its 8-digit references",
       each(wrapped(base64(refs(secret)), 76, "\n"), "%%%02X")},
  };
  std::string filler;
  while (filler.size() < 3000) filler += "The server could not answer this request now. ";
  for (const auto& [what, form] : cases) {
    SCOPED_TRACE(what);
    const std::string body = filler + form;
    EXPECT_EQ(error_body_text(body, secrets, false), kWithheldBody);
    const std::size_t step = form.size() <= 4096 ? 1 : form.size() / 16;
    for (std::size_t at = 1; at < form.size(); at += step) {
      std::size_t shown = 0;
      const std::string text =
          error_body_text(body.substr(0, filler.size() + at), secrets, true, {}, &shown);
      // Cut after its last byte is read (in the padding, the last line's end), the secret is whole.
      if (text == kWithheldBody) {
        EXPECT_GT(at + form.size() / 16, form.size()) << "cut " << at << " bytes into the form";
        continue;
      }
      EXPECT_LE(shown, filler.size()) << "cut " << at << " bytes into the form";
      // What is kept back is the end of the filler that the readings spread, not all of it.
      EXPECT_GE(shown + 1024, filler.size()) << "cut " << at << " bytes into the form";
      EXPECT_EQ(text, filler.substr(0, shown));
      if (shown > filler.size()) break;
    }
  }
}

// A UTF-16 page that echoes a claimed reading of a secret is read whatever the high bytes of its
// code units: the cp1251 reading of a Cyrillic password is Cyrillic again, so a Russian page, or a
// page of single bytes around it, holds no run of Latin-1 to show it as UTF-16.
TEST(LoginErrorBody, AUtf16EchoOfACodePageReadingIsWithheldWhateverItsHighBytes) {
  const std::string password =
      "\xD1\x81\xD1\x8F\xD0\x90\xD0\x9D\xD0\x98-\xD0\xBA\xD0\xBB\xD1\x8E\xD1\x87 7";
  const Secrets secrets{{password}, {}};
  // Its UTF-8 read as cp1251, the byte it leaves unassigned (0x98) replaced, as Latin-1, dropped.
  const std::string readings[] = {
      "\u0421\u0403\u0421\u040F\u0420\u0452\u0420\u045C\u0420\uFFFD-\u0420\u0454\u0420\u00BB"
      "\u0421\u040B\u0421\u2021 7",
      "\u0421\u0403\u0421\u040F\u0420\u0452\u0420\u045C\u0420\u0098-\u0420\u0454\u0420\u00BB"
      "\u0421\u040B\u0421\u2021 7",
      "\u0421\u0403\u0421\u040F\u0420\u0452\u0420\u045C\u0420-\u0420\u0454\u0420\u00BB"
      "\u0421\u040B\u0421\u2021 7"};
  // "Ошибка входа: пароль " and " неверен".
  const std::string before = "\u041E\u0448\u0438\u0431\u043A\u0430 \u0432\u0445\u043E\u0434\u0430: "
                             "\u043F\u0430\u0440\u043E\u043B\u044C ";
  const std::string after = " \u043D\u0435\u0432\u0435\u0440\u0435\u043D";
  for (const std::string& reading : readings) {
    for (const bool little : {true, false}) {
      const std::vector<std::pair<const char*, std::string>> pages = {
          {"in a page of single bytes", join({"echo: ", utf16(reading, little), " (end)"})},
          {"in a Russian page", utf16(join({before, reading, after}), little)},
          {"after an ASCII run", utf16(join({"password: ", reading}), little)},
      };
      for (const auto& [what, page] : pages) {
        SCOPED_TRACE(join({what, little ? " LE: " : " BE: ", reading}));
        EXPECT_EQ(error_body_text(page, secrets, false), kWithheldBody);
        EXPECT_EQ(error_body_text(page, secrets, true), kWithheldBody);
      }
    }
  }
  const std::string other = utf16(join({before, "\u0421\u0403\u0421\u040F", after}), false);
  EXPECT_EQ(error_body_text(other, secrets, false), utf8_lossy(other));
}

// The readings common decoders make of a secret's UTF-8 sent back as UTF-8, as Python's make
// them: cp1252 with the bytes it leaves unassigned replaced or dropped, Latin-1 twice, cp1251;
// and those URL-escaped.
TEST(LoginErrorBody, TheReadingsOfCommonDecodersAreWithheld) {
  // "сяАНИ-пароль-7": с я А Н hold bytes that cp1252 leaves unassigned, И the one of cp1251.
  const std::string secret =
      "\xD1\x81\xD1\x8F\xD0\x90\xD0\x9D\xD0\x98-\xD0\xBF\xD0\xB0\xD1\x80\xD0\xBE\xD0\xBB\xD1\x8C-7";
  const Secrets secrets{{secret}, {}};
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"cp1252, replaced",
       "\xC3\x91\xEF\xBF\xBD\xC3\x91\xEF\xBF\xBD\xC3\x90\xEF\xBF\xBD\xC3\x90\xEF\xBF\xBD\xC3\x90"
       "\xCB\x9C-\xC3\x90\xC2\xBF\xC3\x90\xC2\xB0\xC3\x91\xE2\x82\xAC\xC3\x90\xC2\xBE\xC3\x90\xC2"
       "\xBB\xC3\x91\xC5\x92-7"},
      {"cp1252, dropped",
       "\xC3\x91\xC3\x91\xC3\x90\xC3\x90\xC3\x90\xCB\x9C-\xC3\x90\xC2\xBF\xC3\x90\xC2\xB0\xC3\x91"
       "\xE2\x82\xAC\xC3\x90\xC2\xBE\xC3\x90\xC2\xBB\xC3\x91\xC5\x92-7"},
      {"Latin-1 twice",
       "\xC3\x83\xC2\x91\xC3\x82\xC2\x81\xC3\x83\xC2\x91\xC3\x82\xC2\x8F\xC3\x83\xC2\x90\xC3\x82"
       "\xC2\x90\xC3\x83\xC2\x90\xC3\x82\xC2\x9D\xC3\x83\xC2\x90\xC3\x82\xC2\x98-\xC3\x83\xC2\x90"
       "\xC3\x82\xC2\xBF\xC3\x83\xC2\x90\xC3\x82\xC2\xB0\xC3\x83\xC2\x91\xC3\x82\xC2\x80\xC3\x83"
       "\xC2\x90\xC3\x82\xC2\xBE\xC3\x83\xC2\x90\xC3\x82\xC2\xBB\xC3\x83\xC2\x91\xC3\x82"
       "\xC2\x8C-7"},
      {"cp1251, replaced",
       "\xD0\xA1\xD0\x83\xD0\xA1\xD0\x8F\xD0\xA0\xD1\x92\xD0\xA0\xD1\x9C\xD0\xA0\xEF\xBF\xBD-\xD0"
       "\xA0\xD1\x97\xD0\xA0\xC2\xB0\xD0\xA1\xD0\x82\xD0\xA0\xD1\x95\xD0\xA0\xC2\xBB\xD0\xA1\xD0"
       "\x8A-7"},
  };
  for (const auto& [what, page] : cases) {
    SCOPED_TRACE(what);
    std::string url;
    for (const char c : page) {
      char unit[4];
      std::snprintf(unit, sizeof unit, "%%%02X", static_cast<unsigned char>(c));
      url += unit;
    }
    EXPECT_EQ(error_body_text(join({"echo: ", page, " (end)"}), secrets, false), kWithheldBody);
    EXPECT_EQ(error_body_text(join({"q=", url, "&x=1"}), secrets, false), kWithheldBody);
  }
}

// A UTF-16 echo of any form of a secret or an e-mail is read under two further steps too (UTF-16
// as the third step): the JSON-escaped form of a password outside ASCII that holds a quote and a
// backslash, and its UTF-8 misread as Latin-1 once and twice, in UTF-16, in base64, URL escapes
// and HTML references in turn. A text cut where reading stopped through the JSON-escaped form in
// UTF-16 shows none of it, wherever the cut falls.
TEST(LoginErrorBody, AUtf16EchoUnderTwoFurtherStepsIsWithheld) {
  const auto latin1_as_utf8 = [](std::string_view s) {
    std::string out;
    for (const char c : s) {
      const auto b = static_cast<unsigned char>(c);
      if (b < 0x80) {
        out += c;
      } else {
        out += {static_cast<char>(0xC0 | b >> 6), static_cast<char>(0x80 | (b & 0x3F))};
      }
    }
    return out;
  };
  const auto json_escaped = [](std::string_view s) {
    std::string out;
    for (const char c : s) {
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    return out;
  };
  const std::string russian = "\u0441\u044F\u0410\u041D\u0418\"\u043A\u043B\\\u044E\u0447";
  const std::string chinese = "\u5BC6\u7801\"\u952E\u76D8\\\u79D8\u5BC6";
  const std::string email = "carol.white@example.com";
  const SecretForms forms(Secrets{{russian, chinese}, {email}});

  using Step = std::pair<const char*, std::function<std::string(std::string_view)>>;
  const std::vector<Step> outer = {
      {"base64", [](std::string_view s) { return base64(s); }},
      {"URL", [&](std::string_view s) { return each(s, "%%%02X"); }},
      // A reference for each character of a text, else for each byte.
      {"HTML",
       [&](std::string_view s) {
         if (!error::is_valid_utf8(s)) return each(s, "&#%u;");
         std::string out;
         char32_t cp = 0;
         for (std::size_t i = 0; i < s.size();) {
           const std::size_t len = error::utf8_decode(s, i, cp);
           out += "&#" + std::to_string(static_cast<std::uint32_t>(cp)) + ";";
           i += len;
         }
         return out;
       }},
  };
  // The JSON-escaped form also in UTF-16 read as Latin-1 and sent as UTF-8, and under HTML
  // references of its bytes (which read so); a misread in UTF-16 under base64 or URL escapes.
  struct Inner {
    std::string what, form;
    bool misread;
  };
  std::vector<Inner> inner;
  for (const std::string& secret : {russian, chinese}) {
    const std::string escaped = json_escaped(secret);
    inner.push_back({"JSON-escaped " + secret, escaped, true});
    inner.push_back({"read as Latin-1 " + secret, latin1_as_utf8(escaped), false});
    inner.push_back(
        {"read as Latin-1 twice " + secret, latin1_as_utf8(latin1_as_utf8(secret)), false});
  }
  for (const auto& [what, form, misread] : inner) {
    for (const bool little : {true, false}) {
      const std::string u16 = utf16(form, little);
      for (const std::string& third : {u16, latin1_as_utf8(u16)}) {
        if (!misread && third != u16) continue;
        for (const auto& [second_name, second] : outer) {
          if (!misread && std::string_view(second_name) == "HTML") continue;
          for (const auto& [first_name, first] : outer) {
            SCOPED_TRACE(join({what, little ? ", UTF-16LE, " : ", UTF-16BE, ", second_name, ", ",
                               first_name, third == u16 ? "" : " (UTF-16 sent as UTF-8)"}));
            const std::string page = join({"echo: ", first(second(third)), " (end)"});
            EXPECT_EQ(error_body_text(page, forms, false), kWithheldBody);
          }
        }
      }
    }
  }
  // An e-mail so echoed is masked.
  for (const bool little : {true, false}) {
    for (const auto& [second_name, second] : outer) {
      for (const auto& [first_name, first] : outer) {
        SCOPED_TRACE(join({"e-mail, ", little ? "UTF-16LE, " : "UTF-16BE, ", second_name, ", ",
                           first_name}));
        const std::string echo = first(second(utf16(email, little)));
        const std::string text = error_body_text(join({"to ", echo, " (end)"}), forms, false);
        EXPECT_EQ(text.find(echo.substr(0, echo.size() / 2)), std::string::npos) << text;
        EXPECT_NE(text.find("car...@example.com"), std::string::npos) << text;
      }
    }
  }

  std::string filler;
  while (filler.size() < 3000) filler += "The server could not answer this request now. ";
  for (const std::string& secret : {russian, chinese}) {
    const std::string escaped = json_escaped(secret);
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"UTF-16LE", utf16(escaped, true)},
        {"UTF-16BE", utf16(escaped, false)},
        {"base64 of UTF-16LE", base64(utf16(escaped, true))},
        {"UTF-16LE sent as UTF-8", latin1_as_utf8(utf16(escaped, true))},
    };
    for (const auto& [what, form] : cases) {
      SCOPED_TRACE(join({what, ": ", escaped}));
      const std::string body = filler + form;
      EXPECT_EQ(error_body_text(body, forms, false), kWithheldBody);
      for (std::size_t at = 1; at < form.size(); ++at) {
        std::size_t shown = 0;
        const std::string text =
            error_body_text(body.substr(0, filler.size() + at), forms, true, {}, &shown);
        if (text == kWithheldBody) continue;  // enough of it was read to find it
        EXPECT_LE(shown, filler.size()) << "cut " << at << " bytes into the form";
        EXPECT_EQ(text, filler.substr(0, shown));
      }
    }
  }
  // A Russian UTF-16 page around the JSON-escaped form, which holds no run of Latin-1.
  const std::string before = "\u041E\u0448\u0438\u0431\u043A\u0430: ";
  for (const bool little : {true, false}) {
    EXPECT_EQ(error_body_text(utf16(join({before, json_escaped(russian), " \u043D\u0435\u0442"}),
                                    little),
                              forms, false),
              kWithheldBody);
  }
}

// The forms of many secrets are kept once each: texts that hold none of them show, and each one
// is found, however many there are and whatever they share.
TEST(LoginErrorBody, ManySecretsAreEachFound) {
  std::vector<std::string> texts;
  for (int i = 0; i < 1000; ++i) texts.push_back("trader-" + std::to_string(i) + "-pw");
  Secrets secrets;
  for (const std::string& t : texts) secrets.hidden.push_back(t);
  for (const std::string& t : texts) secrets.hidden.push_back(t);  // each twice
  secrets.emails = {kEmail};
  const SecretForms forms(secrets);
  EXPECT_EQ(error_body_text("trader-1000-pw and trader- and -pw", forms, false),
            "trader-1000-pw and trader- and -pw");
  EXPECT_EQ(error_body_text("to user@example.com", forms, false), "to use...@example.com");
  for (const int i : {0, 7, 999}) {
    EXPECT_EQ(error_body_text(base64(utf16(texts[i], i % 2 == 0)), forms, false), kWithheldBody);
    EXPECT_EQ(error_body_text("x" + texts[i] + "0", forms, false), kWithheldBody);
  }
}

// The fields a server sent apart, or before the client decoded them, are searched each alone
// and all joined; the text shown is the caller's.
TEST(LoginErrorBody, FieldsAreSearchedAloneAndJoined) {
  const std::string_view half1 = kKey.substr(0, 18), half2 = kKey.substr(18);
  const std::vector<std::string_view> split{half1, half2};
  EXPECT_EQ(error_body_text(half1, kSecrets, false), half1);
  EXPECT_EQ(error_body_text(half1, kSecrets, false, split), kWithheldBody);
  // Form encoding: the client's %-decoding leaves "+" for a blank, which the raw form reads.
  const std::string form = "p%26ss%3C%22w%C3%B6rd%3E%25+x%2By%2F1";
  const std::string decoded = "p&ss<\"w\xC3\xB6rd>%+x+y/1";
  const std::vector<std::string_view> raw{form};
  EXPECT_EQ(error_body_text(decoded, kSecrets, false), decoded);
  EXPECT_EQ(error_body_text(decoded, kSecrets, false, raw), kWithheldBody);
  // E-mails are masked in the shown text only.
  const std::vector<std::string_view> mail{"user@example.com"};
  EXPECT_EQ(error_body_text("plain", kSecrets, false, mail), "plain");
}

// A long text screened against many automata (as a burst of changes leaves them) is screened
// as against one of all their texts: each is searched where a reading may hold one of its forms,
// one with a form too short to tell by throughout, and a text gone from one no longer counts.
TEST(LoginErrorBody, ManyLayersScreenAsOne) {
  std::vector<std::string> passwords, emails;
  for (int i = 0; i < 48; ++i) {
    passwords.push_back("pw-" + std::to_string(i * 7919 % 1000) +
                        (i % 3 == 0 ? "-w\xC3\xB6rd" : "-x+y"));
    emails.push_back("member" + std::to_string(i) + "@desk.example.com");
  }
  // Eight layers of six accounts, one of a password shorter than a form's start; in the second
  // layer its first password is gone. The one automaton holds the same texts, but the gone one.
  std::vector<SecretForms> forms;
  Secrets all;
  for (int l = 0; l < 8; ++l) {
    Secrets part;
    for (int i = 6 * l; i < 6 * l + 6; ++i) {
      part.hidden.push_back(passwords[i]);
      part.emails.push_back(emails[i]);
      if (i != 6) all.hidden.push_back(passwords[i]);
      all.emails.push_back(emails[i]);
    }
    forms.emplace_back(part);
  }
  forms.emplace_back(Secrets{{"q7"}, {}});
  all.hidden.push_back("q7");
  std::vector<std::atomic<bool>> gone(6);
  gone[0] = true;
  const SecretForms::Gone second{gone, {}};
  std::vector<FormsLayer> layers;
  for (std::size_t l = 0; l < forms.size(); ++l) layers.push_back({&forms[l], l == 1 ? &second : nullptr});
  const SecretForms one(all);

  std::string filler;
  while (filler.size() < 2200) filler += "The desk could not answer this request; try later. ";
  std::string escaped;
  for (const char c : passwords[0]) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    escaped += {'%', kHex[static_cast<unsigned char>(c) >> 4], kHex[c & 0xF]};
  }
  struct Case {
    std::string text;
    bool withheld;
  };
  const std::vector<Case> cases = {
      {filler, false},
      {filler + passwords[5], true},
      {passwords[13] + filler, true},
      {filler + base64(utf16(passwords[20], true)) + " " + filler, true},
      {filler + "id=" + escaped, true},
      {filler + "q7", true},
      {filler + passwords[6], false},  // gone
      {filler + "pw-" + " to " + emails[30] + " " + filler.substr(0, 100), false},
      {filler + emails[47], false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.substr(c.text.size() - 40));
    const std::string shown = error_body_text(c.text, layers, false);
    EXPECT_EQ(shown, error_body_text(c.text, one, false));
    EXPECT_EQ(shown == kWithheldBody, c.withheld);
  }
  EXPECT_EQ(error_body_text(filler + emails[47], layers, false).find(emails[47]), std::string::npos);
}

}  // namespace
}  // namespace quotarch::auth::galdor

namespace quotarch::auth::known_secrets {
namespace {

// A secret is screened out of every text while some handle keeps it known, and only then.
TEST(KnownSecrets, EveryTextIsScreenedForTheSecretsKnownAtTheTime) {
  const std::string id = "6f1c2a9e-4b7d-4e21-9a3c-5d8e7f6a1b2c";
  const std::string text = "no such session " + id;
  std::string percent;
  for (char c : id) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    percent += {'%', kHex[static_cast<unsigned char>(c) >> 4], kHex[c & 0xF]};
  }
  EXPECT_EQ(screened(text, false), text);
  {
    Known first = Known::secret(id);
    const Known second = Known::secret(id);
    const Known mail = Known::email("someone@example.org");
    EXPECT_EQ(screened(text, false), galdor::kWithheldBody);
    EXPECT_EQ(screened("session=" + percent, false), galdor::kWithheldBody);
    EXPECT_EQ(screened("for someone@example.org", false), "for som...@example.org");
    first = Known();
    EXPECT_EQ(screened(text, false), galdor::kWithheldBody) << "still held once";
  }
  EXPECT_EQ(screened(text, false), text);
  EXPECT_EQ(screened("for someone@example.org", false), "for someone@example.org");
}

// A change of a large known set counts at the next screen, whether the text was added since the
// set's forms were built, is gone from them, or many changes later made them be built again.
TEST(KnownSecrets, EachChangeOfALargeSetCountsAtTheNextScreen) {
  // (No test's static credentials hold these: "secret" is one's password.)
  const auto id = [](int i) { return "crowd-member-" + std::to_string(i) + "-q"; };
  std::vector<Known> crowd;
  for (int i = 0; i < 200; ++i) crowd.push_back(Known::secret(id(i)));
  Known mail = Known::email("crowd@example.org");
  EXPECT_TRUE(screened("id " + id(7), false).withheld());
  {
    const Known newcomer = Known::secret("newcomer-7f3a9c");
    EXPECT_TRUE(screened("id newcomer-7f3a9c", false).withheld());
    crowd[7] = Known();
    EXPECT_EQ(screened("id " + id(7), false), "id " + id(7));
    EXPECT_TRUE(screened("id " + id(70), false).withheld());
    EXPECT_EQ(screened("to crowd@example.org", false), "to cro...@example.org");
    mail = Known();
    EXPECT_EQ(screened("to crowd@example.org", false), "to crowd@example.org");
  }
  EXPECT_EQ(screened("id newcomer-7f3a9c", false), "id newcomer-7f3a9c");
  for (int i = 0; i < 100; ++i) {
    crowd[i] = Known();
    EXPECT_EQ(screened("id " + id(i), false), "id " + id(i));
  }
  crowd.push_back(Known::secret("late-comer-91b2"));
  for (const std::string& text : {id(150), id(199), std::string("late-comer-91b2")}) {
    EXPECT_TRUE(screened("id " + text, false).withheld()) << text;
  }
}

// Two e-mails that share a form (one's JSON form is the other as it is) are each masked wherever
// the form stands while either is known, whichever is dropped first.
TEST(KnownSecrets, AnEmailSharingAFormWithAnotherIsMaskedWhileEitherIsKnown) {
  const std::string quoted = "a\"b7@q.example.com";   // JSON: a\"b7@q.example.com
  const std::string escaped = "a\\\"b7@q.example.com";
  const std::string text = "no account " + escaped + " here";
  const auto shows = [&] {
    return screened(text, false).view().find("b7@") != std::string_view::npos;
  };
  for (const bool quoted_first : {true, false}) {
    SCOPED_TRACE(quoted_first ? "the quoted one known first" : "the escaped one known first");
    std::optional<Known> first = Known::email(quoted_first ? quoted : escaped);
    std::optional<Known> second = Known::email(quoted_first ? escaped : quoted);
    EXPECT_FALSE(shows());
    first.reset();
    EXPECT_FALSE(shows());
    second.reset();
    EXPECT_TRUE(shows());
  }
}

// A set that keeps changing on two threads (texts added and dropped, small layers merged by the
// changes and beside them, the whole set built again beside now and then) misses nothing at any
// screen meanwhile: a text known throughout is
// withheld at every screen of every thread, one never known shows, a text is withheld from its
// registration's return on and shows again once dropped.
TEST(KnownSecrets, AChangingSetMissesNothingWhileItIsBuiltAgain) {
  const auto steady = [](int i) { return "steady-" + std::to_string(i) + "-k7q"; };
  // Each of two threads changes a pool of its own.
  const auto churn = [](int pool, int i) {
    return "churn-" + std::to_string(pool) + "-" + std::to_string(i) + "-z3w";
  };
  std::vector<Known> held;
  for (int i = 0; i < 300; ++i) held.push_back(Known::secret(steady(i)));
  std::atomic<bool> stop{false};
  std::atomic<int> wrong{0}, screens{0};
  std::vector<std::thread> screeners;
  for (int t = 0; t < 3; ++t) {
    screeners.emplace_back([&, t] {
      for (int i = t; !stop.load(); i += 7) {
        if (!screened("id " + steady(i % 300), false).withheld()) ++wrong;
        if (screened("id never-known-" + std::to_string(i) + "-k7q", false).withheld()) ++wrong;
        ++screens;
      }
    });
  }
  std::atomic<int> missed_new{0}, kept_old{0};
  std::vector<std::thread> churners;
  for (int p = 0; p < 2; ++p) {
    churners.emplace_back([&, p] {
      std::vector<Known> pool;
      for (int i = 0; i < 100; ++i) pool.push_back(Known::secret(churn(p, i)));
      for (int round = 100; round < 1100; ++round) {
        pool[round % 100] = Known::secret(churn(p, round));
        if (!screened("id " + churn(p, round), false).withheld()) ++missed_new;
        if (screened("id " + churn(p, round - 100), false).withheld()) ++kept_old;
      }
    });
  }
  for (std::thread& t : churners) t.join();
  // The screeners went on through the changes.
  const auto end =
      std::chrono::steady_clock::now() + tests::support::scaled(std::chrono::seconds(60));
  while (screens.load() < 300 && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  stop = true;
  for (std::thread& t : screeners) t.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(missed_new, 0);
  EXPECT_EQ(kept_old, 0);
  EXPECT_GE(screens.load(), 300);
}

// A burst of texts (many small layers, merged beside as they come) misses nothing in short texts
// or long: a text known throughout is withheld at every screen meanwhile, each text of the burst
// from its registration on, one never known shows, and the burst's show again once dropped.
TEST(KnownSecrets, ABurstOfTextsMissesNothingWhileItsLayersAreMerged) {
  const auto steady = [](int i) { return "burst-steady-" + std::to_string(i) + "-m4"; };
  // Heavy texts, whose forms take a while to build: the burst outpaces the merges.
  const auto burst = [](int i) {
    return "burst-member-" + std::to_string(i) + "-w\xC3\xB6rd-\xD0\xBF\xD0\xB0\xD1\x80-\xE5\xAF\x86";
  };
  std::string page;
  while (page.size() < 2200) page += "The desk could not answer this request; try later. ";
  std::vector<Known> held;
  for (int i = 0; i < 50; ++i) held.push_back(Known::secret(steady(i)));
  std::atomic<bool> stop{false};
  std::atomic<int> wrong{0}, screens{0};
  std::thread screener([&] {
    for (int i = 0; !stop.load(); ++i) {
      if (!screened("id " + steady(i % 50), false).withheld()) ++wrong;
      if (!screened(page + steady(i % 50), false).withheld()) ++wrong;
      if (screened(page + "burst-never-" + std::to_string(i) + "-m4", false).withheld()) ++wrong;
      ++screens;
    }
  });
  std::vector<Known> made;
  int missed = 0;
  for (int i = 0; i < 3000; ++i) {
    made.push_back(Known::secret(burst(i)));
    if (i % 50 == 0 && !screened(page + burst(i / 2), false).withheld()) ++missed;
  }
  const auto end = std::chrono::steady_clock::now() + tests::support::scaled(std::chrono::seconds(60));
  while (screens.load() < 50 && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  stop = true;
  screener.join();
  for (int i = 0; i < 3000; i += 37) {
    if (!screened(page + burst(i), false).withheld()) ++missed;
  }
  // A third of the burst dropped: a large set's layers an eighth of whose texts are gone are
  // built again alone meanwhile, and the screens miss nothing and withhold nothing gone.
  for (int i = 0; i < 3000; i += 3) made[i] = Known();
  int wrong_after_drop = 0;
  for (int round = 0; round < 8; ++round) {
    for (int i = round; i < 3000; i += 89) {
      if (screened(page + burst(i), false).withheld() != (i % 3 != 0)) ++wrong_after_drop;
    }
  }
  EXPECT_EQ(wrong_after_drop, 0);
  made.clear();
  for (int i = 0; i < 3000; i += 37) {
    EXPECT_FALSE(screened(page + burst(i), false).withheld()) << burst(i);
  }
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(missed, 0);
  EXPECT_GE(screens.load(), 50);
}

// However long the server's text, the screen reads its first Screen::kReadBytes and says how
// much it did not show; a secret within what it read is withheld, one past it cannot show.
// A large set dropped whole and made again, round after round (its layers let go as they empty,
// while the next round's are built): each round's texts are withheld once made, whether the
// layers of the last one are gone yet or not, and show again once dropped.
TEST(KnownSecrets, ASetDroppedWholeAndMadeAgainMissesNothing) {
  const auto id = [](int round, int i) {
    return "again-" + std::to_string(round % 2) + "-" + std::to_string(i) + "-h8";
  };
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    std::vector<Known> set;
    for (int i = 0; i < 1500; ++i) set.push_back(Known::secret(id(round, i)));
    for (const int i : {0, 777, 1499}) {
      EXPECT_TRUE(screened("id " + id(round, i), false).withheld()) << i;
      EXPECT_EQ(screened("id " + id(round + 1, i), false), "id " + id(round + 1, i)) << i;
    }
    set.erase(set.begin(), set.begin() + 1000);
    EXPECT_EQ(screened("id " + id(round, 0), false), "id " + id(round, 0));
    EXPECT_TRUE(screened("id " + id(round, 1499), false).withheld());
  }
  EXPECT_EQ(screened("id " + id(3, 1499), false), "id " + id(3, 1499));
}

TEST(KnownSecrets, TheScreenReadsToItsBoundAndCountsWhatItCut) {
  const std::string big(16 << 20, 'x');
  const error::ServerText t = Screen::text(big, big.size());
  EXPECT_EQ(t.view(), std::string(error::kQuotedTextChars, 'x'));
  EXPECT_EQ(t.cut_bytes(), big.size() - error::kQuotedTextChars);
  EXPECT_FALSE(t.withheld());
  // A frame's text is quoted to fewer characters.
  const error::ServerText frame =
      screened_payload({reinterpret_cast<const std::uint8_t*>(big.data()), big.size()}, big.size());
  EXPECT_EQ(frame.view(), std::string(kFrameTextChars, 'x'));
  EXPECT_EQ(frame.cut_bytes(), big.size() - kFrameTextChars);
  // Read in part by its caller: the whole size counts, and so does the end of what was read,
  // which a cut text never shows.
  EXPECT_EQ(screened_payload({reinterpret_cast<const std::uint8_t*>(big.data()), 10}, 100).cut_bytes(),
            100u);
  const error::ServerText whole = screened("short", false);
  EXPECT_EQ(whole.view(), "short");
  EXPECT_EQ(whole.cut_bytes(), 0u);
  const Known key = Known::secret("6f1c2a9e-4b7d-4e21-9a3c-5d8e7f6a1b2c");
  const error::ServerText hidden = screened("id 6f1c2a9e-4b7d-4e21-9a3c-5d8e7f6a1b2c", false);
  EXPECT_TRUE(hidden.withheld());
  EXPECT_EQ(hidden.view(), galdor::kWithheldBody);
  EXPECT_EQ(Screen::token("6f1c2a9e").view(), "<8 bytes withheld>");
  // Bytes that are no text are quoted by their values only when their text would show.
  const std::string root = "SPY\xFF";
  const std::string with_id = "6f1c2a9e-4b7d-4e21-9a3c-5d8e7f6a1b2c\xFF";
  EXPECT_EQ(Screen::byte_values({reinterpret_cast<const std::uint8_t*>(root.data()), root.size()})
                .view(),
            "[83, 80, 89, 255]");
  const error::ServerText values = Screen::byte_values(
      {reinterpret_cast<const std::uint8_t*>(with_id.data()), with_id.size()});
  EXPECT_TRUE(values.withheld());
  EXPECT_EQ(values.view(), galdor::kWithheldBody);
  // They are listed from what the screen shows of them: an e-mail by its mask's bytes.
  const Known mail = Known::email("carol.white@example.com");
  const std::string echo = "echo: carol.white@example.com\xFF";
  const auto list = [](std::string_view bytes) {
    std::string out = "[";
    for (const char c : bytes) {
      if (out.size() > 1) out += ", ";
      out += std::to_string(static_cast<unsigned char>(c));
    }
    return out + "]";
  };
  EXPECT_EQ(Screen::byte_values({reinterpret_cast<const std::uint8_t*>(echo.data()), echo.size()})
                .view(),
            list("echo: car...@example.com\xFF"));
}

// The screen reads no environment variable, which a host's setenv on another thread would free
// under it: texts are screened on several threads while another sets and unsets variables, and
// a key in the login's variable is withheld once remembered (as the login that reads it does),
// not for being there.
TEST(KnownSecrets, TheScreenReadsNoEnvironmentWhileAnotherThreadSetsIt) {
  // No other test's, and another each run: a remembered key stays known for the process, so a
  // repeated run (--gtest_repeat) would meet its own key withheld from the start.
  static int run = 0;
  char tail[5];
  std::snprintf(tail, sizeof tail, "%04x", run++ & 0xffff);
  const std::string key = std::string("9b2e4c6a-1d3f-4a5b-8c7d-0e1f2a3b") + tail;
  const std::string text = "access key " + key + " refused";
  const std::string variable(galdor::kAccessKeyVariable);
  const char* was = std::getenv(variable.c_str());
  const std::optional<std::string> before = was == nullptr ? std::nullopt : std::optional(was);
  ::setenv(variable.c_str(), key.c_str(), 1);
  const auto bound = tests::support::scaled(std::chrono::seconds(60));

  // `remembering` is raised before the key is remembered and `remembered` once it is, so that
  // a screen that meets the key withheld while the main thread is between the two is no fault.
  std::atomic<bool> stop{false}, remembering{false}, remembered{false};
  std::atomic<int> screens{0}, wrong{0};
  std::thread setter([&] {
    std::vector<std::string> names;
    for (int i = 0; i < 64; ++i) names.push_back("QUOTARCH_SCREEN_TEST_" + std::to_string(i));
    while (!stop.load()) {
      // Each new variable may move the environment's array; each value replaces the last.
      for (const std::string& n : names) ::setenv(n.c_str(), "a value long enough to move", 1);
      for (const std::string& n : names) ::unsetenv(n.c_str());
    }
  });
  std::vector<std::thread> screeners;
  for (int t = 0; t < 3; ++t) {
    screeners.emplace_back([&] {
      for (int after = 0; after < 300;) {
        const bool known_before = remembered.load();
        const bool withheld = screened(text, false).withheld();
        const bool known_after = remembering.load();
        if ((known_before && !withheld) || (!known_after && withheld)) ++wrong;
        if (known_before) ++after;
        ++screens;
      }
    });
  }
  const auto end = std::chrono::steady_clock::now() + bound;
  while (screens.load() < 3000 && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_GE(screens.load(), 3000);
  remembering = true;
  remember(key);
  remembered = true;
  for (std::thread& t : screeners) t.join();
  stop = true;
  setter.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_TRUE(screened(text, false).withheld());
  if (before) {
    ::setenv(variable.c_str(), before->c_str(), 1);
  } else {
    ::unsetenv(variable.c_str());
  }
}

}  // namespace
}  // namespace quotarch::auth::known_secrets
