#include "auth/galdor/error_body.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

#include "auth/creds/wiped_string.h"
#include "auth/galdor/login.h"
#include "auth/utf8.h"
#include "common/pages.h"
#include "error/text.h"

namespace quotarch::auth::galdor {
namespace {

// How many decoding steps a reading of the text may take: an echo escaped for a page, inside a
// URL, inside base64 is three.
constexpr int kMaxSteps = 3;
// Base64 steps in one reading: base64 of base64 of base64 is three.
constexpr int kMaxBase64Steps = 3;
// The longest escape that each step below undoes: a numeric HTML reference ("&#x", its digits
// and ";"), a named one ("&", its name and ";"), a backslash's "\\U" and eight hex digits or
// two "\\u" of a surrogate pair, and the three bytes of a percent escape. A text cut where
// reading stopped ends, in each reading, with at most one escape of each step left undone.
constexpr std::size_t kHtmlDigits = 8;
constexpr std::size_t kLongestName = 8;
constexpr std::size_t kLongestEscape =
    std::max({3 + kHtmlDigits + 1, 1 + kLongestName + 1, std::size_t{2 + 8}, std::size_t{2 * 6},
              std::size_t{3}});
// The spans below count in 32 bits; an error text is read to a few KiB.
constexpr std::size_t kMaxBody = std::size_t{1} << 30;
// From this many bytes of text on, a screen finds which layers a reading may hold (LayerStarts).
constexpr std::size_t kIndexedBytes = 2048;

// A stretch of the raw text.
struct Span {
  std::uint32_t begin;
  std::uint32_t end;
};

// One reading of the text: its bytes, each with the stretch of the raw text it stands for. The
// bytes may be a secret in the clear, so they are wiped before their buffer goes. The buffers
// come from the process's cache of large blocks (common/pages.h): a screen takes a few hundred
// KiB at a time, which fresh pages would cost a fault each, call after call.
class Reading {
 public:
  Reading() = default;
  Reading(const Reading&) = delete;
  Reading& operator=(const Reading&) = delete;
  ~Reading() {
    if (buf_ == nullptr) return;
    creds::secure_zero(buf_, std::max(used_, size_));
    common::pages::free(buf_, cap_);
    common::pages::free(from_, cap_ * sizeof(Span));
  }

  int base64_steps = 0;  // base64 steps in its chain
  bool utf16 = false;    // a UTF-16 step is in its chain: one is enough
  bool pieces = false;   // it holds several pieces (tails_at_cut), else one
  // Of a text cut where reading stopped: a piece of this reading is at the cut when its last
  // byte reaches this far in the raw text.
  std::uint32_t near = UINT32_MAX;

  std::string_view view() const noexcept { return {buf_, size_}; }
  // Empty again, its buffers kept for the next reading.
  void clear() noexcept {
    used_ = std::max(used_, size_);
    size_ = 0;
    base64_steps = 0;
    utf16 = false;
    pieces = false;
    near = UINT32_MAX;
  }
  void reserve(std::size_t n) {
    if (n > cap_) grow(n);
  }
  void put(char c, Span s) {
    if (size_ == cap_) [[unlikely]] grow(2 * cap_ + 64);
    buf_[size_] = c;
    from_[size_++] = s;
  }

  // The bytes [i, j) of `in`, each for the stretch it stands for there.
  void copy(const Reading& in, std::size_t i, std::size_t j) {
    const std::size_t n = j - i;
    if (n == 0) return;
    if (size_ + n > cap_) grow(std::max(size_ + n, 2 * cap_ + 64));
    std::memcpy(buf_ + size_, in.buf_ + i, n);
    std::memcpy(from_ + size_, in.from_ + i, n * sizeof(Span));
    size_ += n;
  }

  // The raw stretch of this reading's bytes [i, j).
  Span over(std::size_t i, std::size_t j) const { return {from_[i].begin, from_[j - 1].end}; }
  // The last byte stands for the raw text up to `end` too (what a step dropped after it).
  void reach(std::uint32_t end) noexcept {
    if (size_ != 0) from_[size_ - 1].end = std::max(from_[size_ - 1].end, end);
  }

  // Of a text cut where reading stopped: where in the raw text the last `back` bytes begin of
  // each piece of this reading that is at the cut (the least of them), and where its last
  // `slack` bytes begin (`slack` <= `back`). A piece: bytes whose raw stretches follow one
  // another without a gap, as the steps make of one stretch of text; a reading keeps several
  // apart (the decodings of a base64 run from each of its first characters, the four readings of
  // UTF-16). A piece is at the cut when its last byte reaches `near`; UINT32_MAX for both when
  // none is.
  struct Tails {
    std::uint32_t back = UINT32_MAX, slack = UINT32_MAX;
  };
  Tails tails_at_cut(std::size_t back, std::size_t slack, std::uint32_t near) const noexcept {
    Tails least;
    // One piece ends where the reading does.
    for (std::size_t e = pieces || size_ == 0 ? 0 : size_ - 1; e < size_; ++e) {
      if (from_[e].end < near || (e + 1 < size_ && follows(e + 1))) continue;
      std::size_t k = e, n = 0;
      for (; n < slack && k > 0 && follows(k); ++n) --k;
      least.slack = std::min(least.slack, from_[k].begin);
      for (; n < back && k > 0 && follows(k); ++n) --k;
      least.back = std::min(least.back, from_[k].begin);
    }
    return least;
  }

