/*
 * Hooks an info callback into a context so that the alerts of its handshakes can mark a watch as
 * refused. The watch pointer sits in the context's extra-data slot, where the callback looks it up
 * and sets the flag that is_final reads together with the verify result.
 */
#include "common/tls_refusal.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

namespace quotarch::common::tls_refusal {
namespace {

int watch_index() {
  // Registered once, on first use, and shared by every context; negative when the library gives no
  // index, in which case nothing is watched.
  static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

void on_info(const SSL* ssl, int where, int ret) {
  SSL_CTX* ctx = SSL_get_SSL_CTX(ssl);
  auto* watch = static_cast<HandshakeWatch*>(SSL_CTX_get_ex_data(ctx, watch_index()));
  if (watch == nullptr) return;
  // For an alert, `ret` holds its level and description.
  if ((where & SSL_CB_ALERT) != 0) {
    // The reason of an alert we send is on this thread's error queue already.
    const unsigned long last = (where & SSL_CB_WRITE) != 0 ? ERR_peek_last_error() : 0;
    // A received alert leaves `last` at 0, whose library number does not match here, so only an
    // alert we send can count as too large.
    const bool too_large =
        ERR_GET_LIB(last) == ERR_LIB_SSL && ERR_GET_REASON(last) == SSL_R_EXCESSIVE_MESSAGE_SIZE;
    if ((ret & 0xFF) == SSL_AD_PROTOCOL_VERSION || too_large) {
      watch->refused.store(true, std::memory_order_relaxed);
    }
  }
  if (watch->chained != nullptr) watch->chained(ssl, where, ret);
}

}  // namespace

void watch_handshakes(SSL_CTX* ctx, HandshakeWatch* watch) {
  const int index = watch_index();
  if (index < 0) return;
  if (SSL_CTX_get_ex_data(ctx, index) == nullptr) {
    auto* own = SSL_CTX_get_info_callback(ctx);
    // Chaining on_info to itself would recurse without end.
    watch->chained = own == &on_info ? nullptr : own;
  }
  SSL_CTX_set_ex_data(ctx, index, watch);
  SSL_CTX_set_info_callback(ctx, &on_info);
}

void unwatch_handshakes(SSL_CTX* ctx) {
  const int index = watch_index();
  if (index < 0) return;
  auto* watch = static_cast<HandshakeWatch*>(SSL_CTX_get_ex_data(ctx, index));
  if (watch == nullptr) return;
  // The saved callback goes back, null included, before the slot that on_info reads is emptied.
  SSL_CTX_set_info_callback(ctx, watch->chained);
  SSL_CTX_set_ex_data(ctx, index, nullptr);
}

bool is_final(SSL* ssl, const HandshakeWatch& watch) {
  return watch.refused.load(std::memory_order_relaxed) ||
         (ssl != nullptr && SSL_get_verify_result(ssl) != X509_V_OK);
}

void refuse_renegotiation(SSL_CTX* ctx) { SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION); }

}  // namespace quotarch::common::tls_refusal
