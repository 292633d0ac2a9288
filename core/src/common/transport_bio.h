#pragma once

// A BIO method of the TLS library over a transport of our own: `read` and `write` move the
// bytes, a flush succeeds at once, no other control is answered, and a new BIO is ready as it
// is made (its data, set by its owner, is all it needs). Each call makes a method that lives as
// long as the process; null when the library cannot make one.

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

namespace quotarch::common {

struct TransportBio {
  const char* name;
  int (*read)(BIO*, char*, int);
  int (*write)(BIO*, const char*, int);
  int (*destroy)(BIO*) = nullptr;  // what frees the BIO's data, if it owns any
};

BIO_METHOD* new_transport_bio_method(const TransportBio& transport);

// Whether the TLS library's error `code` is a fatal alert the peer sent (its reason names the
// alert's description, a byte, above SSL_AD_REASON_OFFSET): the peer's own word on why the stream
// ended. A reason the library shares between its parts (its malloc failure, its internal error)
// carries flag bits above every alert's, and is the library's own failure.
inline bool is_received_alert(unsigned long code) noexcept {
  if (ERR_SYSTEM_ERROR(code) || ERR_GET_LIB(code) != ERR_LIB_SSL) return false;
  const int reason = ERR_GET_REASON(code);
  return reason >= SSL_AD_REASON_OFFSET && reason < SSL_AD_REASON_OFFSET + 256;
}

}  // namespace quotarch::common
