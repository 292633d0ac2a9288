#include "strevo/pinning/pinning.h"

#include <openssl/crypto.h>
#include <openssl/sha.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <mutex>

#include "config/deployment.h"
#include "error/text.h"

namespace quotarch::strevo::pinning {

namespace {

// Per-connection data on the SSL: the name connected under and the last rejection's text.
struct SslData {
  const std::string* server_name = nullptr;
  std::string failure;
};

int ssl_index() {
  static const int index = [] {
    return SSL_get_ex_new_index(
        0, nullptr, nullptr, nullptr,
        [](void*, void* p, CRYPTO_EX_DATA*, int, long, void*) { delete static_cast<SslData*>(p); });
  }();
  return index;
}

SslData* data_of(SSL* ssl, bool create) {
  auto* d = static_cast<SslData*>(SSL_get_ex_data(ssl, ssl_index()));
  if (d == nullptr && create) {
    d = new SslData;
    SSL_set_ex_data(ssl, ssl_index(), d);
  }
  return d;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

int verify(X509_STORE_CTX* store, void* arg) {
  const auto* verifier = static_cast<const PinnedVerifier*>(arg);
  auto* ssl = static_cast<SSL*>(
      X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  SslData* data = ssl != nullptr ? data_of(ssl, true) : nullptr;
  if (data == nullptr || data->server_name == nullptr) {
    X509_STORE_CTX_set_error(store, X509_V_ERR_HOSTNAME_MISMATCH);
    return 0;
  }
  const std::string& host = *data->server_name;
  const Pin* pin = nullptr;
  for (const Pin& p : verifier->pins()) {
    if (p.host == host) {
      pin = &p;
      break;
    }
  }
  if (pin == nullptr) {
    data->failure = "certificate not valid for name " + error::quoted(host);
    X509_STORE_CTX_set_error(store, X509_V_ERR_HOSTNAME_MISMATCH);
    return 0;
  }
  X509* leaf = X509_STORE_CTX_get0_cert(store);
  unsigned char* der = nullptr;
  const int len = leaf != nullptr ? i2d_X509_PUBKEY(X509_get_X509_PUBKEY(leaf), &der) : -1;
  if (len <= 0) {
    data->failure = "bad certificate encoding";
    X509_STORE_CTX_set_error(store, X509_V_ERR_UNABLE_TO_DECODE_ISSUER_PUBLIC_KEY);
    return 0;
  }
  Digest digest{};
  SHA256(der, static_cast<std::size_t>(len), digest.data());
  OPENSSL_free(der);
  if (CRYPTO_memcmp(digest.data(), pin->spki_sha256.data(), digest.size()) != 0) {
    data->failure =
        "STREVO SPKI pin mismatch: presented leaf SubjectPublicKeyInfo did not match the "
        "expected Vantrel pin for host " +
        error::quoted(host);
    X509_STORE_CTX_set_error(store, X509_V_ERR_CERT_REJECTED);
    return 0;
  }
  return 1;
}

}  // namespace

std::optional<Digest> parse_digest_hex(std::string_view hex) {
  if (hex.size() != 64) return std::nullopt;
  Digest d{};
  for (std::size_t i = 0; i < 32; ++i) {
    const int hi = hex_value(hex[2 * i]);
    const int lo = hex_value(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    d[i] = static_cast<std::uint8_t>(hi * 16 + lo);
  }
  return d;
}

std::optional<Pin> parse_pin(std::string_view text) {
  const auto eq = text.find('=');
  if (eq == std::string_view::npos || eq == 0) return std::nullopt;
  auto digest = parse_digest_hex(text.substr(eq + 1));
  if (!digest) return std::nullopt;
  return Pin{std::string(text.substr(0, eq)), *digest};
}

Result<PinnedVerifier> PinnedVerifier::from_environment(const config::EnvLookup& env) {
  const auto digest = parse_digest_hex(config::deployment::kStrevoSpkiSha256);
  std::vector<Pin> pins;
  if (digest) {
    pins.push_back({std::string(config::deployment::kStrevoHost1), *digest});
    pins.push_back({std::string(config::deployment::kStrevoHost2), *digest});
  }
  if (auto value = env(kPinVariable)) {
    auto pin = parse_pin(*value);
    if (!pin) {
      return vexa::unexpected(
          Error::config_invalid(kPinVariable, "expected \"host=<64 hex digits>\""));
    }
    pins.push_back(std::move(*pin));
  }
  return PinnedVerifier(std::move(pins));
}

void PinnedVerifier::install(SSL_CTX* ctx) const {
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  SSL_CTX_set_cert_verify_callback(ctx, verify, const_cast<PinnedVerifier*>(this));
}

bool PinnedVerifier::set_server_name(SSL* ssl, const std::string* name) {
  SslData* d = data_of(ssl, true);
  if (d == nullptr) return false;
  d->server_name = name;
  return true;
}

std::optional<std::string> PinnedVerifier::failure_text(SSL* ssl) {
  SslData* d = data_of(ssl, false);
  if (d == nullptr || d->failure.empty()) return std::nullopt;
  return d->failure;
}

}  // namespace quotarch::strevo::pinning
