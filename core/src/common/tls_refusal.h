#pragma once

// Handshake refusals that no repeat can mend: the server's certificate or pinned key was
// refused (the connection's verify result says so), the two sides share no TLS version (a
// protocol-version alert passes, sent by either side), or the server's certificate chain is
// larger than the client takes (the client's alert for an excessive message size). A context's
// handshakes are watched for the alerts. A handshake cut short or reset is none of these and may
// go through next time.
//
// Renegotiation: every client context of ours refuses a server's request for it (the client
// answers with the no-renegotiation alert), so no second handshake ever runs inside a read,
// where no fork-gate section covers it.

#include <atomic>

typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;

namespace quotarch::common::tls_refusal {

// Where the handshakes of a watched context report a refusal.
struct HandshakeWatch {
  std::atomic<bool> refused{false};
  void (*chained)(const SSL*, int, int) = nullptr;  // the context's own callback, still called
};

// From now on the handshakes of `ctx` raise `watch->refused` at a protocol-version alert or at
// an oversized message. `watch` must outlive every connection of `ctx`, or be taken off first.
void watch_handshakes(SSL_CTX* ctx, HandshakeWatch* watch);
// Takes the watch off `ctx` again.
void unwatch_handshakes(SSL_CTX* ctx);

// Whether the failed handshake on `ssl`, whose context `watch` watched, was refused for good.
bool is_final(SSL* ssl, const HandshakeWatch& watch);

// The connections of `ctx` refuse renegotiation.
void refuse_renegotiation(SSL_CTX* ctx);

}  // namespace quotarch::common::tls_refusal
