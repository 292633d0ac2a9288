#include "strevo/pinning/pinning.h"

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "common/spki_pin.h"
#include "config/deployment.h"
#include "error/text.h"

namespace quotarch::strevo::pinning {

namespace {

namespace spki = common::spki_pin;

int verify(X509_STORE_CTX* store, void* arg) {
  const auto* verifier = static_cast<const PinnedVerifier*>(arg);
  SSL* ssl = spki::ssl_of(store);
  const std::string* name = ssl != nullptr ? spki::server_name(ssl) : nullptr;
  if (name == nullptr) {
    X509_STORE_CTX_set_error(store, X509_V_ERR_HOSTNAME_MISMATCH);
    return 0;
  }
  const std::string& host = *name;
  const Pin* pin = nullptr;
  for (const Pin& p : verifier->pins()) {
    if (p.host == host) {
      pin = &p;
      break;
    }
  }
  if (pin == nullptr) {
    spki::set_failure(ssl, "certificate not valid for name " + error::quoted(host));
    X509_STORE_CTX_set_error(store, X509_V_ERR_HOSTNAME_MISMATCH);
    return 0;
  }
  const auto digest = spki::spki_sha256(X509_STORE_CTX_get0_cert(store));
  if (!digest) {
    spki::set_failure(ssl, "bad certificate encoding");
    X509_STORE_CTX_set_error(store, X509_V_ERR_UNABLE_TO_DECODE_ISSUER_PUBLIC_KEY);
    return 0;
  }
  if (!spki::digest_equal(*digest, pin->spki_sha256)) {
    spki::set_failure(ssl,
                      "STREVO SPKI pin mismatch: presented leaf SubjectPublicKeyInfo did not match "
                      "the expected Vantrel pin for host " +
                          error::quoted(host));
    X509_STORE_CTX_set_error(store, X509_V_ERR_CERT_REJECTED);
    return 0;
  }
  return 1;
}

}  // namespace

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
          Error::config_invalid(error::ours(kPinVariable), "expected \"host=<64 hex digits>\""));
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
  return common::spki_pin::set_server_name(ssl, name);
}

std::optional<std::string> PinnedVerifier::failure_text(SSL* ssl) {
  return common::spki_pin::failure_text(ssl);
}

}  // namespace quotarch::strevo::pinning
