#pragma once

// Handshake refusals that no repeat can mend: the server's certificate or pinned key was
// refused (the connection's verify result says so), or the two sides share no TLS version (a
// protocol-version alert passes, sent by either side; a context's handshakes are watched for
// one). A handshake cut short or reset is none of these and may go through next time.

#include <atomic>

typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;

namespace quotarch::common::tls_refusal {

// Where the handshakes of a watched context report a protocol-version alert.
struct VersionWatch {
  std::atomic<bool> refused{false};
  void (*chained)(const SSL*, int, int) = nullptr;  // the context's own callback, still called
};

// From now on the handshakes of `ctx` raise `watch->refused` at a protocol-version alert.
// `watch` must outlive every connection of `ctx`, or be taken off first.
void watch_versions(SSL_CTX* ctx, VersionWatch* watch);
// Takes the watch off `ctx` again.
void unwatch_versions(SSL_CTX* ctx);

// Whether the failed handshake on `ssl`, whose context `watch` watched, was refused for good.
bool is_final(SSL* ssl, const VersionWatch& watch);

}  // namespace quotarch::common::tls_refusal
