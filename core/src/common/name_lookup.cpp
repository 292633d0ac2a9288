#include "common/name_lookup.h"

#include <resolv.h>

namespace quotarch::common {

LookupSection::~LookupSection() {
  // As the C library's exit would: the thread's name-server sockets and its hold on the shared
  // configuration are given back, and the state is marked unset, so that neither the exit nor
  // a later look-up finds anything of it (the next look-up sets it up anew).
  if (!thread_holds_resolver_state()) return;
  res_nclose(&_res);
  _res.options = 0;
  _res.nscount = 0;
}

int lookup_names(const char* host, const char* service, const addrinfo* hints, addrinfo** res) {
  const LookupSection section;
  return ::getaddrinfo(host, service, hints, res);
}

bool thread_holds_resolver_state() noexcept {
  return (_res.options & RES_INIT) != 0 || _res.nscount != 0;
}

}  // namespace quotarch::common
