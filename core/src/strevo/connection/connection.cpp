#include "strevo/connection/connection.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/sockios.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "common/fork_gate.h"
#include "common/name_lookup.h"
#include "common/spki_pin.h"
#include "common/thread_name.h"
#include "common/send_backlog.h"
#include "common/transport_bio.h"
#include "common/tls_refusal.h"
#include "observability/log.h"

namespace quotarch::strevo::connection {

namespace log = observability::log;

namespace {

constexpr std::string_view kTarget = "quotarch::strevo";

using Clock = std::chrono::steady_clock;
constexpr std::chrono::milliseconds kSlice{50};
// The largest TLS record's plaintext.
constexpr std::size_t kRecord = 16384;

// The socket under the TLS client: send with MSG_NOSIGNAL, recv, EINTR repeated, a timed-out
// read reported to OpenSSL as "retry" so the TLS state stays usable. Under a deadline a read
// first waits for data no longer than the read timeout and the deadline allow. Pumped, a call
// never waits, but for a read the stream lets wait. The TLS client reads ahead, so one read
// takes in every record the socket holds (a record's header and body alike).
struct SocketBio {
  int fd;
  int* last_errno;
  const TlsStream::Bound* bound;
  std::uint64_t* sent;
  std::uint64_t* written;
  TlsStream::Pumping* pumping;
  common::SendBacklog* backlog;  // pumped: what the socket did not take yet
};

// 0 when the socket is ready for `events` (or a poll error: the next read or write reports it);
// EAGAIN when the read timeout passed first, ETIME when the deadline did.
int wait_ready(int fd, short events, const TlsStream::Bound& b) {
  for (;;) {
    auto wait = std::chrono::milliseconds(-1);
    if (b.until != Clock::time_point::max()) {
      wait = std::chrono::ceil<std::chrono::milliseconds>(b.until - Clock::now());
      if (wait.count() <= 0) return ETIME;
    }
    const bool by_read_timeout =
        b.read_timeout.count() > 0 && (wait.count() < 0 || b.read_timeout < wait);
    if (by_read_timeout) wait = b.read_timeout;
    pollfd p{fd, events, 0};
    const int rc = ::poll(&p, 1, static_cast<int>(std::min<std::int64_t>(wait.count(), INT_MAX)));
    if (rc > 0) return 0;
    if (rc < 0 && errno != EINTR) return 0;
    if (rc == 0 && by_read_timeout) return EAGAIN;
  }
}

// Without a deadline a read waits in recv, for the socket's own read timeout.
int wait_readable(const SocketBio& s) {
  if (s.bound->until == Clock::time_point::max()) return 0;
  return wait_ready(s.fd, POLLIN, *s.bound);
}

int bio_write(BIO* bio, const char* data, int len) {
  auto* s = static_cast<SocketBio*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  if (s->pumping->on) {
    // What the socket does not take now waits in the backlog, and what cannot go is dropped
    // there with the failure kept for the stream to report: the library never holds a record, so
    // a read may answer the server's KeyUpdate while a write waits for room, and a read whose
    // answer cannot go still delivers what has come.
    const std::size_t before = s->backlog->sent();
    s->backlog->write(s->fd, data, static_cast<std::size_t>(len));
    *s->sent += s->backlog->sent() - before;
    *s->written += static_cast<std::uint64_t>(len);
    return len;
  }
  const int flags = MSG_NOSIGNAL;
  for (;;) {
    const ssize_t n = ::send(s->fd, data, static_cast<std::size_t>(len), flags);
    if (n >= 0) {
      *s->sent += static_cast<std::uint64_t>(n);
      *s->written += static_cast<std::uint64_t>(n);
      return static_cast<int>(n);
    }
    if (errno == EINTR) continue;
    *s->last_errno = errno;
    if (errno == EAGAIN || errno == EWOULDBLOCK) BIO_set_retry_write(bio);
    return -1;
  }
}

int bio_read(BIO* bio, char* data, int len) {
  auto* s = static_cast<SocketBio*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  if (const int waited = wait_readable(*s); waited != 0) {
    *s->last_errno = waited;
    if (waited == EAGAIN) BIO_set_retry_read(bio);
    return -1;
  }
  TlsStream::Pumping& p = *s->pumping;
  const bool wait = !p.on || std::exchange(p.may_wait, false);
  for (;;) {
    const ssize_t n = ::recv(s->fd, data, static_cast<std::size_t>(len), wait ? 0 : MSG_DONTWAIT);
    if (n >= 0) {
      if (n == 0) *s->last_errno = 0;
      return static_cast<int>(n);
    }
    if (errno == EINTR) continue;
    *s->last_errno = errno;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      BIO_set_retry_read(bio);
      p.waited_out = p.on && wait;
    }
    return -1;
  }
}

int bio_destroy(BIO* bio) {
  delete static_cast<SocketBio*>(BIO_get_data(bio));
  BIO_set_data(bio, nullptr);
  return 1;
}

BIO_METHOD* socket_bio_method() {
  static BIO_METHOD* const method =
      common::new_transport_bio_method({"strevo-socket", bio_read, bio_write, bio_destroy});
  return method;
}

Error refused(error::Message message) {
  return Error::strevo(error::StrevoErrorKind::ConnectionRefused, std::move(message));
}

std::error_code sys(int e) {
  return {e, std::system_category()};
}

std::string openssl_text() {
  const unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return "unknown TLS error";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

bool is_ip_literal(const std::string& host) {
  in6_addr a6;
  in_addr a4;
  return inet_pton(AF_INET, host.c_str(), &a4) == 1 || inet_pton(AF_INET6, host.c_str(), &a6) == 1;
}

// Connects within the timeout; the socket is blocking again afterwards. With `abort`, the wait
// runs in 50 ms slices and ends with operation_canceled once it is cut.
std::error_code connect_with_timeout(int fd, const sockaddr* addr, socklen_t len,
                                     std::chrono::milliseconds timeout, const SocketCutoff* abort) {
  const int flags = fcntl(fd, F_GETFL, 0);
  if (fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return sys(errno);
  int rc = ::connect(fd, addr, len);
  if (rc != 0 && errno != EINPROGRESS) return sys(errno);
  if (rc != 0) {
    pollfd p{fd, POLLOUT, 0};
    const auto until = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      if (abort != nullptr && abort->is_cut()) return std::make_error_code(std::errc::operation_canceled);
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        rc = 0;
        break;
      }
      const auto wait = abort != nullptr ? std::min(left, kSlice) : left;
      rc = ::poll(&p, 1, static_cast<int>(wait.count()));
      if (rc > 0 || (rc < 0 && errno != EINTR)) break;
    }
    if (rc == 0) return std::make_error_code(std::errc::timed_out);
    if (rc < 0) return sys(errno);
    int err = 0;
    socklen_t elen = sizeof err;
    getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &elen);
    if (err != 0) return sys(err);
  }
  if (fcntl(fd, F_SETFL, flags) != 0) return sys(errno);
  return {};
}