 private:
  [[gnu::noinline]] void grow(std::size_t n) {
    char* next = static_cast<char*>(common::pages::allocate(n));
    Span* next_from = nullptr;
    try {
      next_from = static_cast<Span*>(common::pages::allocate(n * sizeof(Span), alignof(Span)));
    } catch (...) {
      common::pages::free(next, n);
      throw;
    }
    if (buf_ != nullptr) {
      std::memcpy(next, buf_, size_);
      std::memcpy(next_from, from_, size_ * sizeof(Span));
      // The bytes may be a secret: wiped before the block goes back.
      creds::secure_zero(buf_, std::max(used_, size_));
      common::pages::free(buf_, cap_);
      common::pages::free(from_, cap_ * sizeof(Span));
    }
    buf_ = next;
    from_ = next_from;
    cap_ = n;
    used_ = size_;
  }

  // Byte k goes on from byte k - 1 in the raw text.
  bool follows(std::size_t k) const noexcept {
    return from_[k].begin >= from_[k - 1].begin && from_[k].begin <= from_[k - 1].end;
  }

  char* buf_ = nullptr;
  Span* from_ = nullptr;
  std::size_t size_ = 0, cap_ = 0;
  std::size_t used_ = 0;  // the most bytes it held: what is wiped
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

// `n` hex digits at s[i], if there are.
bool hex_n(std::string_view s, std::size_t i, std::size_t n, char32_t& cp) noexcept {
  if (i + n > s.size()) return false;
  cp = 0;
  for (std::size_t k = i; k < i + n; ++k) {
    const int d = hex_digit(s[k]);
    if (d < 0) return false;
    cp = cp * 16 + static_cast<char32_t>(d);
  }
  return true;
}

// Each step below reads `in` once more, undoing one kind of escape; false when it undid none
// (`out` is then of no use). A broken escape stays as it is. What lies between two escapes is
// copied as it is.

// Where the next `a` or `b` is in `s` from `i` on (s.size() when none is).
std::size_t next_of(std::string_view s, std::size_t i, char a, char b) noexcept {
  if (a == b) {
    const void* at = std::memchr(s.data() + i, a, s.size() - i);
    return at == nullptr ? s.size()
                         : static_cast<std::size_t>(static_cast<const char*>(at) - s.data());
  }
  while (i < s.size() && s[i] != a && s[i] != b) ++i;
  return i;
}

// Backslash escapes of a JSON string or a Python repr: \" \' \\ \/ \a \b \f \n \r \t \v,
// \uXXXX (surrogate pairs joined), \UXXXXXXXX, and \xHH, which stands for the byte (a bytes
// repr writes UTF-8 text so).
bool backslash_step(const Reading& in, Reading& out) {
  const std::string_view s = in.view();
  if (s.find('\\') == std::string_view::npos) return false;
  out.reserve(s.size());
  static constexpr std::string_view kFrom = "\"'\\/abfnrtv", kTo = "\"'\\/\a\b\f\n\r\t\v";
  bool undid = false;
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t next = next_of(s, i, '\\', '\\');
    out.copy(in, i, next);
    if ((i = next) == s.size()) break;
    if (i + 1 < s.size()) {
      const char e = s[i + 1];
      if (const auto k = kFrom.find(e); k != std::string_view::npos) {
        out.put(kTo[k], in.over(i, i + 2));
        i += 2;
        undid = true;
        continue;
      }
      char32_t cp = 0;
      if (e == 'x' && hex_n(s, i + 2, 2, cp)) {
        out.put(static_cast<char>(cp), in.over(i, i + 4));
        i += 4;
        undid = true;
        continue;
      }
      std::size_t end = 0;
      if (e == 'u' && hex_n(s, i + 2, 4, cp)) {
        end = i + 6;
        char32_t low = 0;
        if (cp >= 0xD800 && cp <= 0xDBFF && end + 1 < s.size() && s[end] == '\\' &&
            s[end + 1] == 'u' && hex_n(s, end + 2, 4, low) && low >= 0xDC00 && low <= 0xDFFF) {
          cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          end += 6;
        }
      } else if (e == 'U' && hex_n(s, i + 2, 8, cp)) {
        end = i + 10;
      }
      if (end != 0 && cp <= 0x10FFFF && !is_surrogate(cp)) {
        put_utf8(out, cp, in.over(i, end));
        i = end;
        undid = true;
        continue;
      }
    }
    out.put(s[i], in.over(i, i + 1));
    ++i;
  }
  return undid;
}

// A named HTML character reference; `legacy` ones are read without their semicolon too.
struct Entity {
  std::string_view name;
  char32_t cp;
  bool legacy;
};

// The names an escaper writes: every Latin-1 one, the ASCII ones, the Greek letters and the
// common punctuation and symbols (not the whole HTML5 table).
const std::vector<Entity>& entities() {
  static const std::vector<Entity> table = [] {
    static constexpr std::array<std::string_view, 96> kLatin1{
        "nbsp",   "iexcl",  "cent",   "pound",  "curren", "yen",    "brvbar", "sect",
        "uml",    "copy",   "ordf",   "laquo",  "not",    "shy",    "reg",    "macr",
        "deg",    "plusmn", "sup2",   "sup3",   "acute",  "micro",  "para",   "middot",
        "cedil",  "sup1",   "ordm",   "raquo",  "frac14", "frac12", "frac34", "iquest",
        "Agrave", "Aacute", "Acirc",  "Atilde", "Auml",   "Aring",  "AElig",  "Ccedil",
        "Egrave", "Eacute", "Ecirc",  "Euml",   "Igrave", "Iacute", "Icirc",  "Iuml",
        "ETH",    "Ntilde", "Ograve", "Oacute", "Ocirc",  "Otilde", "Ouml",   "times",
        "Oslash", "Ugrave", "Uacute", "Ucirc",  "Uuml",   "Yacute", "THORN",  "szlig",
        "agrave", "aacute", "acirc",  "atilde", "auml",   "aring",  "aelig",  "ccedil",
        "egrave", "eacute", "ecirc",  "euml",   "igrave", "iacute", "icirc",  "iuml",
        "eth",    "ntilde", "ograve", "oacute", "ocirc",  "otilde", "ouml",   "divide",
        "oslash", "ugrave", "uacute", "ucirc",  "uuml",   "yacute", "thorn",  "yuml"};
    // U+0391.. and U+03B1..; U+03A2 is unassigned, U+03C2 is the final sigma.
    static constexpr std::array<std::string_view, 25> kGreek{
        "alpha", "beta",  "gamma",   "delta", "epsilon", "zeta", "eta", "theta", "iota",
        "kappa", "lambda", "mu",     "nu",    "xi",      "omicron", "pi", "rho", "sigmaf",
        "sigma", "tau",   "upsilon", "phi",   "chi",     "psi",  "omega"};
    static constexpr Entity kOther[] = {
        {"amp", '&', true},        {"lt", '<', true},          {"gt", '>', true},
        {"quot", '"', true},       {"AMP", '&', true},         {"LT", '<', true},
        {"GT", '>', true},         {"QUOT", '"', true},        {"COPY", 0xA9, true},
        {"REG", 0xAE, true},       {"apos", '\'', false},      {"excl", '!', false},
        {"num", '#', false},       {"dollar", '$', false},     {"percnt", '%', false},
        {"lpar", '(', false},      {"rpar", ')', false},       {"ast", '*', false},
        {"plus", '+', false},      {"comma", ',', false},      {"period", '.', false},
        {"sol", '/', false},       {"colon", ':', false},      {"semi", ';', false},
        {"equals", '=', false},    {"quest", '?', false},      {"commat", '@', false},
        {"lsqb", '[', false},      {"lbrack", '[', false},     {"bsol", '\\', false},
        {"rsqb", ']', false},      {"rbrack", ']', false},     {"Hat", '^', false},
        {"lowbar", '_', false},    {"grave", '`', false},      {"lcub", '{', false},
        {"lbrace", '{', false},    {"verbar", '|', false},     {"vert", '|', false},
        {"rcub", '}', false},      {"rbrace", '}', false},     {"Tab", '\t', false},
        {"NewLine", '\n', false},  {"OElig", 0x152, false},    {"oelig", 0x153, false},
        {"Scaron", 0x160, false},  {"scaron", 0x161, false},   {"Yuml", 0x178, false},
        {"fnof", 0x192, false},    {"circ", 0x2C6, false},     {"tilde", 0x2DC, false},
        {"thetasym", 0x3D1, false}, {"upsih", 0x3D2, false},   {"piv", 0x3D6, false},
        {"ensp", 0x2002, false},   {"emsp", 0x2003, false},    {"thinsp", 0x2009, false},
        {"zwnj", 0x200C, false},   {"zwj", 0x200D, false},     {"lrm", 0x200E, false},
        {"rlm", 0x200F, false},    {"ndash", 0x2013, false},   {"mdash", 0x2014, false},
        {"lsquo", 0x2018, false},  {"rsquo", 0x2019, false},   {"sbquo", 0x201A, false},
        {"ldquo", 0x201C, false},  {"rdquo", 0x201D, false},   {"bdquo", 0x201E, false},
        {"dagger", 0x2020, false}, {"Dagger", 0x2021, false},  {"bull", 0x2022, false},
        {"hellip", 0x2026, false}, {"permil", 0x2030, false},  {"prime", 0x2032, false},
        {"Prime", 0x2033, false},  {"lsaquo", 0x2039, false},  {"rsaquo", 0x203A, false},
        {"oline", 0x203E, false},  {"frasl", 0x2044, false},   {"euro", 0x20AC, false},
        {"trade", 0x2122, false},  {"larr", 0x2190, false},    {"uarr", 0x2191, false},
        {"rarr", 0x2192, false},   {"darr", 0x2193, false},    {"harr", 0x2194, false},
        {"minus", 0x2212, false},  {"infin", 0x221E, false},   {"ne", 0x2260, false},
        {"le", 0x2264, false},     {"ge", 0x2265, false},
    };
    std::vector<Entity> t;
    for (std::size_t i = 0; i < kLatin1.size(); ++i) {
      t.push_back({kLatin1[i], static_cast<char32_t>(0xA0 + i), true});
    }
    // The capital names are the small ones with a capital first letter.
    static std::array<std::array<char, 8>, kGreek.size()> capitals{};
    for (std::size_t i = 0; i < kGreek.size(); ++i) {
      t.push_back({kGreek[i], static_cast<char32_t>(0x3B1 + i), false});
      if (kGreek[i] == "sigmaf") continue;
      std::copy(kGreek[i].begin(), kGreek[i].end(), capitals[i].begin());
      capitals[i][0] = static_cast<char>(capitals[i][0] - 'a' + 'A');
      t.push_back({std::string_view(capitals[i].data(), kGreek[i].size()),
                   static_cast<char32_t>(0x391 + i), false});
    }
    t.insert(t.end(), std::begin(kOther), std::end(kOther));
    std::sort(t.begin(), t.end(), [](const Entity& a, const Entity& b) { return a.name < b.name; });
    return t;
  }();
  return table;
}

const Entity* find_entity(std::string_view name) {
  const auto& t = entities();
  const auto it = std::lower_bound(t.begin(), t.end(), name,
                                   [](const Entity& e, std::string_view n) { return e.name < n; });
  return it != t.end() && it->name == name ? &*it : nullptr;
}

bool is_alnum(char c) noexcept {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// HTML character references: the named ones of entities(), and &#N; or &#xH; (the semicolon
// may be left out of a numeric one, and of a legacy name, as browsers read them).
bool html_step(const Reading& in, Reading& out) {
  const std::string_view s = in.view();
  if (s.find('&') == std::string_view::npos) return false;
  out.reserve(s.size());
  bool undid = false;
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t next = next_of(s, i, '&', '&');
    out.copy(in, i, next);
    if ((i = next) == s.size()) break;
    if (i + 1 < s.size()) {
      if (s[i + 1] == '#') {
        std::size_t j = i + 2;
        const bool hex = j < s.size() && (s[j] == 'x' || s[j] == 'X');
        if (hex) ++j;
        char32_t cp = 0;
        std::size_t digits = 0;
        for (; j < s.size() && digits < kHtmlDigits; ++j, ++digits) {
          const int d = hex ? hex_digit(s[j]) : (s[j] >= '0' && s[j] <= '9' ? s[j] - '0' : -1);
          if (d < 0) break;
          cp = cp * (hex ? 16 : 10) + static_cast<char32_t>(d);
        }
        if (digits > 0 && cp <= 0x10FFFF && !is_surrogate(cp)) {
          if (j < s.size() && s[j] == ';') ++j;
          put_utf8(out, cp, in.over(i, j));
          i = j;
          undid = true;
          continue;
        }
      } else {
        std::size_t n = 0;
        while (n < kLongestName + 1 && i + 1 + n < s.size() && is_alnum(s[i + 1 + n])) ++n;
        const std::size_t semi = i + 1 + n;
        const Entity* e = nullptr;
        std::size_t end = 0;
        if (n <= kLongestName && semi < s.size() && s[semi] == ';') {
          e = find_entity(s.substr(i + 1, n));
          end = semi + 1;
        }
        for (std::size_t k = std::min(n, kLongestName); e == nullptr && k >= 2; --k) {
          const Entity* p = find_entity(s.substr(i + 1, k));
          if (p != nullptr && p->legacy) {
            e = p;
            end = i + 1 + k;
          }
        }
        if (e != nullptr) {
          put_utf8(out, e->cp, in.over(i, end));
          i = end;
          undid = true;
          continue;
        }
      }
    }
    out.put(s[i], in.over(i, i + 1));
    ++i;
  }
  return undid;
}

enum class Percent { Url, Form, QuotedPrintable };

// %XX escapes of a URL; as a form also "+" for a blank; =XX of quoted-printable, whose soft
// line breaks ("=" at a line's end) join the lines.
bool percent_step(const Reading& in, Reading& out, Percent kind) {
  const std::string_view s = in.view();
  const char escape = kind == Percent::QuotedPrintable ? '=' : '%';
  const char trigger = kind == Percent::Form ? '+' : escape;
  if (s.find(trigger) == std::string_view::npos) return false;
  out.reserve(s.size());
  bool undid = false;
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t next = next_of(s, i, escape, trigger);
    out.copy(in, i, next);
    if ((i = next) == s.size()) break;
    if (s[i] == escape) {
      if (i + 2 < s.size() && hex_digit(s[i + 1]) >= 0 &&
          hex_digit(s[i + 2]) >= 0) {
        out.put(static_cast<char>(hex_digit(s[i + 1]) * 16 + hex_digit(s[i + 2])),
                in.over(i, i + 3));
        i += 3;
        undid = true;
        continue;
      }
      if (kind == Percent::QuotedPrintable) {
        const std::string_view rest = s.substr(i + 1);
        const std::size_t brk = rest.starts_with("\r\n") ? 2 : rest.starts_with('\n') ? 1 : 0;
        if (brk != 0) {
          // The byte before the break stands for it too: nothing of the text falls between.
          out.reach(in.over(i, i + 1 + brk).end);
          i += 1 + brk;
          undid = true;
          continue;
        }
      }
    }
    if (kind == Percent::Form && s[i] == '+') {
      out.put(' ', in.over(i, i + 1));
      undid = true;
    } else {
      out.put(s[i], in.over(i, i + 1));
    }
    ++i;
  }
  return undid;
}

// Each byte's value as a base64 character of either alphabet, -1 for none.
constexpr std::array<std::int8_t, 256> kBase64Values = [] {
  std::array<std::int8_t, 256> v{};
  v.fill(-1);
  for (int c = 0; c < 26; ++c) {
    v['A' + c] = static_cast<std::int8_t>(c);
    v['a' + c] = static_cast<std::int8_t>(26 + c);
  }
  for (int c = 0; c < 10; ++c) v['0' + c] = static_cast<std::int8_t>(52 + c);
  v['+'] = v['-'] = 62;
  v['/'] = v['_'] = 63;
  return v;
}();

int base64_value(char c) noexcept { return kBase64Values[static_cast<unsigned char>(c)]; }

// The positions of the base64 characters of each run, one run after the other, and each run's
// stretch of them: kept from one step to the next.
struct Base64Runs {
  std::vector<std::uint32_t> at;
  std::vector<std::pair<std::size_t, std::size_t>> runs;  // into `at`
};

// Every run of at least `min_run` base64 characters (either alphabet, a line break between two
// of them allowed, as MIME and PEM wrap their lines), decoded from each of its first four
// characters, since a blob may begin anywhere in a run; the pieces are kept apart by a NUL so
// that none runs into the next.
bool base64_step(const Reading& in, Reading& out, std::size_t min_run, Base64Runs& scratch) {
  const std::string_view s = in.view();
  std::vector<std::uint32_t>& at = scratch.at;
  std::vector<std::pair<std::size_t, std::size_t>>& runs = scratch.runs;
  at.clear();
  runs.clear();
  for (std::size_t i = 0; i < s.size();) {
    if (base64_value(s[i]) < 0) {
      ++i;
      continue;
    }
    // The run's end, and how many base64 characters it holds.
    std::size_t j = i, count = 0;
    for (;;) {
      const std::size_t piece = j;
      while (j < s.size() && base64_value(s[j]) >= 0) ++j;
      count += j - piece;
      std::size_t k = j;
      if (k < s.size() && s[k] == '\r') ++k;
      if (k >= s.size() || s[k] != '\n' || k + 1 >= s.size() || base64_value(s[k + 1]) < 0) {
        break;
      }
      j = k + 1;
    }
    if (count >= min_run) {
      const std::size_t first = at.size();
      for (std::size_t k = i; k < j; ++k) {
        if (base64_value(s[k]) >= 0) at.push_back(static_cast<std::uint32_t>(k));
      }
      runs.emplace_back(first, at.size());
    }
    i = j;
  }
  if (runs.empty()) return false;
  std::size_t size = 0;
  for (const auto& [b, e] : runs) size += 3 * (e - b) + 8;
  out.reserve(size);
  for (const auto& [begin, end] : runs) {
    for (std::size_t start = begin; start < begin + 4 && start + 1 < end; ++start) {
      // Each group stands for the line break before it too: nothing of the run falls between.
      std::size_t from = at[start];
      for (std::size_t g = start; g + 1 < end; g += 4) {
        const std::size_t n = std::min<std::size_t>(4, end - g);
        std::uint32_t bits = 0;
        for (std::size_t k = 0; k < 4; ++k) {
          bits = bits << 6 | (k < n ? static_cast<std::uint32_t>(base64_value(s[at[g + k]])) : 0u);
        }
        const Span span = in.over(from, at[g + n - 1] + 1);
        from = at[g + n - 1] + 1;
        for (std::size_t k = 0; k + 1 < n; ++k) {
          out.put(static_cast<char>(bits >> (16 - 8 * k)), span);
        }
      }
      out.put('\0', in.over(std::min<std::size_t>(from, at[end - 1]), at[end - 1] + 1));
    }
  }
  out.base64_steps = in.base64_steps + 1;
  out.pieces = true;
  return true;
}

// Whether `s` holds kUtf16MarkUnits UTF-16 code units in a row whose high bytes are zero: the
// mark of UTF-16 that a reading of it needs.
bool looks_utf16(std::string_view s) noexcept {
  for (std::size_t at = s.find('\0'); at != std::string_view::npos; at = s.find('\0', at + 1)) {
    std::size_t k = 1;
    while (k < kUtf16MarkUnits && at + 2 * k < s.size() && s[at + 2 * k] == '\0') ++k;
    if (k == kUtf16MarkUnits) return true;
  }
  return false;
}

// `in` as UTF-16, little- and big-endian, from its first and from its second byte, into `out`;
// the four readings are kept apart by a NUL. A lone surrogate reads as a NUL.
bool read_utf16(const Reading& in, Reading& out) {
  const std::string_view s = in.view();
  if (s.size() < 8 || !looks_utf16(s)) return false;
  out.reserve(out.view().size() + 3 * s.size() + 8);
  const auto unit = [&](std::size_t i, bool little) -> char32_t {
    const auto lo = static_cast<unsigned char>(s[little ? i : i + 1]);
    const auto hi = static_cast<unsigned char>(s[little ? i + 1 : i]);
    return static_cast<char32_t>(hi << 8 | lo);
  };
  for (const bool little : {true, false}) {
    for (std::size_t first = 0; first < 2; ++first) {
      for (std::size_t i = first; i + 1 < s.size();) {
        char32_t cp = unit(i, little);
        std::size_t end = i + 2;
        if (cp >= 0xD800 && cp <= 0xDBFF && end + 1 < s.size()) {
          const char32_t low = unit(end, little);
          if (low >= 0xDC00 && low <= 0xDFFF) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
            end += 2;
          }
        }
        if (is_surrogate(cp)) cp = 0;
        put_utf8(out, cp, in.over(i, end));
        i = end;
      }
      out.put('\0', in.over(s.size() - 1, s.size()));
    }
  }
  out.pieces = true;
  return true;
}

