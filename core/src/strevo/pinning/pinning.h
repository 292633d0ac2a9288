#pragma once

// Trust in the streaming server rests on one pinned key: the certificate chain, its validity
// and the names inside it are not examined. The name the client connected under must be one
// of the pinned names exactly, and the SHA-256 digest of the leaf certificate's DER
// SubjectPublicKeyInfo must equal the pin (compared in constant time). OpenSSL still verifies
// the handshake signature, so the server must hold the pinned key's private half.
//
// The pins are the two production streaming hosts with the deployment's digest, plus one
// optional pair from the environment:
//   VANTREL_STREVO_PIN  "host=<64 hex digits>"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/spki_pin.h"
#include "config/env.h"
#include "error/error.h"

typedef struct ssl_ctx_st SSL_CTX;
typedef struct ssl_st SSL;

namespace quotarch::strevo::pinning {

inline constexpr std::string_view kPinVariable = "VANTREL_STREVO_PIN";

using Digest = common::spki_pin::Digest;

using common::spki_pin::Pin;

class PinnedVerifier {
 public:
  // The deployment's pins and the one the environment adds; a malformed variable fails with
  // config_invalid keyed VANTREL_STREVO_PIN.
  static Result<PinnedVerifier> from_environment(
      const config::EnvLookup& env = config::process_env);
  explicit PinnedVerifier(std::vector<Pin> pins) : pins_(std::move(pins)) {}

  // Makes this verifier the only certificate check of `ctx` (the verifier must outlive it).
  void install(SSL_CTX* ctx) const;
  // Records the name the client connects under, which the check compares with the pins.
  static bool set_server_name(SSL* ssl, const std::string* name);
  // The text of the last rejection on `ssl`, if any.
  static std::optional<std::string> failure_text(SSL* ssl);

  const std::vector<Pin>& pins() const noexcept { return pins_; }

 private:
  std::vector<Pin> pins_;
};

// "host=<64 hex digits>" -> a pin; nothing when malformed.
using common::spki_pin::parse_pin;
// 64 hex digits -> 32 bytes; nothing when malformed.
using common::spki_pin::parse_digest_hex;

}  // namespace quotarch::strevo::pinning
