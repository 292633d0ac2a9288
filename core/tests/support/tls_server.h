#pragma once

// A TLS server of the tests' own: a thread with the TLS library's server over a loopback socket,
// with a key and a self-signed certificate for "localhost", that runs a script of the test's on
// one connection. For shaping records, KeyUpdates and endings as no stand-in in Python can.

#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <linux/sockios.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/test_time.h"

namespace quotarch::tests::support {

// A key and a self-signed certificate for "localhost", made once for the process.
struct Identity {
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
};

inline const Identity& identity() {
  static const Identity id = [] {
    Identity made;
    made.key = EVP_EC_gen("P-256");
    made.cert = X509_new();
    X509_set_version(made.cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(made.cert), 1);
    X509_gmtime_adj(X509_getm_notBefore(made.cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(made.cert), 24 * 3600);
    X509_set_pubkey(made.cert, made.key);
    X509_NAME* name = X509_get_subject_name(made.cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
    X509_set_issuer_name(made.cert, name);
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, made.cert, made.cert, nullptr, nullptr, 0);
    for (const auto& [nid, value] : {std::pair{NID_subject_alt_name, "DNS:localhost"},
                                     std::pair{NID_basic_constraints, "critical,CA:TRUE"}}) {
      X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
      X509_add_ext(made.cert, ext, -1);
      X509_EXTENSION_free(ext);
    }
    X509_sign(made.cert, made.key, EVP_sha256());
    return made;
  }();
  return id;
}

// One connection: accepted, its handshake made, then `script` with the connection's TLS state
// and socket; the socket is closed after it (`closed()` from then on). Unless `tickets`, the
// server sends no session tickets, so that nothing comes after the handshake that the script
// does not send.
class TlsServer {
 public:
  using Script = std::function<void(SSL*, int fd)>;

  // With a `receive_buffer`, the server's socket takes that much (SO_RCVBUF) from the client.
  explicit TlsServer(Script script, bool tickets = true, int receive_buffer = 0) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (receive_buffer > 0) {
      ::setsockopt(listener_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listener_, 1);
    socklen_t len = sizeof addr;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this, script = std::move(script), tickets] {
      // A write to a client that has gone fails (EPIPE) instead of ending the process.
      sigset_t pipe;
      sigemptyset(&pipe);
      sigaddset(&pipe, SIGPIPE);
      pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
      const int fd = ::accept(listener_, nullptr, nullptr);
      if (fd < 0) return;
      SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
      SSL_CTX_use_certificate(ctx, identity().cert);
      SSL_CTX_use_PrivateKey(ctx, identity().key);
      if (!tickets) SSL_CTX_set_num_tickets(ctx, 0);
      SSL* ssl = SSL_new(ctx);
      SSL_set_fd(ssl, fd);
      if (SSL_accept(ssl) == 1) script(ssl, fd);
      SSL_free(ssl);
      SSL_CTX_free(ctx);
      ::close(fd);
      closed_ = true;
      ERR_clear_error();
    });
  }
  ~TlsServer() {
    ::shutdown(listener_, SHUT_RDWR);
    thread_.join();
    ::close(listener_);
  }
  std::uint16_t port() const noexcept { return port_; }
  bool closed() const noexcept { return closed_; }

 private:
  std::atomic<bool> closed_{false};
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
};


// The SHA-256 of the identity's public key (its DER SubjectPublicKeyInfo), in hex: its pin.
inline std::string identity_spki_sha256() {
  unsigned char* der = nullptr;
  const int n = i2d_PUBKEY(identity().key, &der);
  unsigned char digest[32];
  unsigned int len = 0;
  EVP_Digest(der, static_cast<std::size_t>(n), digest, &len, EVP_sha256(), nullptr);
  OPENSSL_free(der);
  std::string hex;
  for (unsigned int i = 0; i < len; ++i) {
    static constexpr char kDigits[] = "0123456789abcdef";
    hex += kDigits[digest[i] >> 4];
    hex += kDigits[digest[i] & 15];
  }
  return hex;
}

// `n` bytes of a sequence of `seed`'s.
inline std::string pattern(std::size_t n, unsigned seed) {
  std::string s(n, '\0');
  std::uint32_t x = seed;
  for (auto& c : s) {
    x = x * 1664525u + 1013904223u;
    c = static_cast<char>(x >> 24);
  }
  return s;
}

