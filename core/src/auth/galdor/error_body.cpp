#include "auth/galdor/error_body.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <vector>

#include "auth/creds/wiped_string.h"
#include "auth/galdor/login.h"
#include "auth/utf8.h"
#include "error/text.h"

namespace quotarch::auth::galdor {
namespace {

// How many decoding steps a reading of the body may take: an echo escaped for a page, inside a
// URL, inside base64 is three.
constexpr int kMaxSteps = 3;
// No step of the readings below makes one byte of a secret more than this many bytes of the body.
constexpr std::size_t kMostBytesPerByte = 16;
// The spans below count in 32 bits; an error body is read to a few KiB.
constexpr std::size_t kMaxBody = std::size_t{1} << 30;

// A stretch of the raw body.
struct Span {
  std::uint32_t begin;
  std::uint32_t end;
};

// One reading of the body: its bytes, each with the stretch of the raw body it stands for. The
// bytes may be a secret in the clear, so they live in wiped storage.
struct Reading {
  creds::WipedString bytes;
  std::vector<Span> from;
  bool base64 = false;  // a base64 step is in its chain: one is enough

  void reserve(std::size_t n) {
    bytes.reserve(n);
    from.reserve(n);
  }
  void put(char c, Span s) {
    bytes.push_back(c);
    from.push_back(s);
  }
  // The raw stretch of this reading's bytes [i, j).
  Span over(std::size_t i, std::size_t j) const { return {from[i].begin, from[j - 1].end}; }
};

void put_utf8(Reading& out, char32_t cp, Span s) {
  if (cp < 0x80) {
    out.put(static_cast<char>(cp), s);
  } else if (cp < 0x800) {
    out.put(static_cast<char>(0xC0 | (cp >> 6)), s);
    out.put(static_cast<char>(0x80 | (cp & 0x3F)), s);
  } else if (cp < 0x10000) {
    out.put(static_cast<char>(0xE0 | (cp >> 12)), s);
    out.put(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)), s);
    out.put(static_cast<char>(0x80 | (cp & 0x3F)), s);
  } else {
    out.put(static_cast<char>(0xF0 | (cp >> 18)), s);
    out.put(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)), s);
    out.put(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)), s);
    out.put(static_cast<char>(0x80 | (cp & 0x3F)), s);
  }
}

