// A system resolver that is slow for chosen names, as one is while the network is down: a name
// "slow<ms>.resolver.test" is answered as "localhost" after <ms> milliseconds; every other name
// goes on to the next resolver (the system's). The core tests link it, ahead of the system
// resolver; the Python tests preload it (LD_PRELOAD) into child processes.
//
// It also notes how each thread that looked up a slow name ends: whether it still held resolver
// state for the C library's exit to give back (support/slow_resolver.h).

#include "support/slow_resolver.h"

#include <dlfcn.h>
#include <netdb.h>
#include <pthread.h>
#include <resolv.h>

#include <atomic>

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

std::atomic<int> g_ended{0};
std::atomic<int> g_ended_holding{0};

// Run as the thread ends, after its body and before the C library's own clean-up.
void note_exit(void*) {
  if ((_res.options & RES_INIT) != 0 || _res.nscount != 0) g_ended_holding.fetch_add(1);
  g_ended.fetch_add(1);
}

void watch_this_thread() {
  static pthread_key_t key;
  static const bool made = ::pthread_key_create(&key, note_exit) == 0;
  if (made) (void)::pthread_setspecific(key, &key);
}

}  // namespace

namespace quotarch::tests::support {

ResolverExits slow_resolver_exits() noexcept { return {g_ended.load(), g_ended_holding.load()}; }

}  // namespace quotarch::tests::support

extern "C" int getaddrinfo(const char* node, const char* service, const addrinfo* hints, addrinfo** res) {
  const Resolver next = system_resolver();
  if (next == nullptr) return EAI_FAIL;
  const long ms = slow_delay_ms(node);
  if (ms < 0) return next(node, service, hints, res);
  watch_this_thread();
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  return next("localhost", service, hints, res);
}