std::error_code set_timeout(int fd, std::chrono::milliseconds timeout) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
  if (setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) return sys(errno);
  return {};
}

using AddrList = std::unique_ptr<addrinfo, decltype(&freeaddrinfo)>;

// One resolution on a thread of its own; the last of its two holders frees the answer.
struct Resolution {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  int rc = 0;
  addrinfo* answer = nullptr;
  ~Resolution() {
    if (answer != nullptr) freeaddrinfo(answer);
  }
};

int system_resolve(const std::string& host, const std::string& port, addrinfo** res) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  return common::lookup_names(host.c_str(), port.c_str(), &hints, res);
}

// The system resolver can wait for tens of seconds (a network that is down), and nothing ends
// it early: under a cutoff or a deadline it runs on a thread of its own, which the caller walks
// away from once it is cut or the deadline has passed.
Result<AddrList> resolve(const std::string& host, std::uint16_t port_number, const std::string& server,
                         const SocketCutoff* abort, Clock::time_point deadline) {
  const std::string port = std::to_string(port_number);
  int rc = 0;
  addrinfo* res = nullptr;
  bool resolved_here = abort == nullptr && deadline == Clock::time_point::max();
  std::shared_ptr<Resolution> r;
  if (!resolved_here) {
    r = std::make_shared<Resolution>();
    try {
      common::start_thread([r, host, port] {
        common::name_this_thread("strevo-resolve");
        addrinfo* answer = nullptr;
        const int code = system_resolve(host, port, &answer);
        std::lock_guard l(r->mu);
        r->rc = code;
        r->answer = answer;
        r->done = true;
        r->cv.notify_all();
      }).detach();
    } catch (const std::system_error&) {
      resolved_here = true;  // no thread to be had: resolve here, beyond the cut's reach
    }
  }
  if (resolved_here) {
    rc = system_resolve(host, port, &res);
  } else {
    std::unique_lock l(r->mu);
    while (!r->done) {
      if (abort != nullptr && abort->is_cut()) return vexa::unexpected(connect_cancelled());
      const auto now = Clock::now();
      if (now >= deadline) return vexa::unexpected(connect_past_deadline());
      r->cv.wait_until(l, abort != nullptr ? std::min(deadline, now + kSlice) : deadline);
    }
    rc = r->rc;
    res = std::exchange(r->answer, nullptr);
  }
  AddrList list(res, &freeaddrinfo);
  if (rc != 0) {
    return vexa::unexpected(refused({"DNS resolution failed for '", error::ours(server), "': ", error::ours(gai_strerror(rc))}));
  }
  if (!list) return vexa::unexpected(refused({"DNS resolution returned no addresses for '", error::ours(server), "'"}));
  return list;
}

}  // namespace

