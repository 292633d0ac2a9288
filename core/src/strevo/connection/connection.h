#pragma once

// The TLS connection to a streaming server: a blocking socket under an OpenSSL client in
// connect state. No handshake is run here; the first write runs it, so certificate and pin
// failures surface from that write as Error::Io. Writes use MSG_NOSIGNAL, so a write to a
// closed socket is an EPIPE error and not a SIGPIPE. A connect made under a deadline (the
// login's total bound) resolves, connects and, until the bound is lifted, reads within it: a
// path that hands the handshake over one byte at a time cannot hold the login past its bound.

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/send_backlog.h"
#include "config/config.h"
#include "error/error.h"
#include "strevo/framing/io.h"
#include "strevo/pinning/pinning.h"

namespace quotarch::strevo::connection {

// The client configuration every connection shares: the context and its verifier.
class TlsConfig;

// The sockets a streaming client's I/O thread is using, so that a stop can end a write or a
// login read that the peer holds up: `cut` shuts them down in both directions, which fails the
// blocked call at once. A socket is forgotten before it is closed, so a cut never reaches a
// descriptor number the process has reused. A connect that is handed one (to be ended by a stop
// or a Ctrl-C of its caller) adds its socket as soon as it exists and gives up once it is cut.
class SocketCutoff {
 public:
  // A socket added after the cut is shut down at once.
  void add(int fd);
  void remove(int fd);
  void cut();
  bool is_cut() const noexcept { return cut_flag_.load(std::memory_order_acquire); }

 private:
  std::atomic<bool> cut_flag_{false};
  std::mutex mu_;
  std::vector<int> fds_;
  bool cut_ = false;
};

// What the I/O loop has queued for the socket. A pumped stream's read asks it while it waits
// for input, so that replies are read while requests go out and neither side's buffers can
// fill up for good.
class PendingWrites {
 public:
  virtual ~PendingWrites() = default;
  virtual bool wants_write() const = 0;
  // The socket can take bytes: write what it takes now, without waiting.
  virtual void on_writable() = 0;
};

// How long a pumped connection's close in good order waits at most for the server to
// acknowledge its last bytes.
inline constexpr std::chrono::milliseconds kCloseGrace{1000};

class TlsStream final : public framing::ByteSource, public framing::ByteSink {
 public:
  ~TlsStream() override;
  TlsStream(const TlsStream&) = delete;
  TlsStream& operator=(const TlsStream&) = delete;

  // A timed-out read fails with a would-block code; an interrupted one is repeated. Pumped, a
  // read waits up to the read timeout for input and meanwhile hands the socket to the pending
  // writes whenever it can take bytes.
  framing::IoRead read_some(std::span<std::uint8_t> into) override;
  // Blocking; not for a pumped stream (whose socket never blocks).
  std::error_code write_all(std::span<const std::uint8_t> bytes) override;
  std::string take_error_detail() override { return std::exchange(detail_, {}); }

  // From here on no write blocks: `write_some` writes what it takes at once, and reads wait as
  // above, serving `writes` (which must outlive the pumping, or be replaced first). While
  // nothing waits to be written, a read waits for input inside its one socket read.
  std::error_code pump(PendingWrites* writes);
  // Pumped: the bytes taken now (one TLS record of at most 16384 bytes per call; 0 with no
  // error when the socket takes nothing now). What the socket did not take of the record waits
  // in the stream's backlog and goes out first, before any further record: the TLS library never
  // holds a record it began, so a read may answer the server's KeyUpdate meanwhile. A send that
  // fails there drops what cannot go and fails every write from then on; the reads go on with
  // what has come, but for a server that let the backlog fill, which ends them too. An end that
  // follows a failed send is named as that send's failure, a fatal alert of the server's as the
  // alert, by every call after it.
  framing::IoRead write_some(std::span<const std::uint8_t> bytes);

  // The socket's read timeout (SO_RCVTIMEO).
  std::error_code set_read_timeout(std::chrono::milliseconds timeout);

  // What a close in good order could not deliver: the bytes written that the server did not
  // acknowledge, and what ended the close before it did (none when it acknowledged them all).
  struct Undelivered {
    std::error_code error;
    std::uint64_t bytes = 0;
  };
  // Pumped: ends the connection in good order, then closes the socket. What waits goes out; once
  // the server has acknowledged all of it, the close notification and then the end of the write
  // side follow, and the close returns as soon as the socket has taken them (their
  // acknowledgement is not waited for: a close costs at most one round trip). What arrives
  // meanwhile is read and dropped (a socket closed with unread input is reset, and the reset
  // throws away what the socket had not sent yet), each read looking at the clock. It ends early
  // once `until` passes (`timed_out`), the cutoff cuts the socket or another thread sets
  // `cut_short` (`operation_canceled`; the flag is looked at within a few milliseconds), the
  // connection fails, or the server closes its side (before it acknowledged what was written:
  // `framing::unexpected_eof()`). What it could not deliver is judged up to the last byte
  // written before it, not the close notification and the end behind it: no error once the
  // server has acknowledged that byte. Not pumped, the same as `close`.
  Undelivered close_in_order(std::chrono::steady_clock::time_point until,
                             const std::atomic<bool>* cut_short = nullptr);
  // Sends close notification and closes the socket: for a connection left in good order, whose
  // last bytes and end the peer is to receive after what was queued before. Pumped, it is
  // `close_in_order` within kCloseGrace; otherwise the notification is best effort, and the
  // socket closed at once.
  void close();
  // Closes the socket at once with a reset, dropping whatever the socket has not sent: for a
  // connection found dead, whose end must reach the peer now and not behind unsent bytes that
  // may never go.
  void abort();
  // From here on the socket is one that `cutoff` can shut down (and no longer the one it was
  // attached to before), until it is closed.
  void attach_cutoff(std::shared_ptr<SocketCutoff> cutoff);
  // The name the client connected under.
  const std::string& server_name() const noexcept { return server_name_; }
  // Until `lift_read_bound`, no socket read (the handshake's included) waits past the deadline
  // of the connect: one that would fails with `std::errc::stream_timeout`, which is no read
  // timeout.
  void lift_read_bound() noexcept { bound_.until = Bound::clock::time_point::max(); }
  // Not closed yet.
  bool is_open() const noexcept { return fd_ >= 0; }

