#pragma once

// The root certificates compiled into the client: the only trust anchors of the historical
// channels. The list is generated at build time from a public web-PKI bundle (see
// core/tls/trust_anchors.py); the system trust store is never read at run time.

#include <cstddef>
#include <span>

namespace quotarch::hadrim {

struct DerCertificate {
  const unsigned char* data;
  std::size_t size;
};

// Every built-in root, DER-encoded, in bundle order; never empty.
std::span<const DerCertificate> builtin_trust_anchors() noexcept;

}  // namespace quotarch::hadrim