class TlsConfig {
 public:
  explicit TlsConfig(pinning::PinnedVerifier verifier) : verifier_(std::move(verifier)) {
    const common::ForkQuiet quiet;
    ctx_ = SSL_CTX_new(TLS_client_method());
    if (ctx_ == nullptr) return;
    verifier_.install(ctx_);
    common::tls_refusal::refuse_renegotiation(ctx_);
  }
  ~TlsConfig() { SSL_CTX_free(ctx_); }
  SSL_CTX* ctx() const noexcept { return ctx_; }

 private:
  pinning::PinnedVerifier verifier_;
  SSL_CTX* ctx_ = nullptr;
};

Result<std::shared_ptr<const TlsConfig>> tls_config() {
  // Built per call: the environment door is read when the configuration is built. The TLS
  // library's own first set-up (done already where the process was prepared) stays outside the
  // fork gate: it may register fork handlers, which waits for a fork under way.
  OPENSSL_init_ssl(0, nullptr);
  auto verifier = pinning::PinnedVerifier::from_environment();
  if (!verifier) return vexa::unexpected(std::move(verifier.error()));
  auto config = std::make_shared<const TlsConfig>(std::move(*verifier));
  if (config->ctx() == nullptr) {
    if (error::says_out_of_memory(ERR_peek_error())) {
      ERR_clear_error();
      return vexa::unexpected(Error::out_of_memory());
    }
    return vexa::unexpected(refused({"TLS setup failed: ", error::ours(openssl_text())}));
  }
  return std::shared_ptr<const TlsConfig>(std::move(config));
}

void SocketCutoff::add(int fd) {
  std::lock_guard l(mu_);
  if (cut_) ::shutdown(fd, SHUT_RDWR);
  fds_.push_back(fd);
}

void SocketCutoff::remove(int fd) {
  std::lock_guard l(mu_);
  std::erase(fds_, fd);
}

void SocketCutoff::cut() {
  std::lock_guard l(mu_);
  cut_ = true;
  cut_flag_.store(true, std::memory_order_release);
  for (const int fd : fds_) ::shutdown(fd, SHUT_RDWR);
}

TlsStream::~TlsStream() {
  close();
}

void TlsStream::attach_cutoff(std::shared_ptr<SocketCutoff> cutoff) {
  if (fd_ < 0 || !cutoff) return;
  if (cutoff_) cutoff_->remove(fd_);
  cutoff_ = std::move(cutoff);
  cutoff_->add(fd_);
}

void TlsStream::close() {
  if (pumping_.on && ssl_ != nullptr) {
    (void)close_in_order(Clock::now() + kCloseGrace);
  } else {
    release(true);
  }
}

