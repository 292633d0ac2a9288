#pragma once

// A BIO method of the TLS library over a transport of our own: `read` and `write` move the
// bytes, a flush succeeds at once, no other control is answered, and a new BIO is ready as it
// is made (its data, set by its owner, is all it needs). Each call makes a method that lives as
// long as the process; null when the library cannot make one.

#include <openssl/bio.h>

namespace quotarch::common {

struct TransportBio {
  const char* name;
  int (*read)(BIO*, char*, int);
  int (*write)(BIO*, const char*, int);
  int (*destroy)(BIO*) = nullptr;  // what frees the BIO's data, if it owns any
};

BIO_METHOD* new_transport_bio_method(const TransportBio& transport);

}  // namespace quotarch::common
