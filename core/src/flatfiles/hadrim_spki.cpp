/*
 * Decides whether to accept a TLS server by comparing the SHA-256 of its leaf certificate's public
 * key with the digest pinned for the host name. make gathers the pins, install hooks the check
 * into a context, and OpenSSL then calls verify during the handshake. The context keeps a plain
 * pointer to the verifier, which therefore has to outlive the handshakes made with it.
 */
#include "flatfiles/hadrim_spki.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <system_error>

#include <asio/ip/address.hpp>

#include "config/deployment.h"
#include "error/text.h"

namespace quotarch::flatfiles::hadrim_spki {

namespace {

namespace spki = common::spki_pin;

// The handshake signatures accepted, in OpenSSL's list form.
constexpr const char* kSignatureAlgorithms =
    "ECDSA+SHA256:ECDSA+SHA384:ECDSA+SHA512:ed25519:ed448:rsa_pss_rsae_sha256:"
    "rsa_pss_rsae_sha384:rsa_pss_rsae_sha512:RSA+SHA256:RSA+SHA384:RSA+SHA512";

// Peeks, so the error stays in OpenSSL's queue for later readers.
std::string openssl_text() {
  const unsigned long e = ERR_peek_last_error();
  if (e == 0) return "unknown error";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

// Leaves the readable text with the connection and the code with OpenSSL, then returns the 0 that
// verify hands back as a refusal.
int reject(X509_STORE_CTX* store, SSL* ssl, int code, std::string text) {
  spki::set_failure(ssl, std::move(text));
  X509_STORE_CTX_set_error(store, code);
  return 0;
}

int verify(X509_STORE_CTX* store, void* arg) {
  const auto* verifier = static_cast<const HadrimSpkiVerifier*>(arg);
  SSL* ssl = spki::ssl_of(store);
  const std::string* name = ssl != nullptr ? spki::server_name(ssl) : nullptr;
  // Without a server name no pin can be chosen, so the handshake is refused.
  if (name == nullptr) {
    X509_STORE_CTX_set_error(store, X509_V_ERR_HOSTNAME_MISMATCH);
    return 0;
  }
  std::error_code not_ip;
  const auto ip = asio::ip::make_address(*name, not_ip);
  // A name that parses as an address is refused; the parse error is the normal case here.
  if (!not_ip) {
    return reject(store, ssl, X509_V_ERR_HOSTNAME_MISMATCH,
                  "unexpected SNI: IpAddress(" + ip.to_string() + ")");
  }
  const Pin* pin = nullptr;
  // The first pin for a host wins and names must match exactly, so the order in which make adds
  // them counts.
  for (const Pin& p : verifier->pins()) {
    if (p.host == *name) {
      pin = &p;
      break;
    }
  }
  if (pin == nullptr) {
    return reject(store, ssl, X509_V_ERR_HOSTNAME_MISMATCH,
                  "HADRIM host " + error::quoted(*name) + " not in allowlist");
  }
  const auto digest = spki::spki_sha256(X509_STORE_CTX_get0_cert(store));
  if (!digest) {
    return reject(store, ssl, X509_V_ERR_UNABLE_TO_DECODE_ISSUER_PUBLIC_KEY,
                  "HADRIM leaf cert parse failed: " + openssl_text());
  }
  if (!spki::digest_equal(*digest, pin->spki_sha256)) {
    return reject(store, ssl, X509_V_ERR_CERT_REJECTED,
                  "HADRIM server SPKI does not match pinned Vantrel keypair");
  }
  return 1;
}

}  // namespace

Result<std::shared_ptr<const HadrimSpkiVerifier>> HadrimSpkiVerifier::make(
    const config::EnvLookup& env) {
  std::vector<Pin> pins;
  // A digest that does not parse adds no pins, and a host without a pin is refused by verify.
  if (const auto digest = spki::parse_digest_hex(config::deployment::kFlatFilesSpkiSha256)) {
    pins.push_back({std::string(config::deployment::kStrevoHost1), *digest});
    pins.push_back({std::string(config::deployment::kStrevoHost2), *digest});
  }
  if (auto value = env(kPinVariable)) {
    auto pin = spki::parse_pin(*value);
    // A malformed value fails the whole construction and is not skipped.
    if (!pin) {
      return vexa::unexpected(
          Error::config_invalid(error::ours(kPinVariable), "expected \"host=<64 hex digits>\""));
    }
    pins.push_back(std::move(*pin));
  }
  return std::make_shared<const HadrimSpkiVerifier>(std::move(pins));
}

void HadrimSpkiVerifier::install(SSL_CTX* ctx) const {
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  SSL_CTX_set1_sigalgs_list(ctx, kSignatureAlgorithms);
  // This callback takes the place of OpenSSL's own chain verification, so the return value of
  // verify alone decides. The cast only fits the void pointer; verify reads the object as const.
  SSL_CTX_set_cert_verify_callback(ctx, verify, const_cast<HadrimSpkiVerifier*>(this));
}

std::string HadrimSpkiVerifier::debug_string() const {
  // Appended piece by piece: GCC 12 takes `std::string(literal) + literal` for an overflow.
  std::string out = "HadrimSpkiVerifier { algs: \"";
  out += kSignatureAlgorithms;
  out += "\" }";
  return out;
}

}  // namespace quotarch::flatfiles::hadrim_spki