TlsStream::Undelivered TlsStream::close_in_order(Clock::time_point until,
                                                 const std::atomic<bool>* cut_short) {
  if (!pumping_.on || fd_ < 0 || ssl_ == nullptr) {
    release(true);
    return {};
  }
  // Delivery is judged up to the last byte written before the close (the I/O loop's STOP). The
  // close notification and the write side's end follow only once the server has acknowledged
  // it: a server that closes as soon as it has read that byte then finds nothing unread, which
  // its system would answer with a reset, and the acknowledgement a reset carries counts for
  // nothing here.
  const std::uint64_t last = written_;
  Undelivered u;
  std::uint8_t input[16384];
  // Reads and drops what has come, looking at the clock at every read: 0 once the server has
  // closed its side, ETIME past `until`, the socket's error, else EAGAIN (nothing more now, or
  // kDropReads reads made: a server that sends without pause is not read for ever).
  constexpr int kDropReads = 16;
  const auto drop_input = [&] {
    for (int reads = 0; reads < kDropReads;) {
      if (Clock::now() >= until) return ETIME;
      const ssize_t n = ::recv(fd_, input, sizeof input, MSG_DONTWAIT);
      if (n == 0) return 0;
      if (n > 0) {
        ++reads;
      } else if (errno != EINTR) {
        return errno == EWOULDBLOCK ? EAGAIN : errno;
      }
    }
    return EAGAIN;
  };
  bool input_ended = false;
  bool notified = false;
  // The close notification, then the end of the write side once everything has gone to the
  // socket; false when a send failed.
  const auto end_writes = [&] {
    if (!notified) {
      notified = true;
      if (SSL_is_init_finished(ssl_)) {
        begin_call();
        (void)SSL_shutdown(ssl_);  // into the backlog
        ERR_clear_error();
      }
    }
    if (const std::error_code failed = flush_backlog()) {
      u.error = failed;
      return false;
    }
    if (!write_shut_ && backlog_.empty()) {
      if (::shutdown(fd_, SHUT_WR) != 0) {
        u.error = sys(errno);
        return false;
      }
      write_shut_ = true;
    }
    return true;
  };
  // An acknowledgement wakes no poll: the queue is looked at again after a wait that starts at
  // 1 ms and doubles up to kAckSlice, or at once when input comes.
  constexpr std::chrono::milliseconds kAckSlice{4};
  std::chrono::milliseconds slice{1};
  for (;;) {
    const int input_end = drop_input();
    if ((cutoff_ && cutoff_->is_cut()) ||
        (cut_short != nullptr && cut_short->load(std::memory_order_acquire))) {
      u.error = std::make_error_code(std::errc::operation_canceled);
      break;
    }
    if (input_end == ETIME) {
      u.error = std::make_error_code(std::errc::timed_out);
      break;
    }
    if (input_end == 0) {
      input_ended = true;
      // The server closed its side: what it did not acknowledge by then it never will. What
      // it did, it has; the close notification and the end go after it, as far as the socket
      // takes them now, and are not waited for.
      if (unacknowledged(last) != 0) {
        u.error = framing::unexpected_eof();
      } else {
        (void)end_writes();
      }
      break;
    }
    if (input_end != EAGAIN) {
      u.error = sys(input_end);
      break;
    }
    if (notified || (backlog_.empty() && unacknowledged(last) == 0)) {
      if (!notified) slice = std::chrono::milliseconds(1);
      if (!end_writes()) break;
      // The last byte acknowledged, the close notification and the end handed to the socket:
      // the system sends them after it, and waiting for their acknowledgement too would cost a
      // round trip that delivers nothing more.
      if (write_shut_) break;
    } else if (const std::error_code failed = flush_backlog()) {
      u.error = failed;
      break;
    }
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now());
    if (left.count() <= 0) {
      u.error = std::make_error_code(std::errc::timed_out);
      break;
    }
    pollfd p{fd_, static_cast<short>(POLLIN | (backlog_.empty() ? 0 : POLLOUT)), 0};
    if (::poll(&p, 1, static_cast<int>(std::min(left, slice).count())) == 0) {
      slice = std::min(slice * 2, kAckSlice);
    }
  }
  // Whatever ended the wait, every byte the server acknowledged has reached it.
  u.bytes = unacknowledged(last);
  if (u.bytes == 0) u.error.clear();
  // What came last, so that the close sends no reset: what the socket holds now, no more (a
  // server that sends without pause is not read for ever).
  int waiting = 0;
  if (!input_ended && ::ioctl(fd_, FIONREAD, &waiting) == 0) {
    for (std::size_t left = static_cast<std::size_t>(std::max(waiting, 0)); left > 0;) {
      const ssize_t n = ::recv(fd_, input, std::min(left, sizeof input), MSG_DONTWAIT);
      if (n <= 0 && !(n < 0 && errno == EINTR)) break;
      if (n > 0) left -= std::min(left, static_cast<std::size_t>(n));
    }
  }
  release(true);
  return u;
}

