#pragma once

// Trust in the flat-file server rests on one pinned key, as for the streaming server: the
// certificate chain, its dates and the names inside it are not examined. The name connected
// under must be an allow-listed DNS name (byte for byte), and the SHA-256 digest of the leaf
// certificate's DER SubjectPublicKeyInfo must equal that name's pin (compared in constant
// time). OpenSSL still verifies the handshake signature, so the server must hold the pinned
// key's private half.
//
// The allow-list is the two production hosts with the deployment's digest, plus one optional
// pair from the environment:
//   VANTREL_FLATFILES_PIN  "host=<64 hex digits>"

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/spki_pin.h"
#include "config/env.h"
#include "error/error.h"

typedef struct ssl_ctx_st SSL_CTX;

namespace quotarch::flatfiles::hadrim_spki {

inline constexpr std::string_view kPinVariable = "VANTREL_FLATFILES_PIN";

using common::spki_pin::Pin;

class HadrimSpkiVerifier {
 public:
  // The deployment's pins and the one the environment adds; a malformed variable fails with
  // config_invalid keyed VANTREL_FLATFILES_PIN.
  static Result<std::shared_ptr<const HadrimSpkiVerifier>> make(
      const config::EnvLookup& env = config::process_env);
  explicit HadrimSpkiVerifier(std::vector<Pin> pins) : pins_(std::move(pins)) {}

  // Makes this verifier the only certificate check of `ctx` (the verifier must outlive it).
  // The name it checks is the one recorded with common::spki_pin::set_server_name; its
  // refusals are left in common::spki_pin::failure_text.
  void install(SSL_CTX* ctx) const;

  const std::vector<Pin>& pins() const noexcept { return pins_; }
  // HadrimSpkiVerifier { algs: ... }: the signature algorithms the handshake may use.
  std::string debug_string() const;

 private:
  std::vector<Pin> pins_;
};

}  // namespace quotarch::flatfiles::hadrim_spki

namespace quotarch::flatfiles {
using hadrim_spki::HadrimSpkiVerifier;
}
