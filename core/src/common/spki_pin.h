#pragma once

// The pieces of a pinned-key server check shared by the streaming and flat-file connections:
// the digest of a leaf certificate's DER SubjectPublicKeyInfo, its constant-time comparison
// with a pin, and the per-connection data a certificate callback reads (the name connected
// under) and leaves behind (why it refused), kept on the SSL object.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

typedef struct ssl_st SSL;
typedef struct x509_st X509;
typedef struct x509_store_ctx_st X509_STORE_CTX;

namespace quotarch::common::spki_pin {

using Digest = std::array<std::uint8_t, 32>;

// 64 hex digits (either case) -> 32 bytes; nothing when malformed.
std::optional<Digest> parse_digest_hex(std::string_view hex);

// Why `host` is no DNS name a pinned connection can be made under (the name sent as SNI and
// compared with the pin), or empty when it is one.
std::string dns_name_problem(std::string_view host);

// One trusted (host name, key digest) pair.
struct Pin {
  std::string host;
  Digest spki_sha256;
};

// "host=<64 hex digits>" -> a pin; nothing when malformed.
std::optional<Pin> parse_pin(std::string_view text);

// SHA-256 over the DER SubjectPublicKeyInfo of `cert` (algorithm identifier included);
// nothing when the key cannot be encoded.
std::optional<Digest> spki_sha256(X509* cert);

// Compares all 32 bytes without an early exit.
bool digest_equal(const Digest& a, const Digest& b) noexcept;

// Records the name the client connects under; `name` must outlive the handshake.
bool set_server_name(SSL* ssl, const std::string* name);
// The recorded name, or nullptr.
const std::string* server_name(SSL* ssl);
// Records why the certificate check refused.
void set_failure(SSL* ssl, std::string text);
// The text of the last refusal on `ssl`, if any.
std::optional<std::string> failure_text(SSL* ssl);

// The connection whose certificate a verify callback is checking.
SSL* ssl_of(X509_STORE_CTX* store);

}  // namespace quotarch::common::spki_pin