bool continues_utf8(char c) noexcept { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// The text as UTF-16 (read_utf16), and, when it holds characters of the Latin-1 range in UTF-8,
// as UTF-16 with each of those back as its one byte: a UTF-16 text that a server took for
// Latin-1 and sent as UTF-8 (F6 00 sent as C3 B6 00).
bool utf16_step(const Reading& in, Reading& out, Reading& bytes) {
  bool read = read_utf16(in, out);
  const std::string_view s = in.view();
  const auto latin1 = [&](std::size_t i) {
    return (s[i] == '\xC2' || s[i] == '\xC3') && i + 1 < s.size() && continues_utf8(s[i + 1]);
  };
  std::size_t i = 0;
  while (i < s.size() && !latin1(i)) ++i;
  if (i < s.size()) {
    bytes.clear();
    bytes.reserve(s.size());
    for (std::size_t k = 0; k < s.size();) {
      const std::size_t next = next_of(s, k, '\xC2', '\xC3');
      bytes.copy(in, k, next);
      if ((k = next) == s.size()) break;
      if (latin1(k)) {
        bytes.put(static_cast<char>((s[k] & 0x03) << 6 | (s[k + 1] & 0x3F)), in.over(k, k + 2));
        k += 2;
      } else {
        bytes.put(s[k], in.over(k, k + 1));
        ++k;
      }
    }
    read = read_utf16(bytes, out) || read;
  }
  if (read) out.utf16 = true;
  return read;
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

// Which of the layers may hold a form in a reading, for a screen with many layers (a burst of
// changes leaves them): each layer whose forms all have SecretForms::kStartBytes bytes or more,
// and not too many starts, is searched in a reading only where the reading holds one of its
// forms' starts, so that a reading is passed over once for all those layers rather than once for
// each. The starts are bytes of secrets: wiped as the screen ends.
class LayerStarts {
 public:
  LayerStarts() = default;
  LayerStarts(const LayerStarts&) = delete;
  LayerStarts& operator=(const LayerStarts&) = delete;
  ~LayerStarts() {
    if (!slots_.empty()) creds::secure_zero(slots_.data(), slots_.size() * sizeof(Slot));
  }

  // The layers of `layers` that it covers, when there are enough of them to be worth it.
  void build(std::span<const FormsLayer> layers) {
    std::size_t count = 0, starts = 0;
    covered_.assign(layers.size(), 0);
    for (std::size_t i = 0; i < layers.size(); ++i) {
      const std::size_t n = layers[i].forms->starts().size();
      if (n == 0 || n > kMostStarts) continue;
      covered_[i] = 1;
      ++count;
      starts += n;
    }
    if (count < kFewestLayers) {
      covered_.clear();
      return;
    }
    std::size_t size = 2;
    while (size < 2 * starts) size *= 2;
    slots_.assign(size, Slot{});
    filter_.assign(std::max<std::size_t>(size / 16, 1024), 0);  // 8 bits or more for each start
    for (std::size_t i = 0; i < layers.size(); ++i) {
      if (!covered_[i]) continue;
      for (const std::uint32_t start : layers[i].forms->starts()) {
        add(start, static_cast<std::uint32_t>(i));
      }
    }
    layers_ = layers.size();
  }
  bool covers(std::size_t layer) const noexcept { return !covered_.empty() && covered_[layer]; }

  // Raises `found[i]` for each layer i that it covers and one of whose starts is in `text`.
  void find(std::string_view text, std::vector<char>& found) const {
    found.assign(layers_, 0);
    if (text.size() < SecretForms::kStartBytes) return;
    const std::size_t bits = filter_.size() * 64 - 1;
    for (std::size_t i = 0; i + SecretForms::kStartBytes <= text.size(); ++i) {
      const std::uint32_t start = SecretForms::start_of(text.data() + i);
      const std::uint32_t h = hash(start);
      const std::size_t b = h & bits;
      if (!(filter_[b >> 6] >> (b & 63) & 1)) continue;
      const std::size_t mask = slots_.size() - 1;
      for (std::size_t k = h & mask; slots_[k].layer != 0; k = (k + 1) & mask) {
        if (slots_[k].start == start) found[slots_[k].layer - 1] = 1;
      }
    }
  }

 private:
  // A screen with fewer covered layers searches each; a layer of more starts is searched too.
  static constexpr std::size_t kFewestLayers = 4;
  static constexpr std::size_t kMostStarts = 1 << 14;
  struct Slot {
    std::uint32_t start = 0;
    std::uint32_t layer = 0;  // 1 + the layer's index; 0: an empty slot
  };
  static std::uint32_t hash(std::uint32_t start) noexcept {
    std::uint32_t h = start * 0x9E3779B1u;
    return h ^ h >> 15;
  }
  void add(std::uint32_t start, std::uint32_t layer) {
    const std::uint32_t h = hash(start);
    const std::size_t b = h & (filter_.size() * 64 - 1);
    filter_[b >> 6] |= std::uint64_t{1} << (b & 63);
    std::size_t k = h & (slots_.size() - 1);
    while (slots_[k].layer != 0) k = (k + 1) & (slots_.size() - 1);
    slots_[k] = {start, layer + 1};
  }

  std::vector<Slot> slots_;
  std::vector<std::uint64_t> filter_;
  std::vector<char> covered_;
  std::size_t layers_ = 0;
};

// What the readings look for, and what they found.
struct Search {
  explicit Search(std::span<const FormsLayer> l) : layers(l) {}

  std::span<const FormsLayer> layers;
  LayerStarts starts;
  std::vector<char> found;  // of the reading being looked at: the covered layers it may hold
  std::size_t min_run = 2;
  bool secret_found = false;
  // Of a text cut where reading stopped: how many bytes of each reading before its end may be
  // part of a form cut there, and where the first of them begins in the raw text (the least of
  // every reading's). None when `tail_back` is 0. A step may leave up to `tail_slack` bytes of
  // its input's end unread or as they were (escapes that the cut left undone, a base64 run too
  // short to be read, a line break): a piece of its reading that ends there is at the cut too,
  // and so on down the chain.
  std::size_t tail_back = 0;
  std::size_t tail_slack = 0;
  std::uint32_t tail_from = UINT32_MAX;
  std::vector<std::pair<Span, std::string_view>> email_spans;  // and what stands for it
  // The readings already looked into, by their bytes and chain, with the steps they had left.
  struct Seen {
    int steps;
    Reading::Tails tails;
  };
  std::unordered_map<std::size_t, Seen> seen;
  // The reading of each step of the chain being explored (depth first: one at a time), and
  // what the steps need for a while: kept from one reading to the next, wiped when the search
  // ends.
  std::array<Reading, kMaxSteps + 1> readings;
  Reading utf16_bytes;
  Base64Runs runs;

  void look_at(const Reading& r) {
    bool found_read = false;
    for (std::size_t i = 0; i < layers.size(); ++i) {
      const FormsLayer& layer = layers[i];
      const SecretForms& forms = *layer.forms;
      if (forms.empty()) continue;
      if (starts.covers(i)) {
        if (!found_read) {
          starts.find(r.view(), found);
          found_read = true;
        }
        if (!found[i]) continue;
      }
      secret_found = forms.scan(
          r.view(),
          [&](std::size_t end, std::size_t size, std::size_t e) {
            email_spans.emplace_back(r.over(end - size, end), forms.mask(e));
          },
          layer.gone);
      if (secret_found) return;
    }
  }

  // Whether a reading with these bytes and chain was looked into with as many steps left (and,
  // for a text cut where reading stopped, with its tails beginning no later in the raw text).
  bool known(const Reading& r, int steps, Reading::Tails tails) {
    const std::size_t chain = static_cast<std::size_t>(r.base64_steps) << 1 | (r.utf16 ? 1u : 0u);
    const std::size_t key = std::hash<std::string_view>{}(r.view()) ^ chain;
    const auto [it, fresh] = seen.emplace(key, Seen{steps, tails});
    if (fresh) return false;
    Seen& had = it->second;
    if (had.steps <= steps &&
        (tail_back == 0 || (had.tails.back <= tails.back && had.tails.slack <= tails.slack))) {
      return true;
    }
    had.steps = std::min(had.steps, steps);
    had.tails.back = std::min(had.tails.back, tails.back);
    had.tails.slack = std::min(had.tails.slack, tails.slack);
    return false;
  }

  // Depth first, so that only one reading per step is held at a time. Any step may follow any
  // other, up to kMaxSteps in all; base64 up to kMaxBase64Steps times, UTF-16 once.
  void explore(const Reading& r, int steps) {
    Reading::Tails tails{0, 0};
    if (tail_back != 0 && tail_from != 0) {
      tails = r.tails_at_cut(tail_back, tail_slack, r.near);
      tail_from = std::min(tail_from, tails.back);
    }
    // A last reading has no readings of its own to spare: it is only looked at.
    if (steps < kMaxSteps && known(r, steps, tails)) return;
    look_at(r);
    if (secret_found || steps == kMaxSteps) return;
    for (int kind = 0; kind < 7 && !secret_found; ++kind) {
      Reading& next = readings[steps + 1];
      next.clear();
      next.base64_steps = r.base64_steps;
      next.utf16 = r.utf16;
      next.pieces = r.pieces;
      next.near = tails.slack;
      bool read = false;
      switch (kind) {
        case 0: read = backslash_step(r, next); break;
        case 1: read = html_step(r, next); break;
        case 2: read = percent_step(r, next, Percent::Url); break;
        case 3: read = percent_step(r, next, Percent::Form); break;
        case 4: read = percent_step(r, next, Percent::QuotedPrintable); break;
        case 5:
          read = r.base64_steps < kMaxBase64Steps && base64_step(r, next, min_run, runs);
          break;
        // As the last step it would find only what the UTF-16 forms of every form find in `r`
        // (secret_forms.h), at a few times the bytes to search.
        default:
          read = !r.utf16 && steps + 1 < kMaxSteps && utf16_step(r, next, utf16_bytes);
          break;
      }
      if (read) explore(next, steps + 1);
    }
  }
};

}  // namespace

std::string error_body_text(std::string_view raw, const Secrets& secrets, bool cut,
                            std::span<const std::string_view> fields, std::size_t* raw_shown,
                            std::size_t max_chars) {
  return error_body_text(raw, SecretForms(secrets), cut, fields, raw_shown, max_chars);
}

std::string error_body_text(std::string_view raw, const SecretForms& forms, bool cut,
                            std::span<const std::string_view> fields, std::size_t* raw_shown,
                            std::size_t max_chars) {
  const FormsLayer layer{&forms};
  return error_body_text(raw, std::span(&layer, 1), cut, fields, raw_shown, max_chars);
}

namespace {

// error_body_text; `bytes`, when given, is set to the bytes of `raw` that the text shows, as they
// are, each form of an e-mail as its mask.
std::string screen_text(std::string_view raw, std::span<const FormsLayer> layers, bool cut,
                        std::span<const std::string_view> fields, std::size_t* raw_shown,
                        std::size_t max_chars, std::string* bytes) {
  max_chars = std::min(max_chars, error::kQuotedTextChars);
  if (raw_shown != nullptr) *raw_shown = 0;
  if (raw.size() > kMaxBody) {
    raw = raw.substr(0, kMaxBody);
    cut = true;
  }
  bool empty = true;
  std::size_t shortest_form = SIZE_MAX, longest_form = 0;
  for (const FormsLayer& layer : layers) {
    if (layer.forms->empty()) continue;
    empty = false;
    shortest_form = std::min(shortest_form, layer.forms->shortest_form());
    longest_form = std::max(longest_form, layer.forms->longest_form());
  }
  Search search(layers);
  {
    // A short text is searched for each layer: quicker than finding which layers it may hold.
    std::size_t size = raw.size();
    for (std::string_view f : fields) size += f.size();
    if (size >= kIndexedBytes) search.starts.build(layers);
  }
  // A run of base64 shorter than what any form makes cannot hold one.
  search.min_run = std::max<std::size_t>(2, base64_core(empty ? 0 : shortest_form));
  if (cut && !empty) {
    // A form cut where reading stopped ends a reading with fewer bytes than it has, followed by
    // what the steps could not undo of its next byte: at most one escape of each step, which
    // UTF-16 may read as half as many bytes again, or the start of a base64 run too short to
    // be read (its characters and line breaks). The same bytes end the input of each step
    // below, which reads none of them: the pieces of its reading that end there are at the cut
    // as well. The raw text is shown up to where those bytes begin in the reading that holds
    // them, however far each of them spreads.
    search.tail_slack = 2 * kMaxSteps * kLongestEscape + 3 * search.min_run;
    search.tail_back = longest_form - 1 + search.tail_slack;
    // A text no longer than that shows nothing; no reading need say so.
    if (raw.size() <= search.tail_back) search.tail_from = 0;
  }

  if (!empty) {
    const auto explore_text = [&](std::string_view text) {
      Reading& whole = search.readings[0];
      whole.clear();
      whole.reserve(text.size());
      for (std::size_t i = 0; i < text.size(); ++i) {
        whole.put(text[i], {static_cast<std::uint32_t>(i), static_cast<std::uint32_t>(i + 1)});
      }
      whole.near = static_cast<std::uint32_t>(text.size());
      search.explore(whole, 0);
    };
    explore_text(raw);
    search.tail_back = 0;  // the fields are not shown
    if (!fields.empty()) {
      // The fields' e-mails are not in `raw`: only their secrets count.
      const std::size_t emails_of_raw = search.email_spans.size();
      std::size_t joined_size = 0;
      for (std::string_view f : fields) {
        f = f.substr(0, kMaxBody);
        joined_size += f.size();
        if (!search.secret_found) explore_text(f);
      }
      if (fields.size() > 1 && !search.secret_found) {
        creds::WipedString joined;
        joined.reserve(std::min(joined_size, kMaxBody));
        for (std::string_view f : fields) {
          joined.append(f.substr(0, kMaxBody - std::min(kMaxBody, joined.size())));
        }
        explore_text(joined.view());
      }
      search.email_spans.resize(emails_of_raw);
    }
  }
  if (search.secret_found) return std::string(kWithheldBody);

  std::size_t shown = !cut ? raw.size() : std::min<std::size_t>(raw.size(), search.tail_from);
  while (shown > 0 && shown < raw.size() && continues_utf8(raw[shown])) --shown;
  auto& spans = search.email_spans;
  std::sort(spans.begin(), spans.end(),
            [](const auto& a, const auto& b) { return a.first.begin < b.first.begin; });
  // Only what the text can hold is made into it: max_chars characters, and as many again as the
  // masks may stand in for.
  std::size_t room = max_chars;
  for (const auto& [s, mask] : spans) room += s.end - s.begin;
  if (shown > room) shown = std::min(shown, utf8_lossy_prefix(raw, room));
  std::string text;
  std::size_t at = 0;
  for (const auto& [s, mask] : spans) {
    if (s.begin >= shown) break;
    if (s.begin >= at) {
      text += utf8_lossy(raw.substr(at, s.begin - at));
      text += mask;
    }
    at = std::max<std::size_t>(at, s.end);
  }
  if (at < shown) text += utf8_lossy(raw.substr(at, shown - at));
  const std::size_t kept = error::first_chars(text, max_chars).size();
  if (kept < text.size()) {
    // As many characters of `raw` as were kept, each ill-formed byte one character.
    std::size_t chars = 0, i = 0;
    for (std::size_t k = 0; k < kept;) {
      const auto b = static_cast<unsigned char>(text[k]);
      k += b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
      ++chars;
    }
    for (char32_t cp = 0; chars > 0 && i < shown; --chars) {
      const std::size_t len = error::utf8_decode(raw, i, cp);
      i += len == 0 ? 1 : len;
    }
    shown = i;
  }
  if (raw_shown != nullptr) *raw_shown = shown;
  if (bytes != nullptr) {
    bytes->clear();
    at = 0;
    for (const auto& [s, mask] : spans) {
      if (s.begin >= shown) break;
      if (s.begin >= at) {
        bytes->append(raw.substr(at, s.begin - at));
        bytes->append(mask);
      }
      at = std::max<std::size_t>(at, s.end);
    }
    if (at < shown) bytes->append(raw.substr(at, shown - at));
  }
  text.resize(kept);
  return text;
}

}  // namespace

std::string error_body_text(std::string_view raw, std::span<const FormsLayer> layers, bool cut,
                            std::span<const std::string_view> fields, std::size_t* raw_shown,
                            std::size_t max_chars) {
  return screen_text(raw, layers, cut, fields, raw_shown, max_chars, nullptr);
}

std::optional<std::string> error_body_bytes(std::string_view raw,
                                            std::span<const FormsLayer> layers, bool cut,
                                            std::size_t* raw_shown) {
  std::string bytes;
  const std::string text =
      screen_text(raw, layers, cut, {}, raw_shown, error::kQuotedTextChars, &bytes);
  if (text == kWithheldBody && raw != kWithheldBody) return std::nullopt;
  return bytes;
}

}  // namespace quotarch::auth::galdor