int hex_digit(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool is_surrogate(char32_t cp) noexcept { return cp >= 0xD800 && cp <= 0xDFFF; }

// Four hex digits at s[i], if there are.
bool hex4(std::string_view s, std::size_t i, char32_t& cp) noexcept {
  if (i + 4 > s.size()) return false;
  cp = 0;
  for (std::size_t k = i; k < i + 4; ++k) {
    const int d = hex_digit(s[k]);
    if (d < 0) return false;
    cp = cp * 16 + static_cast<char32_t>(d);
  }
  return true;
}

// Each step below reads `in` once more, undoing one kind of escape; false when `in` holds none
// (`out` is then of no use). A broken escape stays as it is.

// JSON string escapes: \" \\ \/ \b \f \n \r \t and \uXXXX (surrogate pairs joined).
bool json_step(const Reading& in, Reading& out) {
  const std::string_view s = in.bytes.view();
  if (s.find('\\') == std::string_view::npos) return false;
  out.reserve(s.size());
  static constexpr std::string_view kFrom = "\"\\/bfnrt", kTo = "\"\\/\b\f\n\r\t";
  for (std::size_t i = 0; i < s.size();) {
    if (s[i] == '\\' && i + 1 < s.size()) {
      if (const auto k = kFrom.find(s[i + 1]); k != std::string_view::npos) {
        out.put(kTo[k], in.over(i, i + 2));
        i += 2;
        continue;
      }
      char32_t cp = 0;
      if (s[i + 1] == 'u' && hex4(s, i + 2, cp)) {
        std::size_t end = i + 6;
        char32_t low = 0;
        if (cp >= 0xD800 && cp <= 0xDBFF && end + 1 < s.size() && s[end] == '\\' &&
            s[end + 1] == 'u' && hex4(s, end + 2, low) && low >= 0xDC00 && low <= 0xDFFF) {
          cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          end += 6;
        }
        if (!is_surrogate(cp)) {
          put_utf8(out, cp, in.over(i, end));
          i = end;
          continue;
        }
      }
    }
    out.put(s[i], in.over(i, i + 1));
    ++i;
  }
  return true;
}

// HTML character references: the named ones an escaper writes, and &#N; or &#xH; (the
// semicolon may be left out of a numeric one).
bool html_step(const Reading& in, Reading& out) {
  const std::string_view s = in.bytes.view();
  if (s.find('&') == std::string_view::npos) return false;
  out.reserve(s.size());
  struct Named {
    std::string_view name;
    char value;
  };
  static constexpr std::array<Named, 9> kNamed{{{"amp;", '&'},
                                                {"lt;", '<'},
                                                {"gt;", '>'},
                                                {"quot;", '"'},
                                                {"apos;", '\''},
                                                {"AMP;", '&'},
                                                {"LT;", '<'},
                                                {"GT;", '>'},
                                                {"QUOT;", '"'}}};
  for (std::size_t i = 0; i < s.size();) {
    if (s[i] == '&') {
      const std::string_view rest = s.substr(i + 1);
      const auto named = std::find_if(kNamed.begin(), kNamed.end(),
                                      [&](const Named& n) { return rest.starts_with(n.name); });
      if (named != kNamed.end()) {
        const std::size_t end = i + 1 + named->name.size();
        out.put(named->value, in.over(i, end));
        i = end;
        continue;
      }
      if (rest.starts_with('#')) {
        std::size_t j = i + 2;
        const bool hex = j < s.size() && (s[j] == 'x' || s[j] == 'X');
        if (hex) ++j;
        char32_t cp = 0;
        std::size_t digits = 0;
        for (; j < s.size() && digits < 8; ++j, ++digits) {
          const int d = hex ? hex_digit(s[j]) : (s[j] >= '0' && s[j] <= '9' ? s[j] - '0' : -1);
          if (d < 0) break;
          cp = cp * (hex ? 16 : 10) + static_cast<char32_t>(d);
        }
        if (digits > 0 && cp != 0 && cp <= 0x10FFFF && !is_surrogate(cp)) {
          if (j < s.size() && s[j] == ';') ++j;
          put_utf8(out, cp, in.over(i, j));
          i = j;
          continue;
        }
      }
    }
    out.put(s[i], in.over(i, i + 1));
    ++i;
  }
  return true;
}

// %XX escapes of a URL; as a form also "+" for a blank.
bool percent_step(const Reading& in, Reading& out, bool form) {
  const std::string_view s = in.bytes.view();
  if (s.find(form ? '+' : '%') == std::string_view::npos) return false;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    if (s[i] == '%' && i + 2 < s.size() && hex_digit(s[i + 1]) >= 0 &&
        hex_digit(s[i + 2]) >= 0) {
      out.put(static_cast<char>(hex_digit(s[i + 1]) * 16 + hex_digit(s[i + 2])), in.over(i, i + 3));
      i += 3;
      continue;
    }
    out.put(form && s[i] == '+' ? ' ' : s[i], in.over(i, i + 1));
    ++i;
  }
  return true;
}

int base64_value(char c) noexcept {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+' || c == '-') return 62;
  if (c == '/' || c == '_') return 63;
  return -1;
}

// Every run of at least `min_run` base64 characters (either alphabet), decoded from each of its
// first four characters, since a blob may begin anywhere in a run; the pieces are kept apart by
// a NUL so that none runs into the next.
bool base64_step(const Reading& in, Reading& out, std::size_t min_run) {
  const std::string_view s = in.bytes.view();
  std::vector<std::pair<std::size_t, std::size_t>> runs;
  std::size_t size = 0;
  for (std::size_t i = 0; i < s.size();) {
    std::size_t j = i;
    while (j < s.size() && base64_value(s[j]) >= 0) ++j;
    if (j - i >= min_run) {
      runs.emplace_back(i, j);
      size += 3 * (j - i) + 8;
    }
    i = j == i ? i + 1 : j;
  }
  if (runs.empty()) return false;
  out.reserve(size);
  for (const auto& [begin, end] : runs) {
    for (std::size_t start = begin; start < begin + 4 && start + 1 < end; ++start) {
      for (std::size_t g = start; g + 1 < end; g += 4) {
        const std::size_t n = std::min<std::size_t>(4, end - g);
        std::uint32_t bits = 0;
        for (std::size_t k = 0; k < 4; ++k) {
          bits = bits << 6 | (k < n ? static_cast<std::uint32_t>(base64_value(s[g + k])) : 0u);
        }
        const Span span = in.over(g, g + n);
        for (std::size_t k = 0; k + 1 < n; ++k) {
          out.put(static_cast<char>(bits >> (16 - 8 * k)), span);
        }
      }
      out.put('\0', in.over(end - 1, end));
    }
  }
  out.base64 = true;
  return true;
}

// The base64 characters that stand for `n` bytes alone, wherever the bytes fall in a blob.
std::size_t base64_core(std::size_t n) {
  std::size_t least = n * 8 / 6;
  for (std::size_t shift = 1; shift < 3; ++shift) {
    const std::size_t first = (8 * shift + 5) / 6, last = 8 * (shift + n) / 6;
    least = std::min(least, last > first ? last - first : 0);
  }
  return least;
}