void TlsStream::abort() {
  release(false);
}

void TlsStream::release(bool graceful) {
  if (!graceful && fd_ >= 0) {
    // A zero linger time: the close resets the connection instead of queueing its end behind
    // the unsent bytes.
    const linger reset{1, 0};
    (void)setsockopt(fd_, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  }
  if (ssl_ != nullptr) {
    // Not pumped, the close notification can block on a peer that reads nothing; the socket
    // stays in the cutoff until then. Pumped, `close_in_order` has sent it.
    if (graceful && !pumping_.on && SSL_is_init_finished(ssl_)) SSL_shutdown(ssl_);
    SSL_free(ssl_);  // frees the BIO
    ssl_ = nullptr;
  }
  if (fd_ >= 0) {
    if (cutoff_) cutoff_->remove(fd_);
    cutoff_.reset();
    ::close(fd_);
    fd_ = -1;
  }
  ERR_clear_error();
}

void TlsStream::begin_call() noexcept {
  // What another user of the TLS library left on this thread's error queue is not this call's.
  ERR_clear_error();
  last_errno_ = 0;
}

std::error_code TlsStream::flush_backlog() {
  const std::size_t before = backlog_.sent();
  const std::error_code failed = backlog_.flush(fd_);
  sent_ += backlog_.sent() - before;
  return failed;
}

std::error_code TlsStream::alert_or(std::error_code ec) {
  if (alert_.empty()) return ec;
  detail_ = alert_;
  return std::make_error_code(std::errc::protocol_error);
}

bool TlsStream::wants_write() const {
  return !backlog_.empty() || (writes_ != nullptr && writes_->wants_write());
}

std::error_code TlsStream::ssl_error(int ret, bool reading) {
  const int e = SSL_get_error(ssl_, ret);
  if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
    ERR_clear_error();
    return std::make_error_code(std::errc::resource_unavailable_try_again);
  }
  // A fatal alert of the server's is its own word on why the stream ended: every call after it
  // names it (the library tells a later call the stream's end, as for a close notification).
  if (alert_.empty() && common::is_received_alert(ERR_peek_error())) alert_ = openssl_text();
  if (!alert_.empty()) {
    ERR_clear_error();
    return alert_or({});
  }
  if (e == SSL_ERROR_ZERO_RETURN) return {};
  // Any other failure follows from a send that failed before, if one did, and is named as that.
  if (const std::error_code& sent = backlog_.failure()) {
    ERR_clear_error();
    return sent;
  }
  if (e == SSL_ERROR_SYSCALL) {
    ERR_clear_error();
    if (last_errno_ != 0) return sys(last_errno_);
    return framing::unexpected_eof();
  }
  const unsigned long code = ERR_peek_error();
  if (reading && ERR_GET_REASON(code) == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
    ERR_clear_error();
    return framing::unexpected_eof();
  }
  // The library's own code for memory running out is said as that (MemoryError from Python).
  const bool memory = error::says_out_of_memory(code);
  std::string text = openssl_text();
  if (auto pin = pinning::PinnedVerifier::failure_text(ssl_)) text = *pin + " (" + text + ")";
  detail_ = std::move(text);
  return std::make_error_code(memory ? std::errc::not_enough_memory : std::errc::protocol_error);
}

// Each step of the handshake is a fork-gate section: the socket is non-blocking and the BIO
// does not wait, so a step reads what has come, computes and writes. Between steps the socket is
// waited on outside the gate as a read waits (for the read timeout, and not past the deadline
// while it is set), so a fork never waits for the peer. A wait that ends fails as that read
// would have: past the deadline with `stream_timeout`, past the read timeout as would-block.
std::error_code TlsStream::handshake() {
  const int flags = fcntl(fd_, F_GETFL, 0);
  if (flags < 0 || fcntl(fd_, F_SETFL, flags | O_NONBLOCK) != 0) return sys(errno);
  const Bound bound = std::exchange(bound_, Bound{});
  std::error_code ec;
  for (;;) {
    int n = 0;
    {
      const common::ForkQuiet quiet;
      last_errno_ = 0;
      n = SSL_do_handshake(ssl_);
    }
    if (n == 1) break;
    const int e = SSL_get_error(ssl_, n);
    if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) {
      ec = ssl_error(n, false);
      break;
    }
    ERR_clear_error();
    const int waited = wait_ready(fd_, e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, bound);
    if (waited == 0) continue;  // input, room, a hang-up or an error: the next step sees it
    ec = waited == EAGAIN ? std::make_error_code(std::errc::resource_unavailable_try_again)
                          : sys(waited);
    break;
  }
  bound_ = bound;
  if (fcntl(fd_, F_SETFL, flags) != 0 && !ec) ec = sys(errno);
  return ec;
}

