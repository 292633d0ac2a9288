// A system resolver that is slow for chosen names, as one is while the network is down: a name
// "slow<ms>.resolver.test" is answered as "localhost" after <ms> milliseconds; every other name
// goes on to the next resolver (the system's). The core tests link it, ahead of the system
// resolver; the Python tests preload it (LD_PRELOAD) into child processes.

#include <dlfcn.h>
#include <netdb.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace {

using Resolver = int (*)(const char*, const char*, const addrinfo*, addrinfo**);

Resolver system_resolver() {
  static const Resolver next = reinterpret_cast<Resolver>(dlsym(RTLD_NEXT, "getaddrinfo"));
  return next;
}

// The delay a name asks for, or -1 for a name of the system resolver.
long slow_delay_ms(const char* node) {
  static constexpr char kPrefix[] = "slow";
  static constexpr char kSuffix[] = ".resolver.test";
  if (node == nullptr || std::strncmp(node, kPrefix, sizeof kPrefix - 1) != 0) return -1;
  char* end = nullptr;
  const long ms = std::strtol(node + sizeof kPrefix - 1, &end, 10);
  if (end == node + sizeof kPrefix - 1 || ms < 0 || std::strcmp(end, kSuffix) != 0) return -1;
  return ms;
}

}  // namespace

extern "C" int getaddrinfo(const char* node, const char* service, const addrinfo* hints, addrinfo** res) {
  const Resolver next = system_resolver();
  if (next == nullptr) return EAI_FAIL;
  const long ms = slow_delay_ms(node);
  if (ms < 0) return next(node, service, hints, res);
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  return next("localhost", service, hints, res);
}
