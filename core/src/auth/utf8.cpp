#include "auth/utf8.h"

#include "error/text.h"

namespace quotarch::auth {
namespace {

// Bytes from `i` that begin a well-formed sequence but break off (at least 1).
std::size_t maximal_subpart(std::string_view s, std::size_t i) noexcept {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char lead = b(i);
  std::size_t need;
  unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    need = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    need = 3;
    if (lead == 0xE0) lo = 0xA0;
    if (lead == 0xED) hi = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    need = 4;
    if (lead == 0xF0) lo = 0x90;
    if (lead == 0xF4) hi = 0x8F;
  } else {
    return 1;
  }
  std::size_t n = 1;
  while (n < need && i + n < s.size()) {
    const unsigned char c = b(i + n);
    const bool ok = n == 1 ? (c >= lo && c <= hi) : (c >= 0x80 && c <= 0xBF);
    if (!ok) break;
    ++n;
  }
  return n;
}

}  // namespace

std::size_t utf8_lossy_prefix(std::string_view bytes, std::size_t chars) noexcept {
  std::size_t i = 0;
  for (; chars > 0 && i < bytes.size(); --chars) {
    char32_t cp;
    const std::size_t len = error::utf8_decode(bytes, i, cp);
    i += len > 0 ? len : maximal_subpart(bytes, i);
  }
  return i;
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    char32_t cp;
    const std::size_t len = error::utf8_decode(bytes, i, cp);
    if (len > 0) {
      out.append(bytes.substr(i, len));
      i += len;
    } else {
      out.append("\xEF\xBF\xBD");
      i += maximal_subpart(bytes, i);
    }
  }
  return out;
}

}  // namespace quotarch::auth