// The text of a JSON string as the request body writes it.
creds::WipedString json_escaped(std::string_view text) {
  creds::WipedString body;
  AuthRequest{"", text}.write_json(body);
  constexpr std::string_view kHead = R"({"email":"","password":")";
  return creds::WipedString(body.view().substr(kHead.size(), body.size() - kHead.size() - 2));
}

// What the readings look for, and what they found.
struct Search {
  std::vector<std::string_view> secrets;
  std::vector<std::string_view> emails;
  std::size_t min_run = 2;
  bool secret_found = false;
  std::vector<Span> email_spans;

  void look_at(const Reading& r) {
    const std::string_view text = r.bytes.view();
    for (std::string_view secret : secrets) {
      if (text.find(secret) != std::string_view::npos) secret_found = true;
    }
    for (std::string_view email : emails) {
      for (std::size_t at = text.find(email); at != std::string_view::npos;
           at = text.find(email, at + email.size())) {
        email_spans.push_back(r.over(at, at + email.size()));
      }
    }
  }

  // Depth first, so that only one reading per step is held at a time.
  void explore(const Reading& r, int steps) {
    look_at(r);
    if (secret_found || steps == kMaxSteps) return;
    for (int kind = 0; kind < 5 && !secret_found; ++kind) {
      Reading next;
      next.base64 = r.base64;
      const bool read = kind == 0   ? json_step(r, next)
                        : kind == 1 ? html_step(r, next)
                        : kind == 2 ? percent_step(r, next, false)
                        : kind == 3 ? percent_step(r, next, true)
                                    : !r.base64 && base64_step(r, next, min_run);
      if (read) explore(next, steps + 1);
    }
  }
};

}  // namespace

std::string error_body_text(std::string_view raw, const LoginSecrets& secrets, bool cut) {
  if (raw.size() > kMaxBody) {
    raw = raw.substr(0, kMaxBody);
    cut = true;
  }
  const creds::WipedString json_password = json_escaped(secrets.password);
  const creds::WipedString json_email = json_escaped(secrets.email);
  Search search;
  for (std::string_view s : {secrets.password, json_password.view(), secrets.access_key}) {
    if (!s.empty()) search.secrets.push_back(s);
  }
  for (std::string_view s : {secrets.email, json_email.view()}) {
    auto& emails = search.emails;
    if (!s.empty() && std::find(emails.begin(), emails.end(), s) == emails.end()) {
      emails.push_back(s);
    }
  }
  std::size_t longest = 0, shortest = kMaxBody;
  for (const auto* list : {&search.secrets, &search.emails}) {
    for (std::string_view s : *list) {
      longest = std::max(longest, s.size());
      shortest = std::min(shortest, s.size());
    }
  }
  // A run of base64 shorter than what any of them makes cannot hold one.
  search.min_run = std::max<std::size_t>(2, base64_core(shortest));

  {
    Reading whole;
    whole.reserve(raw.size());
    for (std::size_t i = 0; i < raw.size(); ++i) {
      whole.put(raw[i], {static_cast<std::uint32_t>(i), static_cast<std::uint32_t>(i + 1)});
    }
    search.explore(whole, 0);
  }
  if (search.secret_found) return std::string(kWithheldBody);

  // A form of a secret that reading cut off lies within the last `margin` bytes read.
  const std::size_t margin = kMostBytesPerByte * longest + 16;
  std::size_t shown = !cut ? raw.size() : raw.size() > margin ? raw.size() - margin : 0;
  const auto continues = [&](std::size_t i) {
    return (static_cast<unsigned char>(raw[i]) & 0xC0) == 0x80;  // inside a character
  };
  while (shown > 0 && shown < raw.size() && continues(shown)) --shown;
  auto& spans = search.email_spans;
  std::sort(spans.begin(), spans.end(),
            [](const Span& a, const Span& b) { return a.begin < b.begin; });
  const std::string mask = redacted_email_prefix(secrets.email);
  std::string text;
  std::size_t at = 0;
  for (const Span& s : spans) {
    if (s.begin >= shown) break;
    if (s.begin >= at) {
      text += utf8_lossy(raw.substr(at, s.begin - at));
      text += mask;
    }
    at = std::max<std::size_t>(at, s.end);
  }
  if (at < shown) text += utf8_lossy(raw.substr(at, shown - at));
  text.resize(error::first_chars(text, error::kQuotedTextChars).size());
  return text;
}

}  // namespace quotarch::auth::galdor
