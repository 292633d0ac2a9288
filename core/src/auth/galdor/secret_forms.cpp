#include "auth/galdor/secret_forms.h"

#include <algorithm>
#include <array>
#include <type_traits>

#include "auth/creds/wiped_string.h"
#include "auth/galdor/login.h"
#include "auth/utf8.h"
#include "error/text.h"

namespace quotarch::auth::galdor {
namespace {

// The text of a JSON string as the request body writes it.
creds::WipedString json_escaped(std::string_view text) {
  creds::WipedString body;
  AuthRequest{"", text}.write_json(body);
  constexpr std::string_view kHead = R"({"email":"","password":")";
  return creds::WipedString(body.view().substr(kHead.size(), body.size() - kHead.size() - 2));
}

// The characters of a single-byte code page from 0x80 on, 0 where it leaves a byte unassigned.
using HighHalf = std::array<char16_t, 128>;
constexpr HighHalf kCp1252 = [] {
  HighHalf t{};
  for (int b = 0xA0; b < 0x100; ++b) t[b - 0x80] = static_cast<char16_t>(b);
  constexpr char16_t k80[32] = {0x20AC, 0,      0x201A, 0x192,  0x201E, 0x2026, 0x2020, 0x2021,
                                0x2C6,  0x2030, 0x160,  0x2039, 0x152,  0,      0x17D,  0,
                                0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
                                0x2DC,  0x2122, 0x161,  0x203A, 0x153,  0,      0x17E,  0x178};
  for (int i = 0; i < 32; ++i) t[i] = k80[i];
  return t;
}();
constexpr HighHalf kCp1251 = [] {
  HighHalf t{};
  constexpr char16_t k80[64] = {
      0x402,  0x403,  0x201A, 0x453,  0x201E, 0x2026, 0x2020, 0x2021, 0x20AC, 0x2030, 0x409,
      0x2039, 0x40A,  0x40C,  0x40B,  0x40F,  0x452,  0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
      0x2013, 0x2014, 0,      0x2122, 0x459,  0x203A, 0x45A,  0x45C,  0x45B,  0x45F,  0xA0,
      0x40E,  0x45E,  0x408,  0xA4,   0x490,  0xA6,   0xA7,   0x401,  0xA9,   0x404,  0xAB,
      0xAC,   0xAD,   0xAE,   0x407,  0xB0,   0xB1,   0x406,  0x456,  0x491,  0xB5,   0xB6,
      0xB7,   0x451,  0x2116, 0x454,  0xBB,   0x458,  0x405,  0x455,  0x457};
  for (int i = 0; i < 64; ++i) t[i] = k80[i];
  for (int i = 64; i < 128; ++i) t[i] = static_cast<char16_t>(0x410 + i - 64);  // А..я
  return t;
}();

// What a decoder makes of a byte its code page leaves unassigned: the Latin-1 character (as
// Windows does), U+FFFD (Python's "replace"), or nothing ("ignore").
enum class Holes { AsLatin1, Replaced, Dropped };

// `bytes` read in a single-byte code page (`high`; Latin-1 when null) and written as UTF-8, as a
// server does that takes a UTF-8 or UTF-16 text for one of those and answers in UTF-8
// ("w\xC3\xB6rd" becomes "w\xC3\x83\xC2\xB6rd" in Latin-1).
creds::WipedString as_utf8(std::string_view bytes, const HighHalf* high = nullptr,
                           Holes holes = Holes::AsLatin1) {
  creds::WipedString out;
  out.reserve(3 * bytes.size());
  for (const char c : bytes) {
    const auto b = static_cast<unsigned char>(c);
    char32_t cp = b;
    if (high != nullptr && b >= 0x80) {
      cp = (*high)[b - 0x80];
      if (cp == 0) {
        if (holes == Holes::Dropped) continue;
        cp = holes == Holes::Replaced ? 0xFFFD : b;
      }
    }
    if (cp < 0x80) {
      out.push_back(c);
    } else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xC0 | cp >> 6));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xE0 | cp >> 12));
      out.push_back(static_cast<char>(0x80 | (cp >> 6 & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }
  return out;
}

// `text` (UTF-8) in Latin-1, a byte a character; false when a character has no such byte.
bool latin1_bytes(std::string_view text, creds::WipedString& out) {
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    char32_t cp = 0;
    const std::size_t len = error::utf8_decode(text, i, cp);
    if (len == 0 || cp > 0xFF) return false;
    out.push_back(static_cast<char>(cp));
    i += len;
  }
  return true;
}

