#include "observability/process_setup.h"

#include <curl/curl.h>
#include <netdb.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <pthread.h>

#include <asio/ssl/context.hpp>
#include <atomic>
#include <exception>
#include <mutex>
#include <new>

#include "common/fork_gate.h"
#include "common/name_lookup.h"
#include "common/tls_thread_state.h"
#include "hadrim/tls_config.h"

namespace quotarch::observability {
namespace {

std::atomic<bool> g_prepared{false};
// Taken outside the fork gate, so a fork can find it held (by a thread held off by the fork, or
// waiting for the one preparing): a child makes it anew, and sees the set-up done or not begun.
std::mutex g_preparing;

// Never freed (see prepare_process); a store the compiler keeps, so that the context stays
// reachable and is no leak.
asio::ssl::context* volatile g_kept_tls_context = nullptr;

[[maybe_unused]] const bool g_reset_at_fork =
    ::pthread_atfork(nullptr, nullptr, [] { new (&g_preparing) std::mutex; }) == 0;

}  // namespace

void prepare_process() noexcept {
  if (g_prepared.load(std::memory_order_acquire)) return;
  std::lock_guard lock(g_preparing);
  if (g_prepared.load(std::memory_order_relaxed)) return;
  // Inside the gate: a fork waits for the set-up under way, so no child inherits one half made.
  const common::ForkQuiet quiet;
  // The TLS library keeps its global state until the process is gone (common/tls_thread_state.h;
  // made so as the library was loaded, said again here before the HTTPS library's set-up).
  common::keep_tls_library_past_exit();
  curl_global_init(CURL_GLOBAL_DEFAULT);
  OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS |
                       OPENSSL_INIT_LOAD_CONFIG,
                   nullptr);
  (void)RAND_status();
  // One TLS context of asio's kept for the process's life (and the library's first context
  // made here): once its last context is gone asio unloads the TLS library's configuration
  // modules, in a static destructor at exit, under a thread still making a connection then (a
  // login given up on, finishing on the blocking pool).
  try {
    if (g_kept_tls_context == nullptr) {
      g_kept_tls_context = new asio::ssl::context(asio::ssl::context::tls_client);
    }
  } catch (const std::exception&) {
    // without it the library is set up all the same; only the exit keeps its race
  }
  // The historical channels' built-in roots: their keys (RSA and EC) fill the decoders' tables.
  hadrim::prepare_trust_anchors();
  // The C library loads its name-service configuration and modules on the first look-up, under
  // a lock of its own that a fork does not reset: one look-up of a name the hosts file answers
  // does it here, so no resolver thread of ours is the first.
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (common::lookup_names("localhost", nullptr, &hints, &found) == 0) ::freeaddrinfo(found);
  g_prepared.store(true, std::memory_order_release);
}

}  // namespace quotarch::observability