framing::IoRead TlsStream::read_some(std::span<std::uint8_t> into) {
  if (ssl_ == nullptr) return {0, std::make_error_code(std::errc::not_connected)};
  if (!SSL_is_init_finished(ssl_)) {
    if (auto ec = handshake()) return {0, ec};
  }
  // A server that let the backlog fill with answers it asked for and never read ends the reads.
  if (auto refused = backlog_.stopped_reading()) return {0, refused};
  // Pumped with nothing to write, the first socket read waits in the kernel for the read
  // timeout: a record costs that one call, where a look, a poll and a read would be three. The
  // clock is read only when a poll follows.
  pumping_.may_wait = pumping_.on && bound_.read_timeout.count() > 0 && !wants_write();
  pumping_.waited_out = false;
  std::optional<Clock::time_point> until;
  for (;;) {
    begin_call();
    const int n = SSL_read(ssl_, into.data(), static_cast<int>(into.size()));
    // What the read wrote (an answer to a KeyUpdate) goes out as far as the socket takes it; a
    // failed send is the next write's to report, and the reads go on with what has come.
    (void)flush_backlog();
    if (n > 0) {
      pumping_.may_wait = false;
      return {static_cast<std::size_t>(n), {}};
    }
    if (auto refused = backlog_.stopped_reading()) {
      pumping_.may_wait = false;
      ERR_clear_error();
      return {0, refused};
    }
    const int e = SSL_get_error(ssl_, n);
    if (!pumping_.on || (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE)) {
      pumping_.may_wait = false;
      return {0, ssl_error(n, true)};
    }
    ERR_clear_error();
    if (std::exchange(pumping_.waited_out, false)) {
      return {0, std::make_error_code(std::errc::resource_unavailable_try_again)};
    }
    pumping_.may_wait = false;
    if (!until) until = Clock::now() + bound_.read_timeout;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(*until - Clock::now());
    if (left.count() <= 0) return {0, std::make_error_code(std::errc::resource_unavailable_try_again)};
    const bool out = wants_write();
    pollfd p{fd_, static_cast<short>(POLLIN | (out || e == SSL_ERROR_WANT_WRITE ? POLLOUT : 0)), 0};
    const int rc = ::poll(&p, 1, static_cast<int>(std::min<std::int64_t>(left.count(), INT_MAX)));
    if (rc < 0 && errno != EINTR) return {0, sys(errno)};
    if (rc > 0 && (p.revents & POLLOUT) != 0 && out) {
      (void)flush_backlog();
      if (writes_ != nullptr && writes_->wants_write()) writes_->on_writable();
    }
    // Input, a hang-up or an error: the next SSL_read reports it.
  }
}

std::error_code TlsStream::write_all(std::span<const std::uint8_t> bytes) {
  if (ssl_ == nullptr) return std::make_error_code(std::errc::not_connected);
  if (!SSL_is_init_finished(ssl_)) {
    if (auto ec = handshake()) return ec;
  }
  std::size_t done = 0;
  while (done < bytes.size()) {
    begin_call();
    const int n = SSL_write(ssl_, bytes.data() + done, static_cast<int>(bytes.size() - done));
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    std::error_code ec = ssl_error(n, false);
    if (!ec) ec = std::make_error_code(std::errc::broken_pipe);
    // A handshake read that timed out while writing is a failure of the write.
    return ec;
  }
  return {};
}

std::optional<TlsStream::SendQueue> TlsStream::send_queue() const {
  int queued = 0;
  if (fd_ < 0 || ::ioctl(fd_, SIOCOUTQ, &queued) != 0 || queued < 0) return std::nullopt;
  const auto unacked = static_cast<std::uint64_t>(queued);
  return SendQueue{unacked, sent_ >= unacked ? sent_ - unacked : 0};
}

