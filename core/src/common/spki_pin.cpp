/*
 * Parses pins, checks host names, hashes a certificate's public key, and keeps a small heap record
 * on an SSL object through an ex-data slot. The setters make the record on first use, while the
 * getters only look for it. A verify callback goes from its store context to the connection with
 * `ssl_of`, and from there to the record.
 */
#include "common/spki_pin.h"

#include <openssl/crypto.h>
#include <openssl/sha.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

namespace quotarch::common::spki_pin {

namespace {

// `server_name` points at the caller's string, while `failure` is the record's own text, empty
// until a refusal is recorded.
struct SslData {
  const std::string* server_name = nullptr;
  std::string failure;
};

// One slot number serves the whole process, taken on the first call; its free callback deletes the
// record when OpenSSL frees the connection.
int ssl_index() {
  static const int index = [] {
    return SSL_get_ex_new_index(
        0, nullptr, nullptr, nullptr,
        [](void*, void* p, CRYPTO_EX_DATA*, int, long, void*) { delete static_cast<SslData*>(p); });
  }();
  return index;
}

SslData* data_of(SSL* ssl, bool create) {
  if (ssl == nullptr) return nullptr;
  auto* d = static_cast<SslData*>(SSL_get_ex_data(ssl, ssl_index()));
  if (d == nullptr && create) {
    d = new SslData;
    // Until the slot takes the record nothing else owns it, so it is deleted here when that fails.
    if (SSL_set_ex_data(ssl, ssl_index(), d) != 1) {
      delete d;
      return nullptr;
    }
  }
  return d;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string dns_name_problem(std::string_view host) {
  if (host.empty() || host.size() > 253) return "invalid length";
  std::size_t label = 0;
  for (char c : host) {
    if (c == '.') {
      if (label == 0) return "empty label";
      label = 0;
      continue;
    }
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '_';
    if (!ok) return "invalid character";
    // A label of 63 bytes passes; the 64th is refused.
    if (++label > 63) return "label too long";
  }
  return {};
}

std::optional<Digest> parse_digest_hex(std::string_view hex) {
  if (hex.size() != 64) return std::nullopt;
  Digest d{};
  for (std::size_t i = 0; i < 32; ++i) {
    const int hi = hex_value(hex[2 * i]);
    const int lo = hex_value(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // "1f" gives 1 * 16 + 15 = 31.
    d[i] = static_cast<std::uint8_t>(hi * 16 + lo);
  }
  return d;
}

std::optional<Pin> parse_pin(std::string_view text) {
  // Splits at the first '=': a second one lands in the digest part, which is then malformed.
  const auto eq = text.find('=');
  if (eq == std::string_view::npos || eq == 0) return std::nullopt;
  auto digest = parse_digest_hex(text.substr(eq + 1));
  if (!digest) return std::nullopt;
  return Pin{std::string(text.substr(0, eq)), *digest};
}

std::optional<Digest> spki_sha256(X509* cert) {
  if (cert == nullptr) return std::nullopt;
  // Left null so that OpenSSL allocates the buffer, which is ours to free below.
  unsigned char* der = nullptr;
  const int len = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(cert), &der);
  if (len <= 0) return std::nullopt;
  Digest digest{};
  SHA256(der, static_cast<std::size_t>(len), digest.data());
  OPENSSL_free(der);
  return digest;
}

bool digest_equal(const Digest& a, const Digest& b) noexcept {
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

bool set_server_name(SSL* ssl, const std::string* name) {
  SslData* d = data_of(ssl, true);
  if (d == nullptr) return false;
  d->server_name = name;
  return true;
}

const std::string* server_name(SSL* ssl) {
  SslData* d = data_of(ssl, false);
  return d != nullptr ? d->server_name : nullptr;
}

void set_failure(SSL* ssl, std::string text) {
  if (SslData* d = data_of(ssl, true)) d->failure = std::move(text);
}

std::optional<std::string> failure_text(SSL* ssl) {
  SslData* d = data_of(ssl, false);
  // An empty text counts as no refusal.
  if (d == nullptr || d->failure.empty()) return std::nullopt;
  return d->failure;
}

SSL* ssl_of(X509_STORE_CTX* store) {
  return static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
}

}  // namespace quotarch::common::spki_pin