bool is_ascii(std::string_view text) noexcept {
  return std::all_of(text.begin(), text.end(), [](char c) { return (c & 0x80) == 0; });
}

// Whether `text` (UTF-8) holds kUtf16MarkUnits characters in a row below U+0100: in UTF-16 the
// mark the screen reads a text as UTF-16 by.
bool has_utf16_mark(std::string_view text) noexcept {
  std::size_t run = 0;
  for (std::size_t i = 0; i < text.size() && run < kUtf16MarkUnits;) {
    char32_t cp = 0;
    const std::size_t len = error::utf8_decode(text, i, cp);
    run = len != 0 && cp < 0x100 ? run + 1 : 0;
    i += len == 0 ? 1 : len;
  }
  return run == kUtf16MarkUnits;
}

template <class T>
void zero(std::vector<T>& v) noexcept {
  if (!v.empty()) creds::secure_zero(v.data(), v.size() * sizeof(T));
}

// Marks the owner of a form as a secret (Secrets::hidden) rather than an e-mail.
constexpr std::uint32_t kHidden = std::uint32_t{1} << 31;

}  // namespace

SecretForms::SecretForms() : dense_rows_(1), dense_(256, 0), edge_begin_(2, 0), fail_(1, 0),
                             hit_(1, 0), email_next_(1, 0), email_size_(1, 0), email_begin_(2, 0),
                             secret_next_(1, 0), secret_begin_(2, 0) {}

