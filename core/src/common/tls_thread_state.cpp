#include "common/tls_thread_state.h"

#include <openssl/crypto.h>
#include <openssl/err.h>

namespace quotarch::common {

bool keep_tls_library_past_exit() noexcept {
  return OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr) != 0;
}

namespace {

[[maybe_unused]] const bool g_tls_library_kept = keep_tls_library_past_exit();

}  // namespace

}  // namespace quotarch::common

namespace quotarch::common::detail {

bool take_tls_thread_state() noexcept {
  // A library that cannot be set up (or was cleaned up) is one no thread uses, and nothing is
  // taken.
  if (!keep_tls_library_past_exit()) return true;
  // The error queue is the state every use makes first; making it joins the thread to the
  // library's list. It is the one call that says whether it was made.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  if (ERR_get_state() != nullptr) return true;
#pragma GCC diagnostic pop
  // A failed join may leave the thread on the list with nothing of its own.
  OPENSSL_thread_stop();
  return false;
}

void give_back_tls_thread_state() noexcept {
  OPENSSL_thread_stop();
}

}  // namespace quotarch::common::detail