  // The bytes handed to the socket and not yet acknowledged by the peer (the socket's outgoing
  // queue), and all it has acknowledged since the connect; nothing when the socket cannot say.
  struct SendQueue {
    std::uint64_t unacked = 0;
    std::uint64_t acked = 0;
  };
  std::optional<SendQueue> send_queue() const;
  // The bytes the TLS library wrote that the server has not acknowledged: those that wait to be
  // taken by the socket, those the socket has not had acknowledged, and those a failed send
  // dropped. All of them when the socket cannot say.
  std::uint64_t unacknowledged() const;
  // Of the first `through` bytes the TLS library wrote, those the server has not acknowledged.
  std::uint64_t unacknowledged(std::uint64_t through) const;
  // The socket, for a test to set its options.
  int native_handle() const noexcept { return fd_; }
  // Pumped: the memory held for the bytes the socket has not taken yet, at most
  // SendBacklog::kLimit.
  std::size_t backlog_memory() const noexcept { return backlog_.capacity(); }

  // What a socket read waits for at most: the read timeout, and the deadline while it is set.
  struct Bound {
    using clock = std::chrono::steady_clock;
    clock::time_point until = clock::time_point::max();
    std::chrono::milliseconds read_timeout{0};  // 0: none
  };

  // How the socket is used once pumped: every call returns at once, but for the one read that
  // `read_some` lets wait for input (for the socket's read timeout), and whether it waited in
  // vain.
  struct Pumping {
    bool on = false;
    bool may_wait = false;
    bool waited_out = false;
  };

 private:
  friend Result<std::pair<std::unique_ptr<TlsStream>, std::string>> connect_to_servers(
      const std::vector<config::StrevoEndpoint>&, std::chrono::milliseconds,
      std::chrono::milliseconds, const std::shared_ptr<SocketCutoff>&,
      std::chrono::steady_clock::time_point);
  TlsStream() = default;
  std::error_code handshake();
  std::error_code ssl_error(int ret, bool reading);
  void release(bool graceful);
  // Before each call of the TLS library: the socket's last error and the thread's error queue
  // emptied, so that a failure is told by what the call itself raised.
  void begin_call() noexcept;
  // Pumped: sends what the backlog holds, as much as the socket takes now; the backlog's failure.
  std::error_code flush_backlog();
  // `ec`, or the server's fatal alert (its text the detail) once a call met one.
  std::error_code alert_or(std::error_code ec);
  // Pumped: bytes wait for the socket, in the backlog or in the pending writes.
  bool wants_write() const;

  std::shared_ptr<const TlsConfig> config_;
  std::shared_ptr<SocketCutoff> cutoff_;
  SSL* ssl_ = nullptr;
  int fd_ = -1;
  std::string server_name_;
  int last_errno_ = 0;
  std::uint64_t sent_ = 0;     // bytes the socket took since the connect
  std::uint64_t written_ = 0;  // bytes the TLS library wrote since the connect
  bool write_shut_ = false;    // the write side was shut down: its end counts one in the queue
  std::string detail_;
  // The text of the fatal alert the server sent, once a call met it: every later failure names it.
  std::string alert_;
  Bound bound_;
  PendingWrites* writes_ = nullptr;
  Pumping pumping_;
  // Pumped: what the TLS library wrote that the socket has not taken yet.
  common::SendBacklog backlog_;
};

// The process-wide client configuration: built on first use from the deployment's pins and
// VANTREL_STREVO_PIN.
Result<std::shared_ptr<const TlsConfig>> tls_config();

// Tries the endpoints in order (first resolved address of each) and returns the first opened
// stream with its "host:port" text; each failing endpoint is logged and skipped. When none
// opens, the last endpoint's error is returned; after two or more failed endpoints its text
// names each of them ("host:port (why)") in the order tried. With `abort`, each socket is attached to it as soon as it
// exists, and a cut ends the attempt (a name resolution or a TCP connect within one 50 ms
// slice) with `connect_cancelled()`; no later endpoint is tried. With a `deadline`, neither the
// resolution nor the TCP connect waits past it (an endpoint that reaches it fails with
// `connect_past_deadline()` and no later one is tried), and the returned stream's reads are
// bounded by it until `lift_read_bound`. A resolution that is walked away from finishes on its
// own thread and frees its answer there.
Result<std::pair<std::unique_ptr<TlsStream>, std::string>> connect_to_servers(
    const std::vector<config::StrevoEndpoint>& endpoints, std::chrono::milliseconds connect_timeout,
    std::chrono::milliseconds read_timeout, const std::shared_ptr<SocketCutoff>& abort = nullptr,
    std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max());

// The error of a connect or login that a cut of its `abort` ended.
Error connect_cancelled();
// The error of a connect that reached its deadline (the caller names the bound).
Error connect_past_deadline();

}  // namespace quotarch::strevo::connection