SecretForms::SecretForms(const Secrets& secrets) {
  // Every form, each with whose it is: an e-mail's index, or kHidden with a secret's.
  std::vector<std::pair<creds::WipedString, std::uint32_t>> forms;
  forms.reserve(12 * secrets.hidden.size() + 6 * secrets.emails.size());
  // A form as it is, and in UTF-16 of either byte order: the screen reads UTF-16 by a reading of
  // its own only where further steps may follow (error_body.cpp); as the last step of a chain, by
  // these forms. `misread`: that UTF-16 read as Latin-1 and sent as UTF-8 too; so always where the
  // form holds no mark of UTF-16 of its own (kUtf16MarkUnits), which the screen reads by.
  const auto with_utf16 = [&](creds::WipedString form, std::uint32_t owner, bool misread) {
    misread = misread || !has_utf16_mark(form.view());
    for (const bool little : {true, false}) {
      creds::WipedString utf16;
      if (!append_utf16(utf16, form.view(), little)) break;
      if (misread && !is_ascii(utf16.view())) forms.emplace_back(as_utf8(utf16.view()), owner);
      forms.emplace_back(std::move(utf16), owner);
    }
    forms.emplace_back(std::move(form), owner);
  };
  for (std::size_t h = 0; h < secrets.hidden.size(); ++h) {
    const std::string_view s = secrets.hidden[h];
    if (s.empty()) continue;
    const std::uint32_t owner = kHidden | static_cast<std::uint32_t>(h);
    const creds::WipedString escaped = json_escaped(s);
    with_utf16(creds::WipedString(s), owner, true);
    if (escaped.view() != s) with_utf16(escaped, owner, true);
    if (is_ascii(s)) continue;
    // Outside ASCII, as a server sends it back that read the request in a single-byte code
    // page: in UTF-8 again (Latin-1 once or twice; cp1252 and cp1251 with their unassigned bytes
    // as each decoder reads them), or in the Latin-1 bytes it took the text for; of the text as
    // it is and as the request's JSON writes it.
    for (const std::string_view text : {s, escaped.view()}) {
      creds::WipedString latin1 = as_utf8(text), bytes;
      with_utf16(as_utf8(latin1.view()), owner, false);
      for (const HighHalf* page : {&kCp1252, &kCp1251}) {
        creds::WipedString last;
        for (const Holes holes : {Holes::AsLatin1, Holes::Replaced, Holes::Dropped}) {
          creds::WipedString form = as_utf8(text, page, holes);
          if (form == latin1 || form == last) continue;
          last = form;
          with_utf16(std::move(form), owner, false);
        }
      }
      if (latin1_bytes(text, bytes)) forms.emplace_back(std::move(bytes), owner);
      with_utf16(std::move(latin1), owner, false);
      if (escaped.view() == s) break;
    }
  }
  masks_.reserve(secrets.emails.size());
  for (std::size_t e = 0; e < secrets.emails.size(); ++e) {
    const std::string_view email = secrets.emails[e];
    masks_.push_back(redacted_email_prefix(email));
    if (email.empty()) continue;
    const auto owner = static_cast<std::uint32_t>(e);
    creds::WipedString escaped = json_escaped(email);
    if (escaped.view() != email) with_utf16(std::move(escaped), owner, false);
    with_utf16(creds::WipedString(email), owner, false);
  }

  // The trie of the forms, built from them in sorted order: each form shares the path of its
  // prefix in common with the one before, and leaves each state by its bytes in ascending order.
  // A form that ends where another ended is the same form, kept once.
  std::vector<std::uint32_t> sorted(forms.size());
  for (std::uint32_t i = 0; i < sorted.size(); ++i) sorted[i] = i;
  std::sort(sorted.begin(), sorted.end(), [&](std::uint32_t a, std::uint32_t b) {
    const int c = forms[a].first.view().compare(forms[b].first.view());
    return c != 0 ? c < 0 : forms[a].second < forms[b].second;
  });
  std::size_t total = 1;
  for (const auto& f : forms) total += f.first.size();
  struct Edge {
    std::uint32_t from, to;
    char byte;
  };
  std::vector<Edge> edges;
  edges.reserve(total);
  std::vector<std::uint8_t> hit(1, 0);
  std::vector<std::uint32_t> email_size(1, 0);
  // Where each form ends, and whose it is: a form that several texts share is kept once, with
  // each of them, so that it counts while any of them does.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> secret_ends, email_ends;  // state, text
  std::vector<std::uint32_t> path(1, 0);  // the states of the last form's bytes, the start first
  std::string_view last;
  shortest_form_ = SIZE_MAX;
  for (const std::uint32_t i : sorted) {
    const std::string_view form = forms[i].first.view();
    const std::uint32_t owner = forms[i].second;
    if (form.empty()) continue;
    shortest_form_ = std::min(shortest_form_, form.size());
    std::size_t common = 0;
    while (common < form.size() && common < last.size() && form[common] == last[common]) ++common;
    path.resize(common + 1);
    for (std::size_t k = common; k < form.size(); ++k) {
      const auto to = static_cast<std::uint32_t>(hit.size());
      edges.push_back({path.back(), to, form[k]});
      hit.push_back(0);
      email_size.push_back(0);
      path.push_back(to);
    }
    last = form;
    const std::uint32_t s = path.back();
    if (owner & kHidden) {
      if (!(hit[s] & kSecretHere) || secret_ends.back() != std::pair{s, owner & ~kHidden}) {
        secret_ends.emplace_back(s, owner & ~kHidden);
      }
      hit[s] |= kSecret | kSecretHere;
    } else {
      if (!(hit[s] & kEmailHere) || email_ends.back() != std::pair{s, owner}) {
        email_ends.emplace_back(s, owner);
      }
      hit[s] |= kEmailHere;
      email_size[s] = static_cast<std::uint32_t>(form.size());
    }
    longest_form_ = std::max(longest_form_, form.size());
  }
  if (shortest_form_ == SIZE_MAX) shortest_form_ = 0;
  if (shortest_form_ >= kStartBytes) {
    starts_.reserve(sorted.size());
    for (const std::uint32_t i : sorted) {
      const std::string_view form = forms[i].first.view();
      if (form.empty()) continue;
      const std::uint32_t start = start_of(form.data());
      if (starts_.empty() || starts_.back() != start) starts_.push_back(start);
    }
    std::sort(starts_.begin(), starts_.end());
    starts_.erase(std::unique(starts_.begin(), starts_.end()), starts_.end());
  }
  // The trie holds the forms from here on: a build's memory beyond the automaton it makes is
  // let go as soon as it is of no more use.
  std::vector<std::pair<creds::WipedString, std::uint32_t>>().swap(forms);
  std::vector<std::uint32_t>().swap(sorted);
  const std::size_t n = hit.size();

  // The edges grouped by the state they leave (a counting sort).
  std::vector<std::uint32_t> begin(n + 1, 0);
  for (const Edge& e : edges) ++begin[e.from + 1];
  for (std::size_t s = 0; s < n; ++s) begin[s + 1] += begin[s];
  std::vector<std::uint32_t> out_to(edges.size());
  std::vector<char> out_byte(edges.size());
  {
    std::vector<std::uint32_t> at(begin.begin(), begin.end() - 1);
    for (const Edge& e : edges) {
      out_to[at[e.from]] = e.to;
      out_byte[at[e.from]++] = e.byte;
    }
  }
  zero(edges);
  std::vector<Edge>().swap(edges);
  const auto find = [&](std::uint32_t s, char c) -> std::uint32_t {
    const auto first = out_byte.begin() + begin[s], end = out_byte.begin() + begin[s + 1];
    const auto it = std::lower_bound(first, end, c, [](char a, char b) {
      return static_cast<unsigned char>(a) < static_cast<unsigned char>(b);
    });
    if (it == end || *it != c) return UINT32_MAX;
    return out_to[static_cast<std::size_t>(it - out_byte.begin())];
  };

  // Breadth first: the order of the states, and each one's fall-back (the longest proper suffix
  // of its text that is a state too), with what ends there.
  std::vector<std::uint32_t> order, rank(n, 0), fail(n, 0), email_next(n, 0), secret_next(n, 0);
  order.reserve(n);
  order.push_back(0);
  std::uint32_t depth1 = 0;  // states one byte in
  for (std::size_t k = 0; k < order.size(); ++k) {
    const std::uint32_t u = order[k];
    for (std::uint32_t e = begin[u]; e < begin[u + 1]; ++e) {
      const std::uint32_t v = out_to[e];
      const char c = out_byte[e];
      std::uint32_t f = 0;
      if (u != 0) {
        for (std::uint32_t g = fail[u];; g = fail[g]) {
          if (const std::uint32_t to = find(g, c); to != UINT32_MAX) {
            f = to;
            break;
          }
          if (g == 0) break;
        }
      } else {
        ++depth1;
      }
      fail[v] = f;
      if (hit[f] & kSecret) hit[v] |= kSecret;
      email_next[v] = (hit[f] & kEmailHere) ? f : email_next[f];
      secret_next[v] = (hit[f] & kSecretHere) ? f : secret_next[f];
      if ((hit[v] & kEmailHere) || email_next[v] != 0) hit[v] |= kEmail;
      rank[v] = static_cast<std::uint32_t>(order.size());
      order.push_back(v);
    }
  }

  // The same in breadth-first numbers, an array at a time: each of the build's own is let go
  // once copied, so that the build holds little more than the automaton it makes.
  dense_rows_ = 1 + depth1;
  const auto renumber = [&](auto& to, auto& from, bool state) {
    to.resize(n);
    for (std::size_t r = 0; r < n; ++r) {
      const auto v = from[order[r]];
      to[r] = state ? static_cast<decltype(v)>(rank[v]) : v;
    }
    std::remove_reference_t<decltype(from)>().swap(from);
  };
  renumber(fail_, fail, true);
  renumber(hit_, hit, false);
  renumber(email_next_, email_next, true);
  renumber(email_size_, email_size, false);
  renumber(secret_next_, secret_next, true);
  edge_begin_.resize(n + 1);
  edge_byte_.resize(out_byte.size());
  edge_to_.resize(out_to.size());
  std::uint32_t next_edge = 0;
  for (std::size_t r = 0; r < n; ++r) {
    const std::uint32_t u = order[r];
    edge_begin_[r] = next_edge;
    for (std::uint32_t e = begin[u]; e < begin[u + 1]; ++e) {
      edge_byte_[next_edge] = out_byte[e];
      edge_to_[next_edge++] = rank[out_to[e]];
    }
  }
  edge_begin_[n] = next_edge;
  zero(out_byte);
  std::vector<char>().swap(out_byte);
  std::vector<std::uint32_t>().swap(out_to);
  std::vector<std::uint32_t>().swap(begin);
  std::vector<std::uint32_t>().swap(order);
  // The texts whose forms end in each state (a counting sort by the states' new numbers).
  const auto owners = [&](auto& ends, std::vector<std::uint32_t>& first,
                          std::vector<std::uint32_t>& of) {
    first.assign(n + 1, 0);
    for (const auto& [state, t] : ends) ++first[rank[state] + 1];
    for (std::size_t r = 0; r < n; ++r) first[r + 1] += first[r];
    of.resize(ends.size());
    std::vector<std::uint32_t> at(first.begin(), first.end() - 1);
    for (const auto& [state, t] : ends) of[at[rank[state]]++] = t;
    std::remove_reference_t<decltype(ends)>().swap(ends);
  };
  owners(secret_ends, secret_begin_, secret_of_);
  owners(email_ends, email_begin_, email_of_);
  std::vector<std::uint32_t>().swap(rank);
  // The start's row, then each of the rows one byte in: a byte with no edge falls back to the
  // start's row.
  dense_.assign(std::size_t{dense_rows_} << 8, 0);
  for (std::uint32_t r = 0; r < dense_rows_; ++r) {
    std::uint32_t* row = &dense_[std::size_t{r} << 8];
    if (r != 0) std::copy_n(dense_.begin(), 256, row);
    for (std::uint32_t e = edge_begin_[r]; e < edge_begin_[r + 1]; ++e) {
      row[static_cast<unsigned char>(edge_byte_[e])] = edge_to_[e];
    }
  }
}

