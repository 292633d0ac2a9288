#pragma once

// The TLS client configuration of the historical channels: built once per connect and shared by
// every channel of the pool, which keeps it for its reconnects.
//
// What it fixes for every connection: TLS 1.2 or 1.3, the ALPN list exactly ["h2"], no client
// certificate, and the server's chain verified against the built-in roots (plus the extra file
// below, when set). What a channel must do for each connection, before the handshake:
//
//   set_tls_server_name(stream.native_handle(), host)   // SNI + the name the certificate must carry
//
// and, after it, check that the server selected "h2" (SSL_get0_alpn_selected). A connection whose
// expected name was never set fails verification instead of trusting any certificate of the
// roots, so forgetting the call cannot open an unverified channel.
//
// Setting read at every build:
//   VANTREL_HADRIM_CA_FILE  a PEM file whose certificates are trusted in addition to the
//                           built-in roots (how tests trust their stand-in's CA). It never turns
//                           verification off; a file that cannot be read or holds no
//                           certificate fails the build of the configuration.

#include <openssl/ssl.h>

#include <asio/ssl/context.hpp>
#include <cstddef>
#include <memory>
#include <string_view>

#include "error/error.h"

namespace quotarch::hadrim {

inline constexpr std::string_view kExtraTrustAnchorsVariable = "VANTREL_HADRIM_CA_FILE";

// The shared configuration. Errors: Tls when the TLS library refuses a step (exhausted memory),
// Config/InvalidValue keyed by the variable above when its file cannot be used.
Result<std::shared_ptr<asio::ssl::context>> build_tls_config();

// Per connection, before the handshake: sends `host` as SNI (DNS names only; an IP literal, with
// or without brackets, is never sent as SNI) and makes the handshake fail unless the server's
// certificate is valid for `host` (a DNS name, no partial wildcards, or an IP address). Tls error
// when the TLS library refuses the name.
Result<void> set_tls_server_name(SSL* ssl, std::string_view host);

// How many roots are built in.
std::size_t builtin_trust_anchor_count() noexcept;

// Parses the built-in roots now, as part of the process-wide set-up, so that no thread of ours
// is parsing them (in OpenSSL's decoders, under their locks) when the caller forks.
void prepare_trust_anchors() noexcept;

}  // namespace quotarch::hadrim