std::uint64_t TlsStream::unacknowledged() const {
  const auto queue = send_queue();
  if (!queue) return written_;
  std::uint64_t queued = queue->unacked;
  // The end of the write side (ours, or the cut's) takes one place in the queue until the
  // server acknowledges it, which it does after every byte before it.
  if (queued > 0 && (write_shut_ || (cutoff_ && cutoff_->is_cut()))) --queued;
  return written_ - sent_ + std::min(queued, sent_);
}

std::uint64_t TlsStream::unacknowledged(std::uint64_t through) const {
  const std::uint64_t acked = written_ - unacknowledged();
  return through > acked ? through - acked : 0;
}

std::error_code TlsStream::set_read_timeout(std::chrono::milliseconds timeout) {
  if (fd_ < 0) return std::make_error_code(std::errc::not_connected);
  auto ec = set_timeout(fd_, timeout);
  if (!ec) bound_.read_timeout = timeout;
  return ec;
}

std::error_code TlsStream::pump(PendingWrites* writes) {
  if (fd_ < 0 || ssl_ == nullptr) return std::make_error_code(std::errc::not_connected);
  // The socket stays blocking, for the one read that may wait; every other call says it must
  // not. A record begun and held back may be finished from a buffer that has since moved, and a
  // call returns once one record is out.
  SSL_set_mode(ssl_, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  bound_.until = Bound::clock::time_point::max();
  writes_ = writes;
  pumping_.on = true;
  return {};
}

framing::IoRead TlsStream::write_some(std::span<const std::uint8_t> bytes) {
  if (ssl_ == nullptr) return {0, std::make_error_code(std::errc::not_connected)};
  if (bytes.empty()) return {};
  // What waits goes first; no further record is written until it has gone. A send that failed,
  // here or in a read's answer before, fails every write from then on, named as the server's
  // fatal alert once a call met one: the reset that follows an alert is not the cause.
  if (auto ec = flush_backlog()) return {0, alert_or(ec)};
  if (!backlog_.empty()) return {};
  begin_call();
  const int n = SSL_write(ssl_, bytes.data(), static_cast<int>(std::min<std::size_t>(bytes.size(), kRecord)));
  if (const std::error_code& failed = backlog_.failure()) return {0, alert_or(failed)};
  if (n > 0) return {static_cast<std::size_t>(n), {}};
  const int e = SSL_get_error(ssl_, n);
  if (e == SSL_ERROR_WANT_WRITE || e == SSL_ERROR_WANT_READ) {
    ERR_clear_error();
    return {};
  }
  std::error_code ec = ssl_error(n, false);
  if (!ec) ec = std::make_error_code(std::errc::broken_pipe);
  return {0, ec};
}

Error connect_cancelled() {
  return Error::strevo(error::StrevoErrorKind::Disconnected, "connect cancelled: streaming was stopped");
}

Error connect_past_deadline() {
  return Error::strevo(error::StrevoErrorKind::Timeout, "connect did not complete within its bound");
}

Result<std::pair<std::unique_ptr<TlsStream>, std::string>> connect_to_servers(
    const std::vector<config::StrevoEndpoint>& endpoints, std::chrono::milliseconds connect_timeout,
    std::chrono::milliseconds read_timeout, const std::shared_ptr<SocketCutoff>& abort,
    Clock::time_point deadline) {
  if (endpoints.empty()) return vexa::unexpected(refused("no servers configured"));
  auto config = tls_config();
  if (!config) return vexa::unexpected(std::move(config.error()));

  const auto past_deadline = [&] { return deadline != Clock::time_point::max() && Clock::now() >= deadline; };
  std::optional<Error> last;
  std::string tried;  // every endpoint that failed, with why
  std::size_t failed = 0;
  bool memory = false;  // an endpoint failed for want of memory: the process's, not the server's
  for (const auto& ep : endpoints) {
    if (abort && abort->is_cut()) return vexa::unexpected(connect_cancelled());
    if (past_deadline()) return vexa::unexpected(connect_past_deadline());
    const std::string server = ep.host + ":" + std::to_string(ep.port);
    log::debug(kTarget, "attempting STREVO connection", {{"server", error::ours(server)}});
    auto attempt = [&]() -> Result<std::unique_ptr<TlsStream>> {
      auto res = resolve(ep.host, ep.port, server, abort.get(), deadline);
      if (!res) return vexa::unexpected(std::move(res.error()));
      const addrinfo* first = res->get();
      std::unique_ptr<TlsStream> s(new TlsStream);
      s->fd_ = ::socket(first->ai_family, first->ai_socktype | SOCK_CLOEXEC, first->ai_protocol);
      if (s->fd_ < 0) return vexa::unexpected(Error::io(sys(errno)));
      s->attach_cutoff(abort);
      auto timeout = connect_timeout;
      if (deadline != Clock::time_point::max()) {
        timeout = std::min(timeout, std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()));
      }
      const auto ec = connect_with_timeout(s->fd_, first->ai_addr, first->ai_addrlen, timeout, abort.get());
      if (abort && abort->is_cut()) return vexa::unexpected(connect_cancelled());
      if (ec && past_deadline()) return vexa::unexpected(connect_past_deadline());
      if (ec) return vexa::unexpected(Error::io(ec));
      const int one = 1;
      if (setsockopt(s->fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) != 0) {
        return vexa::unexpected(Error::io(sys(errno)));
      }
      if (auto tec = s->set_read_timeout(read_timeout)) return vexa::unexpected(Error::io(tec));
      s->bound_.until = deadline;
      const bool ip = is_ip_literal(ep.host);
      if (!ip) {
        if (auto problem = common::spki_pin::dns_name_problem(ep.host); !problem.empty()) {
          return vexa::unexpected(refused({"invalid TLS server name '", error::ours(ep.host), "': ", error::ours(problem)}));
        }
      }
      s->server_name_ = ep.host;
      s->config_ = *config;
      // The connection's TLS state is made inside the fork gate: the first one makes our socket
      // method (a one-time initialisation a child would find under way for ever), and each takes
      // the TLS library's global locks.
      const common::ForkQuiet quiet;
      s->ssl_ = SSL_new((*config)->ctx());
      BIO* bio = s->ssl_ != nullptr ? BIO_new(socket_bio_method()) : nullptr;
      if (bio == nullptr || !pinning::PinnedVerifier::set_server_name(s->ssl_, &s->server_name_) ||
          (!ip && SSL_set_tlsext_host_name(s->ssl_, ep.host.c_str()) != 1)) {
        if (bio != nullptr) BIO_free(bio);
        if (error::says_out_of_memory(ERR_peek_error())) {
          ERR_clear_error();
          return vexa::unexpected(Error::out_of_memory());
        }
        return vexa::unexpected(refused({"TLS setup for ", error::ours(server), " failed: ", error::ours(openssl_text())}));
      }
      BIO_set_data(bio, new SocketBio{s->fd_, &s->last_errno_, &s->bound_, &s->sent_, &s->written_, &s->pumping_, &s->backlog_});
      SSL_set_bio(s->ssl_, bio, bio);
      SSL_set_read_ahead(s->ssl_, 1);
      SSL_set_connect_state(s->ssl_);
      return s;
    };
    auto stream = attempt();
    if (!stream && abort && abort->is_cut()) return vexa::unexpected(connect_cancelled());
    if (stream) {
      log::info(kTarget, "STREVO connected", {{"server", error::ours(server)}});
      return std::pair<std::unique_ptr<TlsStream>, std::string>{std::move(*stream), server};
    }
    const std::string text = stream.error().to_string();
    log::warn(kTarget, "STREVO connection failed", {{"server", error::ours(server)}, {"error", error::ours(text)}});
    if (past_deadline()) return vexa::unexpected(connect_past_deadline());
    tried += (failed++ == 0 ? "" : "; ") + server + " (" + text + ")";
    memory = memory || error::says_out_of_memory(stream.error());
    last = std::move(stream.error());
  }
  if (failed < 2) return vexa::unexpected(std::move(*last));
  // The last endpoint's error, naming every endpoint tried: an override of the first host that
  // is down is not hidden behind the preset's later ones. When one of them failed for want of
  // memory, that is what the start failed of (MemoryError from Python), whatever the others said.
  const std::string summary =
      "no streaming server could be reached; tried " + std::to_string(failed) + ": " + tried;
  if (memory) {
    return vexa::unexpected(Error::io(std::make_error_code(std::errc::not_enough_memory), error::ours(summary)));
  }
  if (const auto* io = last->get_if<Error::Io>()) return vexa::unexpected(Error::io(io->error.code, error::ours(summary)));
  if (const auto* st = last->get_if<Error::Strevo>()) return vexa::unexpected(Error::strevo(st->kind, error::ours(summary)));
  return vexa::unexpected(std::move(*last));
}

}  // namespace quotarch::strevo::connection
