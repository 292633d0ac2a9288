#include "hadrim/tls_config.h"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>
#include <pthread.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "common/fork_gate.h"
#include "hadrim/trust_anchors.h"

namespace quotarch::hadrim {
namespace {

// The TLS library's pending error (its code and text), then the queue cleared.
Error tls_failure(std::string_view what) {
  const unsigned long code = ERR_peek_last_error();
  std::string text(what);
  if (code != 0) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    text += ": ";
    text += buf;
  }
  ERR_clear_error();
  return Error::tls({code, error::ours(std::move(text))});
}

struct CtxDeleter {
  void operator()(SSL_CTX* c) const noexcept { SSL_CTX_free(c); }
};

// Runs after the library's own checks. At the leaf it refuses a connection that was never told
// which name to expect: the library verifies the name only when one was set.
int require_expected_name(int preverify_ok, X509_STORE_CTX* store) {
  if (preverify_ok != 1) return preverify_ok;
  if (X509_STORE_CTX_get_error_depth(store) != 0) return 1;
  auto* ssl = static_cast<SSL*>(
      X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  if (ssl == nullptr) return 1;  // not a TLS connection's verification
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  if (X509_VERIFY_PARAM_get0_host(param, 0) != nullptr) return 1;
  if (char* ip = X509_VERIFY_PARAM_get1_ip_asc(param); ip != nullptr) {
    OPENSSL_free(ip);
    return 1;
  }
  ERR_clear_error();  // the empty address getter queues an error of its own
  X509_STORE_CTX_set_error(store, X509_V_ERR_HOSTNAME_MISMATCH);
  return 0;
}

// The built-in roots, parsed once per process (most of the cost of a configuration); each
// configuration's store takes its own references. Held through an atomic pointer, not a
// function-local static: a child forked while a thread of the parent parsed them would wait on
// the static's guard for ever; here it parses its own, as it does after every fork (below).
// Racing first uses may each parse; one result is kept.
struct ParsedRoots {
  std::vector<X509*> certs;  // kept for the life of the process
  Error failure = Error::tls({0, ""});
};

std::atomic<const ParsedRoots*> g_roots{nullptr};

// A child parses roots of its own at its first configuration: the parent's may be locked by a
// handshake, and stay unused there. (A fork waits for a configuration being built: see
// common/fork_gate.h.)
void after_fork_in_child() { g_roots.store(nullptr, std::memory_order_relaxed); }

[[maybe_unused]] const bool g_fork_hook =
    ::pthread_atfork(nullptr, nullptr, after_fork_in_child) == 0;

const ParsedRoots& parsed_roots() {
  if (const ParsedRoots* ready = g_roots.load(std::memory_order_acquire)) return *ready;
  auto made = std::make_unique<ParsedRoots>();
  for (const DerCertificate& root : builtin_trust_anchors()) {
    const unsigned char* p = root.data;
    X509* cert = d2i_X509(nullptr, &p, static_cast<long>(root.size));
    if (cert == nullptr || X509_get0_pubkey(cert) == nullptr) {
      X509_free(cert);
      for (X509* c : made->certs) X509_free(c);
      made->certs.clear();
      made->failure = tls_failure("built-in trust anchor");
      break;
    }
    made->certs.push_back(cert);
  }
  const ParsedRoots* expected = nullptr;
  if (!g_roots.compare_exchange_strong(expected, made.get(), std::memory_order_acq_rel)) {
    for (X509* c : made->certs) X509_free(c);
    return *expected;
  }
  return *made.release();
}

bool is_ip_literal(const std::string& host) {
  unsigned char buf[16];
  return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

}  // namespace

void prepare_trust_anchors() noexcept {
  try {
    (void)parsed_roots();
  } catch (const std::bad_alloc&) {
    // Parsed at the first configuration instead.
  }
}

std::size_t builtin_trust_anchor_count() noexcept {
  return builtin_trust_anchors().size();
}

Result<std::shared_ptr<asio::ssl::context>> build_tls_config() {
  // The library's own first set-up (done already where the process was prepared) stays outside
  // the gate: it may register fork handlers, which waits for a fork under way.
  OPENSSL_init_ssl(0, nullptr);
  const common::ForkQuiet quiet;
  ERR_clear_error();
  std::unique_ptr<SSL_CTX, CtxDeleter> ctx(SSL_CTX_new(TLS_client_method()));
  if (!ctx) return vexa::unexpected(tls_failure("TLS client configuration"));
  SSL_CTX* c = ctx.get();

  if (SSL_CTX_set_min_proto_version(c, TLS1_2_VERSION) != 1 ||
      SSL_CTX_set_max_proto_version(c, TLS1_3_VERSION) != 1) {
    return vexa::unexpected(tls_failure("TLS protocol versions"));
  }
  // HTTP/2 forbids renegotiation and compression over TLS.
  SSL_CTX_set_options(c, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION);
  static constexpr unsigned char kAlpn[] = {2, 'h', '2'};
  if (SSL_CTX_set_alpn_protos(c, kAlpn, sizeof kAlpn) != 0) {  // 0 is success here
    return vexa::unexpected(tls_failure("ALPN protocol list"));
  }

  // The store starts empty: no default paths, only the built-in roots.
  X509_STORE* store = SSL_CTX_get_cert_store(c);
  const ParsedRoots& roots = parsed_roots();
  if (roots.certs.empty()) return vexa::unexpected(roots.failure);
  for (X509* cert : roots.certs) {
    if (X509_STORE_add_cert(store, cert) != 1) {
      return vexa::unexpected(tls_failure("built-in trust anchor"));
    }
  }
  if (const char* extra = std::getenv(std::string(kExtraTrustAnchorsVariable).c_str());
      extra != nullptr && *extra != '\0') {
    if (SSL_CTX_load_verify_locations(c, extra, nullptr) != 1) {
      const unsigned long code = ERR_peek_last_error();
      char buf[256] = "no certificate found";
      if (code != 0) ERR_error_string_n(code, buf, sizeof buf);
      ERR_clear_error();
      return vexa::unexpected(Error::config_invalid(
          error::ours(kExtraTrustAnchorsVariable),
          {"cannot load trust anchors from ", error::ours(extra), ": ", error::ours(buf)}));
    }
  }

  SSL_CTX_set_verify(c, SSL_VERIFY_PEER, require_expected_name);
  return std::make_shared<asio::ssl::context>(ctx.release());
}

Result<void> set_tls_server_name(SSL* ssl, std::string_view host) {
  std::string name(host);
  if (name.size() > 2 && name.front() == '[' && name.back() == ']') {
    name = name.substr(1, name.size() - 2);
  }
  ERR_clear_error();
  if (name.empty() || name.find('\0') != std::string::npos) {
    return vexa::unexpected(Error::tls({0, {"invalid TLS server name \"", error::ours(host), "\""}}));
  }
  if (is_ip_literal(name)) {
    if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), name.c_str()) != 1) {
      return vexa::unexpected(tls_failure("TLS server address"));
    }
    return {};
  }
  SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  if (SSL_set1_host(ssl, name.c_str()) != 1) {
    return vexa::unexpected(tls_failure("TLS server name"));
  }
  if (SSL_set_tlsext_host_name(ssl, name.c_str()) != 1) {
    return vexa::unexpected(tls_failure("TLS server name indication"));
  }
  return {};
}

}  // namespace quotarch::hadrim