SecretForms::SecretForms(SecretForms&&) noexcept = default;

std::size_t SecretForms::bytes() const noexcept {
  const auto of = [](const auto& v) { return v.capacity() * sizeof(v[0]); };
  return of(dense_) + of(edge_begin_) + of(edge_byte_) + of(edge_to_) + of(fail_) + of(hit_) +
         of(email_next_) + of(email_size_) + of(email_begin_) + of(email_of_) +
         of(secret_next_) + of(secret_begin_) + of(secret_of_) + of(masks_) + of(starts_);
}

SecretForms& SecretForms::operator=(SecretForms&& o) noexcept {
  if (this != &o) {
    wipe();
    dense_rows_ = o.dense_rows_;
    dense_ = std::move(o.dense_);
    edge_begin_ = std::move(o.edge_begin_);
    edge_byte_ = std::move(o.edge_byte_);
    edge_to_ = std::move(o.edge_to_);
    fail_ = std::move(o.fail_);
    hit_ = std::move(o.hit_);
    email_next_ = std::move(o.email_next_);
    email_size_ = std::move(o.email_size_);
    email_begin_ = std::move(o.email_begin_);
    email_of_ = std::move(o.email_of_);
    secret_next_ = std::move(o.secret_next_);
    secret_begin_ = std::move(o.secret_begin_);
    secret_of_ = std::move(o.secret_of_);
    masks_ = std::move(o.masks_);
    starts_ = std::move(o.starts_);
    shortest_form_ = o.shortest_form_;
    longest_form_ = o.longest_form_;
  }
  return *this;
}

SecretForms::~SecretForms() { wipe(); }

// The transitions spell the secrets out: they go with the automaton.
void SecretForms::wipe() noexcept {
  zero(dense_);
  zero(edge_byte_);
  zero(edge_to_);
  zero(fail_);
  zero(starts_);
}

}  // namespace quotarch::auth::galdor