// A script for TlsServer: sends `down` in records of many sizes, each after a KeyUpdate that asks
// the client for one of its own, without reading meanwhile; then reads `up_size` bytes into
// `received_up`, sends its close notification, and reads until the client closes, so that the
// close does not reset the connection under what the client has yet to read.
inline void key_update_flood(SSL* ssl, int fd, const std::string& down, std::size_t up_size,
                             std::string& received_up) {
  const std::size_t sizes[] = {1, 100, 16384, 5000, 3, 1500, 700};
  std::size_t at = 0;
  for (std::size_t i = 0; at < down.size(); ++i) {
    const std::size_t n = std::min(sizes[i % std::size(sizes)], down.size() - at);
    if (SSL_key_update(ssl, SSL_KEY_UPDATE_REQUESTED) != 1) return;
    if (SSL_write(ssl, down.data() + at, static_cast<int>(n)) <= 0) return;
    at += n;
  }
  std::vector<char> buf(16384);
  while (received_up.size() < up_size) {
    const int n = SSL_read(ssl, buf.data(), static_cast<int>(buf.size()));
    if (n <= 0) return;
    received_up.append(buf.data(), static_cast<std::size_t>(n));
  }
  SSL_shutdown(ssl);
  ::shutdown(fd, SHUT_WR);
  char drain[256];
  while (::recv(fd, drain, sizeof drain, 0) > 0) {
  }
}

// A script for TlsServer: sends `down` in records of 16 KiB, each after a KeyUpdate that asks the
// client for one of its own, and reads nothing. The last `late` bytes wait until `send_late`
// holds (the client has read all before them), then go with their KeyUpdate and the close
// notification. Once the client's socket has taken every byte, the close resets the connection
// (the answers lie unread), so that every answer the client sends from then on fails. The client
// reads everything before the late bytes first, so that its buffer has room for them: a client
// that stopped reading with part of a record still on its way would advertise too small a window
// for it ever to come.
inline void key_updates_then_reset(SSL* ssl, int fd, const std::string& down, std::size_t late,
                                   const std::atomic<bool>& send_late) {
  const auto send = [&](std::size_t from, std::size_t to) {
    for (std::size_t at = from; at < to; at += 16384) {
      if (SSL_key_update(ssl, SSL_KEY_UPDATE_REQUESTED) != 1) return false;
      const std::size_t n = std::min<std::size_t>(16384, to - at);
      if (SSL_write(ssl, down.data() + at, static_cast<int>(n)) <= 0) return false;
    }
    return true;
  };
  if (!send(0, down.size() - late)) return;
  eventually([&] { return send_late.load(); }, std::chrono::seconds(60), std::chrono::milliseconds(1));
  if (!send(down.size() - late, down.size())) return;
  SSL_shutdown(ssl);
  eventually([&] {
    int unacked = 0;
    return ::ioctl(fd, SIOCOUTQ, &unacked) == 0 && unacked == 0;
  }, std::chrono::seconds(60), std::chrono::milliseconds(1));
  const linger reset{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
}

// A script for TlsServer: reads nothing, and has its TLS library send the fatal alert
// bad_record_mac (for a record of the script's that does not decrypt); once `drain` holds, reads
// what comes until the client closes, or with `reset`, resets the connection at once.
inline void fatal_alert(SSL* ssl, int fd, const std::atomic<bool>& drain, bool reset = false) {
  const std::string record = std::string("\x17\x03\x03\x00\x20", 5) + pattern(32, 3);
  SSL_set0_rbio(ssl, BIO_new_mem_buf(record.data(), static_cast<int>(record.size())));
  char byte;
  (void)SSL_read(ssl, &byte, 1);
  eventually([&] { return drain.load(); }, std::chrono::seconds(60), std::chrono::milliseconds(1));
  if (reset) {
    const linger now{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &now, sizeof now);
    return;
  }
  std::vector<char> buf(16384);
  while (::recv(fd, buf.data(), buf.size(), 0) > 0) {
  }
}

// A script for TlsServer: a KeyUpdate that asks the client for one of its own and a byte after
// it, over and over, reading nothing, until the client goes.
inline void key_updates_unread(SSL* ssl, int) {
  while (SSL_key_update(ssl, SSL_KEY_UPDATE_REQUESTED) == 1 && SSL_write(ssl, "k", 1) == 1) {
  }
}

}  // namespace quotarch::tests::support
