/*
 * Builds a BIO method from a table of callbacks, filling in the control and create hooks itself.
 */
#include "common/transport_bio.h"

namespace quotarch::common {

BIO_METHOD* new_transport_bio_method(const TransportBio& transport) {
  BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, transport.name);
  if (m == nullptr) return nullptr;
  BIO_meth_set_write(m, transport.write);
  BIO_meth_set_read(m, transport.read);
  // The TLS layer flushes during its handshake and takes 0 from that as a failure.
  BIO_meth_set_ctrl(m, [](BIO*, int cmd, long, void*) -> long { return cmd == BIO_CTRL_FLUSH ? 1 : 0; });
  BIO_meth_set_create(m, [](BIO* b) {
    BIO_set_init(b, 1);
    return 1;
  });
  if (transport.destroy != nullptr) BIO_meth_set_destroy(m, transport.destroy);
  return m;
}

}  // namespace quotarch::common
