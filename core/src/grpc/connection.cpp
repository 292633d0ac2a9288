#include "grpc/connection.h"

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <array>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/dispatch.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/ssl/error.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <atomic>
#include <charconv>
#include <mutex>
#include <new>
#include <stdexcept>
#include <unordered_map>

#include "common/memory_wait.h"
#include "observability/log.h"
#include "runtime/run_on.h"
#include "runtime/wait_queue.h"

namespace quotarch::grpc::connection {

namespace log = observability::log;

namespace {

void cancel_socket(TcpStream& s) noexcept {
  std::error_code ignored;
  s.cancel(ignored);
}

void close_socket(TcpStream& s) noexcept {
  std::error_code ignored;
  s.shutdown(asio::socket_base::shutdown_both, ignored);
  s.close(ignored);
}

class TcpIo final : public IoStream {
 public:
  explicit TcpIo(TcpStream s) : s_(std::move(s)) {}
  asio::awaitable<std::size_t> read_some(asio::mutable_buffer buf, std::error_code& ec) override {
    co_return co_await s_.async_read_some(buf, asio::redirect_error(asio::use_awaitable, ec));
  }
  asio::awaitable<void> write_all(asio::const_buffer buf, std::error_code& ec) override {
    co_await asio::async_write(s_, buf, asio::redirect_error(asio::use_awaitable, ec));
  }
  std::size_t try_write(asio::const_buffer buf, std::error_code& ec) override {
    if (!s_.non_blocking()) s_.non_blocking(true, ec);
    if (ec) return 0;
    const std::size_t n = s_.write_some(buf, ec);
    if (ec == asio::error::would_block) ec.clear();
    return n;
  }
  void cancel() noexcept override { cancel_socket(s_); }
  void close() noexcept override { close_socket(s_); }
  asio::any_io_executor executor() override { return s_.get_executor(); }

 private:
  TcpStream s_;
};

class TlsIo final : public IoStream {
 public:
  explicit TlsIo(TlsStream s) : s_(std::move(s)) {}
  asio::awaitable<std::size_t> read_some(asio::mutable_buffer buf, std::error_code& ec) override {
    return s_.read_some(buf, ec);
  }
  asio::awaitable<void> write_all(asio::const_buffer buf, std::error_code& ec) override {
    return s_.write_all(buf, ec);
  }
  std::size_t try_write(asio::const_buffer, std::error_code&) override {
    return 0;  // a TLS record goes out through write_all only
  }
  void cancel() noexcept override { cancel_socket(s_.socket()); }
  void close() noexcept override { close_socket(s_.socket()); }
  asio::any_io_executor executor() override { return s_.socket().get_executor(); }

 private:
  TlsStream s_;
};

// Submission failures that mean the session can no longer open streams.
bool lib_error_means_gone(int lib_error) noexcept {
  switch (lib_error) {
    case NGHTTP2_ERR_START_STREAM_NOT_ALLOWED:
    case NGHTTP2_ERR_SESSION_CLOSING:
    case NGHTTP2_ERR_STREAM_CLOSED:
    case NGHTTP2_ERR_STREAM_CLOSING:
    case NGHTTP2_ERR_INVALID_STREAM_STATE:
    case NGHTTP2_ERR_STREAM_ID_NOT_AVAILABLE:
    case NGHTTP2_ERR_GOAWAY_ALREADY_SENT:
      return true;
    default:
      return false;
  }
}

constexpr std::size_t kReadBuffer = 64 * 1024;
// Credit of closed streams is handed to the session once it reaches this (a quarter of the
// standard's initial connection window), else with the strand's next visit.
constexpr std::size_t kClosedCreditFlush = 16 * 1024;
constexpr std::size_t kWriteBatch = 64 * 1024;
// Credit the reader has handed over goes back to the server at the HTTP/2 library's own pace,
// once half the window is owed, unless the window is what holds the server back: then it goes
// back once this much is owed. Credit held below half the window can be missing from a round
// trip's flight, which at a distance is a long wait for the server; near the server, or for an
// answer that comes slower than the window lets it, an earlier frame buys nothing and costs a
// write (over TLS, a wake-up of the writer).
constexpr std::size_t kEagerCredit = 4 * 1024;
// The window holds the server back when its round trip for credit (from a WINDOW_UPDATE to the
// first byte it let through, while the server had stopped at the window's edge) takes at least
// this long, and at the pace of the answer the server fills at least half the window per round
// trip. Below this, half the window covers what one round trip carries at any pace this client
// reads at.
constexpr std::chrono::milliseconds kFarCredit{2};
constexpr std::int32_t kHalfWindow = static_cast<std::int32_t>(NGHTTP2_INITIAL_WINDOW_SIZE / 2);
// A gRPC server by default takes a PING as abuse when it comes within five minutes of the
// previous one and the server has sent no head or data in between; this spacing keeps clear of
// that with room for the path's jitter.
constexpr std::chrono::seconds kUnpromptedPingSpacing{310};

// Nothing read for this long in the middle of an answer is a stall, not a round trip's wait
// between two flights of data: a call that gives up then asks whether the path is still there.
constexpr std::chrono::milliseconds kStalled{1000};

using Clock = std::chrono::steady_clock;

}  // namespace

std::unique_ptr<IoStream> make_io(TcpStream tcp) {
  return std::make_unique<TcpIo>(std::move(tcp));
}
std::unique_ptr<IoStream> make_io(TlsStream tls) {
  return std::make_unique<TlsIo>(std::move(tls));
}

namespace detail {

// What one flow-control level (a stream, or the connection) shows of how the server uses its
// window. A server that has data to send and no window left stops exactly at the window's edge:
// at the end of a read, the window it has left is 0 (it waits for our next WINDOW_UPDATE) or the
// increment of our last one (it stopped at the edge before it and waits for that one). Whatever
// arrives next on the level is beyond that edge, so it left the server after our update reached
// it: the time since the update is the round trip credit takes. Strand only.
struct WindowEdge {
  std::int32_t last_increment = 0;  // of the last WINDOW_UPDATE sent on this level
  Clock::time_point last_sent{};
  bool at_edge = false;  // stopped where the window ends: our next update lets it go on
  std::optional<Clock::time_point> freed_at;  // stopped; the update sent then lets it go on
  bool data_in_read = false;  // DATA arrived on the level in the current read of the transport

  void sent(std::int32_t increment, Clock::time_point now) {
    last_increment = increment;
    last_sent = now;
    if (at_edge) freed_at = now;
    at_edge = false;
  }
  // After a read that brought DATA on the level, `window` the server may still send on it:
  // the round trip that read showed, if any.
  std::optional<Clock::duration> after_read(std::int32_t window, Clock::time_point now) {
    data_in_read = false;
    std::optional<Clock::duration> round_trip;
    if (freed_at) round_trip = now - *freed_at;
    freed_at.reset();
    at_edge = window == 0;
    if (window > 0 && window == last_increment) freed_at = last_sent;
    return round_trip;
  }
};

// What one stream has received, shared by the connection (which fills it on its strand) and the
// stream's reader (which drains it from any executor).
struct StreamShared {
  static constexpr std::size_t kWantHead = 0;
  static constexpr std::size_t kWantData = 1;

  std::mutex mu;
  runtime::detail::WaitQueue<bool> waiters;
  // Guarded by mu.
  std::optional<ResponseHead> head;
  bool head_taken = false;
  // All that arrived since the reader's last take, handed out as Bytes without a copy.
  std::optional<std::vector<std::uint8_t>> chunk;
  bool data_ended = false;  // END_STREAM received
  std::optional<HeaderList> trailers;
  std::optional<H2Error> error;

  // Strand only.
  std::int32_t id = -1;
  Bytes body;
  std::size_t body_sent = 0;
  HeaderList collecting;
  std::uint16_t collecting_status = 0;
  // The header block being received, as HPACK sizes a header list; past the bound the stream
  // is failed and what the rest of the block carries is not kept.
  std::size_t collecting_size = 0;
  bool header_overflow = false;
  bool reset_by_peer = false;
  bool released = false;  // the reader is gone; what still arrives is credited at once
  bool wake_pending = false;  // received something in this read of the transport; not yet woken
  std::size_t unconsumed = 0;  // DATA handed to the reader whose credit it has not handed back
  Clock::time_point opened_at{};  // when the stream was submitted
  WindowEdge edge;

  // Guarded by mu: the session closed the stream (nothing more arrives on it), so what its
  // reader still credits is the connection's alone and needs no visit to the strand.
  bool closed_by_session = false;

  // Credit taken by the reader, not yet handed to the session.
  std::atomic<std::size_t> to_release{0};

  // Everything the stream still holds credit for, which its release hands back: what the reader
  // took and has not handed over, and the chunks it leaves unread (dropped here). Holds mu.
  std::size_t take_held_credit_locked() {
    std::size_t n = to_release.exchange(0, std::memory_order_acq_rel);
    if (chunk) n += chunk->size();
    chunk.reset();
    return n;
  }

  std::optional<bool> try_take_locked(std::size_t want) {
    if (want == kWantHead) {
      if ((head && !head_taken) || error) return true;
      return std::nullopt;
    }
    if (chunk || data_ended || error) return true;
    return std::nullopt;
  }
  void after_withdraw_locked(runtime::detail::Wakeups<bool>&) {}

  // Call with mu held, after a change: hands the waiter its wake-up when it may proceed.
  void wake_locked(runtime::detail::Wakeups<bool>& wake) {
    if (!waiters.empty() && try_take_locked(waiters.front().want)) {
      wake.add(waiters.pop_front(), true);
    }
  }
  void fail(H2Error e) {
    runtime::detail::Wakeups<bool> wake;
    std::lock_guard lock(mu);
    if (data_ended || error) return;
    error = std::move(e);
    wake_locked(wake);
  }
};

// Whether the server's first SETTINGS frame came: settled once, by that frame or by the end of the
// connection, whichever is first. Any number of tasks may wait for it.
struct ServerSettings {
  std::mutex mu;
  runtime::detail::WaitQueue<bool> waiters;
  // Guarded by mu.
  std::optional<bool> received;  // false: the connection ended first
  std::optional<H2Error> end;    // why it ended first

  std::optional<bool> try_take_locked(std::size_t) { return received; }
  void after_withdraw_locked(runtime::detail::Wakeups<bool>&) {}
  // `ended`: nullopt when the frame came, else the connection's end.
  void settle(std::optional<H2Error> ended) {
    runtime::detail::Wakeups<bool> wake;
    std::lock_guard lock(mu);
    if (received) return;
    received = !ended;
    end = std::move(ended);
    while (!waiters.empty()) wake.add(waiters.pop_front(), *received);
  }
};

// Where the idle writer waits: its parked completion, resumed (posted to the strand) by the next
// wake. Not a timer: arming one re-arms the I/O context's timer descriptor, a system call each
// time the writer parks. Strand only.
class WriterIdle {
  // The completion of a co_await on an operation of void(std::error_code): held in place, so a
  // park allocates nothing.
  using Handler =
      asio::async_result<asio::use_awaitable_t<>, void(std::error_code)>::handler_type;

 public:
  auto wait() {
    return asio::async_initiate<const asio::use_awaitable_t<>&, void(std::error_code)>(
        [this](Handler handler) { parked_.emplace(std::move(handler)); }, asio::use_awaitable);
  }
  // Resumes the parked writer, if any: right here when this thread runs the connection's
  // strand (its callers are never inside a session call), else posted.
  void wake() {
    if (!parked_) return;
    Handler h = std::move(*parked_);
    parked_.reset();
    runtime::detail::resume_handler(std::move(h), {}, true);
  }
  // Destroys a parked writer unresumed: its driver is gone without ending the connection (the
  // I/O context itself is going away), and the writer would otherwise keep the connection.
  void drop() noexcept { parked_.reset(); }

 private:
  std::optional<Handler> parked_;
};

// The io_context executor `ex` holds: the transports' executors are always one.
inline asio::io_context::executor_type io_executor(const asio::any_io_executor& ex) {
  const auto io = runtime::io_context_executor(ex);
  if (!io) throw std::invalid_argument("a connection runs on an io_context's executor");
  return *io;
}

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(asio::any_io_executor ex, std::unique_ptr<IoStream> stream, Liveness live)
      : strand(common::waiting_out_shortage([&] { return asio::make_strand(io_executor(ex)); })),
        io(std::move(stream)),
        liveness(live),
        liveness_timer(strand) {}
  ~Connection() {
    if (session) nghttp2_session_del(session);
  }

  // Makes the client session with the defaults, automatic WINDOW_UPDATE off, and queues the
  // preface's empty SETTINGS frame. Not yet shared: runs on the caller's thread.
  int init_session();
  // What the session wants to send now, up to about `limit` bytes. Strand (or unshared).
  int collect_output(std::vector<std::uint8_t>& out, std::size_t limit);

  static asio::awaitable<void> drive(std::shared_ptr<Connection> self);
  // drive(), and a driver that ran short of memory ends the connection as after a reset: every
  // stream on it fails ("Out of memory"), none is left waiting.
  static asio::awaitable<void> drive_or_end(std::shared_ptr<Connection> self) {
    bool out_of_memory = false;
    try {
      co_await drive(self);
    } catch (const std::bad_alloc&) {
      out_of_memory = true;
    }
    if (out_of_memory && !self->ended) self->finish(H2Error::library(NGHTTP2_ERR_NOMEM, true), false);
  }
  static asio::awaitable<void> write_loop(std::shared_ptr<Connection> self);

  vexa::Expected<ResponseBody, H2Error> submit(std::string_view scheme,
                                               std::string_view authority, std::string_view path,
                                               const HeaderList& headers, Bytes body);
  void flush_release(StreamShared& s);
  void release_stream(const std::shared_ptr<StreamShared>& s);
  // Marks `s` to be woken once the current read of the transport is processed. Strand only.
  void wake_after_read(const std::shared_ptr<StreamShared>& s) {
    if (s->wake_pending) return;
    s->wake_pending = true;
    to_wake.push_back(s);
  }
  // The readers run right here when they share this thread (a call started on the
  // connection's strand): the read is handled and nothing of the session is under way.
  void wake_read_streams() {
    note_window_use();
    std::vector<std::shared_ptr<StreamShared>> woken;
    woken.swap(to_wake);
    for (auto& s : woken) {
      s->wake_pending = false;
      runtime::detail::Wakeups<bool> wake(true);
      std::lock_guard lock(s->mu);
      s->wake_locked(wake);
    }
    woken.clear();
    if (to_wake.empty()) to_wake.swap(woken);  // keeps the room for the next read
  }
  // Credit of closed streams, handed to the session in one piece. From any thread; the strand
  // is visited only when it has grown past kClosedCreditFlush since it was last handed over
  // (until then it goes along with the next visit).
  void credit_closed(std::size_t n);
  void take_closed_credit();
  // The reader of `s` (none: of a closed stream) has consumed `n` bytes of its DATA.
  void consumed(StreamShared* s, std::size_t n);
  // What the session owes the server beyond what it queued itself, sent once it reaches
  // kEagerCredit while the window holds the server back. Never more than was received, so the
  // windows stay what they are.
  void return_owed_credit(const StreamShared& s);
  // After a read of the transport: what its DATA showed of the server's use of the windows
  // (see WindowEdge), and whether the window holds the server back.
  void note_window_use();
  bool window_bound() const {
    return far() && paced_bound;
  }
  // The last few round trips credit took were all long: one late wake-up of a nearby server is
  // no distance.
  bool far() const {
    return credit_round_trips_seen >= 2 &&
           *std::min_element(credit_round_trips.begin(), credit_round_trips.end()) >= kFarCredit;
  }
  void schedule_write() {
    write_wanted = true;
    if (write_waiting) write_wake.wake();
  }
  // As schedule_write, but when the writer is idle, what the session wants to send is written
  // here and now, without a wake-up of the writer, as far as the transport takes it at once.
  // Runs inside handlers of ours, so no exception leaves it: short of memory, the bytes taken
  // out of the session may be lost, and the connection ends as after a reset.
  void write_now();
  void write_now_or_throw();

  // On the io_context's own executor: such a strand fits in an any_io_executor's small buffer,
  // so the copies of it asio makes at every step of a call allocate nothing.
  asio::strand<asio::io_context::executor_type> strand;
  std::unique_ptr<IoStream> io;
  nghttp2_session* session = nullptr;
  std::unordered_map<std::int32_t, std::shared_ptr<StreamShared>> streams;
  std::atomic<bool> closed{false};
  const std::shared_ptr<ServerSettings> server_settings = std::make_shared<ServerSettings>();
  // Strand only: the streams that received their head, DATA or end in the current read of the
  // transport. Their readers are woken once, after the whole read is processed (and the streams
  // it ended are closed), and then take all of it at once.
  std::vector<std::shared_ptr<StreamShared>> to_wake;
  // Connection-level credit of data that closed streams' readers took, not yet handed to the
  // session.
  std::atomic<std::size_t> closed_credit{0};
  const std::uint8_t* read_end = nullptr;  // the end of the read being processed
  // Strand only: DATA handed to readers whose credit has not reached the session yet.
  std::size_t unconsumed = 0;
  // Strand only: the connection's window (see WindowEdge), the round trips credit took as the
  // last reads that showed one measured them, and the pace of the answers: DATA since
  // `paced_since`, whether the last round trip's worth of it filled half the window.
  WindowEdge edge;
  std::array<Clock::duration, 4> credit_round_trips{};  // the last ones seen, one per read
  std::size_t credit_round_trips_seen = 0;
  std::size_t paced_bytes = 0;
  Clock::time_point paced_since{};
  bool paced_bound = false;

  // Strand only.
  bool ended = false;
  std::optional<H2Error> end_error;  // why new streams are refused after the end
  bool goaway_received = false;
  std::int32_t goaway_last_stream_id = 0;
  std::uint32_t goaway_received_code = 0;
  bool goaway_sent = false;
  std::uint32_t goaway_sent_code = 0;
  std::int32_t goaway_sent_last_stream_id = 0;
  bool session_done = false;  // the writer saw the session want nothing more
  std::optional<H2Error> write_error;
  WriterIdle write_wake;
  bool write_waiting = false;
  bool write_wanted = false;
  std::vector<std::uint8_t> pending_out;  // collected by write_now, not yet written: goes first
  std::vector<std::uint8_t> now_out;      // write_now's buffer

  // Whether the peer is still there (strand only). The timer is armed at most once per silence
  // and is left running when the last stream ends, so a run of calls arms it once.
  const Liveness liveness;
  asio::steady_timer liveness_timer;
  bool liveness_armed = false;
  Clock::time_point last_read = Clock::now();  // the last read of the transport
  // Where the silence of the open calls began: the last read, or the start of a call that
  // found the connection idle, whichever is later.
  Clock::time_point quiet_since{};
  bool ping_outstanding = false;
  Clock::time_point ping_sent_at{};
  // The next PING is within a server's default policy: none was sent yet, or the server has sent
  // a head or data since the last one was answered.
  bool ping_allowed = true;
  std::optional<H2Error> liveness_error;  // no answer came: the connection is lost

  // A call opens a stream at `now`: an idle connection starts counting its silence.
  void liveness_on_open(Clock::time_point now) {
    if (liveness.silence.count() <= 0 || !streams.empty()) return;
    quiet_since = now;
    if (!liveness_armed) arm_liveness(now + liveness.silence);
  }
  void arm_liveness(Clock::time_point at);
  void check_liveness(Clock::time_point now);
  void send_ping(Clock::time_point now);

 private:
  std::optional<H2Error> read_loop_end(std::error_code ec);
  std::optional<H2Error> goaway_end() const;
  void finish(const std::optional<H2Error>& error, bool aborted);
  std::shared_ptr<StreamShared> find(std::int32_t id) const {
    auto it = streams.find(id);
    return it == streams.end() ? nullptr : it->second;
  }

  // A callback for stream `id` ran short of memory: the stream fails with nghttp2's "Out of
  // memory" and is reset (in a header block, by nghttp2 itself: `in_headers`). Not a stream's
  // frame: the session ends, and every stream with it.
  int memory_failed(std::int32_t id, bool in_headers) {
    auto s = find(id);
    if (!s) return id == 0 ? NGHTTP2_ERR_CALLBACK_FAILURE : (in_headers ? NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE : 0);
    s->fail(H2Error::library(NGHTTP2_ERR_NOMEM, false));
    if (in_headers) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    (void)nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, id, NGHTTP2_INTERNAL_ERROR);
    return 0;
  }

  static int on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* ud);
  static int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name,
                       std::size_t namelen, const std::uint8_t* value, std::size_t valuelen,
                       std::uint8_t flags, void* ud);
  static int on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* ud);
  static int on_data_chunk_recv(nghttp2_session*, std::uint8_t flags, std::int32_t stream_id,
                                const std::uint8_t* data, std::size_t len, void* ud);
  static int on_stream_close(nghttp2_session*, std::int32_t stream_id, std::uint32_t error_code,
                             void* ud);
  static int on_frame_send(nghttp2_session*, const nghttp2_frame* frame, void* ud);
  static int on_frame_not_send(nghttp2_session*, const nghttp2_frame* frame, int lib_error,
                               void* ud);
  static ssize_t read_body(nghttp2_session*, std::int32_t stream_id, std::uint8_t* buf,
                           std::size_t length, std::uint32_t* data_flags,
                           nghttp2_data_source* source, void* ud);
};

int Connection::init_session() {
  nghttp2_session_callbacks* cbs = nullptr;
  if (int rv = nghttp2_session_callbacks_new(&cbs); rv != 0) return rv;
  // nghttp2 is C: no exception may cross its frames. A callback that runs short of memory
  // fails the stream it handles (memory_failed); the session and the other streams go on.
  nghttp2_session_callbacks_set_on_begin_headers_callback(
      cbs, [](nghttp2_session* ss, const nghttp2_frame* f, void* ud) {
        try {
          return on_begin_headers(ss, f, ud);
        } catch (const std::bad_alloc&) {
          return static_cast<Connection*>(ud)->memory_failed(f->hd.stream_id, true);
        }
      });
  nghttp2_session_callbacks_set_on_header_callback(
      cbs, [](nghttp2_session* ss, const nghttp2_frame* f, const std::uint8_t* name,
              std::size_t namelen, const std::uint8_t* value, std::size_t valuelen,
              std::uint8_t flags, void* ud) {
        try {
          return on_header(ss, f, name, namelen, value, valuelen, flags, ud);
        } catch (const std::bad_alloc&) {
          return static_cast<Connection*>(ud)->memory_failed(f->hd.stream_id, true);
        }
      });
  nghttp2_session_callbacks_set_on_frame_recv_callback(
      cbs, [](nghttp2_session* ss, const nghttp2_frame* f, void* ud) {
        try {
          return on_frame_recv(ss, f, ud);
        } catch (const std::bad_alloc&) {
          return static_cast<Connection*>(ud)->memory_failed(f->hd.stream_id, false);
        }
      });
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(
      cbs, [](nghttp2_session* ss, std::uint8_t flags, std::int32_t id, const std::uint8_t* data,
              std::size_t len, void* ud) {
        try {
          return on_data_chunk_recv(ss, flags, id, data, len, ud);
        } catch (const std::bad_alloc&) {
          nghttp2_session_consume(ss, id, len);  // nobody reads it now
          return static_cast<Connection*>(ud)->memory_failed(id, false);
        }
      });
  nghttp2_session_callbacks_set_on_stream_close_callback(
      cbs, [](nghttp2_session* ss, std::int32_t id, std::uint32_t code, void* ud) {
        try {
          return on_stream_close(ss, id, code, ud);
        } catch (const std::bad_alloc&) {
          return static_cast<int>(NGHTTP2_ERR_CALLBACK_FAILURE);  // the session ends
        }
      });
  nghttp2_session_callbacks_set_on_frame_send_callback(cbs, &Connection::on_frame_send);
  nghttp2_session_callbacks_set_on_frame_not_send_callback(cbs, &Connection::on_frame_not_send);
  nghttp2_option* opt = nullptr;
  int rv = nghttp2_option_new(&opt);
  if (rv == 0) {
    nghttp2_option_set_no_auto_window_update(opt, 1);
    rv = nghttp2_session_client_new2(&session, cbs, this, opt);
    nghttp2_option_del(opt);
  }
  nghttp2_session_callbacks_del(cbs);
  if (rv != 0) return rv;
  // The client's own SETTINGS: only the bound on a response's header list; every other
  // parameter keeps the standard's initial value.
  const nghttp2_settings_entry bound{NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE,
                                     static_cast<std::uint32_t>(kMaxResponseHeaderList)};
  return nghttp2_submit_settings(session, NGHTTP2_FLAG_NONE, &bound, 1);
}

int Connection::collect_output(std::vector<std::uint8_t>& out, std::size_t limit) {
  while (out.size() < limit) {
    const std::uint8_t* data = nullptr;
    const ssize_t n = nghttp2_session_mem_send(session, &data);
    if (n < 0) return static_cast<int>(n);
    if (n == 0) break;
    out.insert(out.end(), data, data + n);
  }
  return 0;
}

asio::awaitable<void> Connection::write_loop(std::shared_ptr<Connection> self) {
  std::vector<std::uint8_t> out;
  out.reserve(kWriteBatch);
  while (!self->ended) {
    out.clear();
    if (!self->pending_out.empty()) out.swap(self->pending_out);
    self->write_wanted = false;
    if (int rv = self->collect_output(out, kWriteBatch); rv != 0) {
      self->write_error = H2Error::library(rv, true);
      self->io->cancel();
      co_return;
    }
    if (out.empty()) {
      if (!nghttp2_session_want_read(self->session) && !nghttp2_session_want_write(self->session)) {
        self->session_done = true;
        self->io->cancel();  // the reader ends the connection
        co_return;
      }
      if (self->write_wanted) continue;
      self->write_waiting = true;
      co_await self->write_wake.wait();
      self->write_waiting = false;
      continue;
    }
    std::error_code ec;
    co_await self->io->write_all(asio::buffer(out), ec);
    if (ec) {
      if (!self->ended) {
        self->write_error = H2Error::io_error(ec);
        self->io->cancel();
      }
      co_return;
    }
  }
}

std::optional<H2Error> Connection::goaway_end() const {
  if (goaway_sent && goaway_sent_code != NGHTTP2_NO_ERROR) {
    return H2Error::goaway(false, goaway_sent_code, goaway_sent_last_stream_id);
  }
  if (goaway_received && goaway_received_code != NGHTTP2_NO_ERROR) {
    return H2Error::goaway(true, goaway_received_code, goaway_last_stream_id);
  }
  return std::nullopt;
}

std::optional<H2Error> Connection::read_loop_end(std::error_code ec) {
  if (liveness_error) return liveness_error;  // before the writer's error our cancel caused
  if (write_error) return write_error;
  if (session_done) return goaway_end();
  if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) {
    // The peer closed the transport: an orderly end when nothing was left open on it.
    if (auto e = goaway_end()) return e;
    if (streams.empty() || goaway_received) return std::nullopt;
    return H2Error::eof();
  }
  return H2Error::io_error(ec);
}

asio::awaitable<void> Connection::drive(std::shared_ptr<Connection> self) {
  // A writer that ran short of memory may have taken bytes out of the session that it never
  // sent: the connection ends as after a reset.
  asio::co_spawn(self->strand, write_loop(self), [self](std::exception_ptr e) {
    if (!e || self->ended || self->write_error) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::bad_alloc&) {
      self->write_error = H2Error::library(NGHTTP2_ERR_NOMEM, true);
      self->io->cancel();
    } catch (...) {
    }
  });
  // A driver destroyed unresumed (its I/O context shut down) takes the idle writer with it.
  struct DropIdleWriter {
    Connection& c;
    ~DropIdleWriter() { c.write_wake.drop(); }
  } drop_idle_writer{*self};
  std::vector<std::uint8_t> buf(kReadBuffer);
  std::optional<H2Error> error;
  bool aborted = false;
  for (;;) {
    // The writer's failure or its end of the session cancels the pending read; when none is
    // pending (the last read's completion already queued) that cancel is lost, so it is seen here.
    if (self->write_error || self->session_done || self->liveness_error) {
      error = self->read_loop_end({});
      break;
    }
    // An abort that lands while no read is pending (the last read's completion already queued)
    // cancels nothing: it only marks the task cancelled. Seen here, it ends the connection;
    // otherwise the next read would throw past finish() and leave the socket open.
    if ((co_await asio::this_coro::cancellation_state).cancelled() !=
        asio::cancellation_type::none) {
      aborted = true;
      break;
    }
    std::error_code ec;
    const std::size_t n = co_await self->io->read_some(asio::buffer(buf), ec);
    if (ec) {
      const auto cs = co_await asio::this_coro::cancellation_state;
      aborted = cs.cancelled() != asio::cancellation_type::none && !self->write_error &&
                !self->session_done;
      if (!aborted) error = self->read_loop_end(ec);
      break;
    }
    self->last_read = Clock::now();
    self->read_end = buf.data() + n;
    const ssize_t rv = nghttp2_session_mem_recv(self->session, buf.data(), n);
    self->wake_read_streams();
    if (rv < 0) {
      error = H2Error::library(static_cast<int>(rv), true);
      break;
    }
    // DATA alone asks for no answer: its credit goes back as the reader takes it.
    if (nghttp2_session_want_write(self->session)) self->schedule_write();
    if (!nghttp2_session_want_read(self->session) && !nghttp2_session_want_write(self->session)) {
      error = self->goaway_end();
      break;
    }
  }
  // Logged before anything can see the end, so the event comes first.
  if (error) {
    try {
      const error::Message text = error->to_string();
      log::debug("quotarch::grpc::channel", "in-house gRPC h2 connection ended", {{"error", text}});
    } catch (const std::bad_alloc&) {
      // No memory for the text: the end is not logged, and still happens.
    }
  }
  self->finish(error, aborted);
}

void Connection::finish(const std::optional<H2Error>& error, bool aborted) {
  ended = true;
  // Streams still open fail as on a lost connection, whatever ended it.
  H2Error for_streams = error ? *error
                              : aborted ? H2Error::io_error(asio::error::operation_aborted)
                                        : H2Error::eof();
  for_streams.connection_down = true;
  end_error = for_streams;
  closed.store(true, std::memory_order_release);
  auto open = std::move(streams);
  streams.clear();
  if (session) {
    nghttp2_session_del(session);
    session = nullptr;
  }
  for (auto& [id, s] : open) s->fail(for_streams);
  server_settings->settle(for_streams);
  write_wake.wake();
  liveness_timer.cancel();
  io->close();
}

vexa::Expected<ResponseBody, H2Error> Connection::submit(std::string_view scheme,
                                                         std::string_view authority,
                                                         std::string_view path,
                                                         const HeaderList& headers,
                                                         Bytes body) {
  if (ended || !session) {
    return vexa::unexpected(end_error.value_or(H2Error::eof()));
  }
  if (goaway_received) {
    return vexa::unexpected(
        H2Error::goaway(true, goaway_received_code, goaway_last_stream_id));
  }
  if (goaway_sent) {
    return vexa::unexpected(H2Error::goaway(false, goaway_sent_code, goaway_sent_last_stream_id));
  }
  auto nv = [](std::string_view n, std::string_view v) {
    return nghttp2_nv{reinterpret_cast<std::uint8_t*>(const_cast<char*>(n.data())),
                      reinterpret_cast<std::uint8_t*>(const_cast<char*>(v.data())), n.size(),
                      v.size(), NGHTTP2_NV_FLAG_NONE};
  };
  // On the stack unless the call has unusually many headers: the session copies them.
  std::array<nghttp2_nv, 12> few;
  std::vector<nghttp2_nv> many;
  const std::size_t count = 4 + headers.size();
  nghttp2_nv* nva = few.data();
  if (count > few.size()) {
    many.resize(count);
    nva = many.data();
  }
  nva[0] = nv(":method", "POST");
  nva[1] = nv(":scheme", scheme);
  nva[2] = nv(":authority", authority);
  nva[3] = nv(":path", path);
  std::size_t k = 4;
  for (const auto& [name, value] : headers) nva[k++] = nv(name, value);

  take_closed_credit();  // its WINDOW_UPDATE goes out with the request
  const Clock::time_point now = Clock::now();
  liveness_on_open(now);
  auto s = std::make_shared<StreamShared>();
  s->body = std::move(body);
  s->opened_at = now;
  // The stream's entry is made before nghttp2 knows the stream: once submitted, the session reads
  // the body through `s`, so no allocation may fail between the submit and the entry.
  decltype(streams)::node_type entry;
  {
    decltype(streams) one;
    entry = one.extract(one.emplace(0, s).first);
  }
  streams.reserve(streams.size() + 1);
  nghttp2_data_provider provider{};
  provider.source.ptr = s.get();
  provider.read_callback = &Connection::read_body;
  const std::int32_t id =
      nghttp2_submit_request(session, nullptr, nva, count, &provider, s.get());
  if (id < 0) {
    return vexa::unexpected(H2Error::library(id, lib_error_means_gone(id)));
  }
  s->id = id;
  entry.key() = id;
  streams.insert(std::move(entry));
  schedule_write();
  return ResponseBody(shared_from_this(), std::move(s));
}

void Connection::write_now() {
  try {
    write_now_or_throw();
  } catch (const std::bad_alloc&) {
    if (!write_error) write_error = H2Error::library(NGHTTP2_ERR_NOMEM, true);
    io->cancel();
  }
}

void Connection::write_now_or_throw() {
  if (!write_waiting || !pending_out.empty() || !session) {
    schedule_write();
    return;
  }
  now_out.clear();
  const int rv = collect_output(now_out, kWriteBatch);
  if (rv != 0 || (now_out.empty() && !nghttp2_session_want_read(session) &&
                  !nghttp2_session_want_write(session))) {
    schedule_write();  // the writer reports the error, or sees the session done
    return;
  }
  if (now_out.empty()) return;  // credit too small for a WINDOW_UPDATE: nothing to write
  std::error_code ec;
  const std::size_t n = io->try_write(asio::buffer(now_out), ec);
  if (ec) {
    write_error = H2Error::io_error(ec);
    io->cancel();
    return;
  }
  if (n < now_out.size()) {
    pending_out.assign(now_out.begin() + static_cast<std::ptrdiff_t>(n), now_out.end());
    schedule_write();
  } else if (nghttp2_session_want_write(session) || !nghttp2_session_want_read(session)) {
    schedule_write();  // more than one batch, or the session is done: the writer sees to it
  }
}

void Connection::credit_closed(std::size_t n) {
  if (n == 0) return;
  const std::size_t before = closed_credit.fetch_add(n, std::memory_order_acq_rel);
  if (before >= kClosedCreditFlush || before + n < kClosedCreditFlush) return;
  if (closed.load(std::memory_order_acquire)) return;
  asio::post(strand, [self = shared_from_this()] {
    self->take_closed_credit();
    self->write_now();
  });
}

void Connection::take_closed_credit() {
  const std::size_t n = closed_credit.exchange(0, std::memory_order_acq_rel);
  if (n > 0 && !ended && session) consumed(nullptr, n);
}

void Connection::consumed(StreamShared* s, std::size_t n) {
  unconsumed -= std::min(unconsumed, n);
  if (s != nullptr) {
    s->unconsumed -= std::min(s->unconsumed, n);
    nghttp2_session_consume(session, s->id, n);
  } else {
    nghttp2_session_consume_connection(session, n);
  }
}

void Connection::note_window_use() {
  if (!edge.data_in_read) return;
  const Clock::time_point now = last_read;
  // The shortest round trip this read showed, on any level.
  std::optional<Clock::duration> shortest;
  const auto seen = [&](std::optional<Clock::duration> round_trip) {
    if (round_trip && (!shortest || *round_trip < *shortest)) shortest = round_trip;
  };
  for (const auto& s : to_wake) {
    if (!s->edge.data_in_read) continue;
    const std::int32_t window = nghttp2_session_get_stream_local_window_size(session, s->id);
    if (window >= 0) seen(s->edge.after_read(window, now));
    s->edge.data_in_read = false;
  }
  seen(edge.after_read(nghttp2_session_get_local_window_size(session), now));
  if (shortest) {
    const bool was_far = far();
    credit_round_trips[credit_round_trips_seen++ % credit_round_trips.size()] = *shortest;
    if (credit_round_trips_seen < credit_round_trips.size()) {
      // Until the record is full, its empty places count as the first round trip seen.
      for (std::size_t i = credit_round_trips_seen; i < credit_round_trips.size(); ++i) {
        credit_round_trips[i] = credit_round_trips[0];
      }
    }
    if (far() && !was_far) {
      // The server waited for the window a long round trip: bound by it, as from now.
      paced_bound = true;
      paced_bytes = 0;
      paced_since = now;
    }
  }
  // Bound while, at the pace of the last round trip or more, half the window goes per round trip.
  const Clock::duration round_trip = credit_round_trips[(credit_round_trips_seen + 3) % 4];
  if (far() && now - paced_since >= round_trip) {
    paced_bound = static_cast<double>(paced_bytes) * static_cast<double>(round_trip.count()) >=
                  static_cast<double>(kHalfWindow) * static_cast<double>((now - paced_since).count());
    paced_bytes = 0;
    paced_since = now;
  }
}

void Connection::return_owed_credit(const StreamShared& s) {
  if (!window_bound()) return;  // the library's own half-window pace
  // Received and not yet credited (the session's count, padding included) less what readers
  // still hold: what was consumed and is owed.
  const auto owed = [](std::int32_t received, std::size_t held) -> std::int32_t {
    if (received <= 0 || static_cast<std::size_t>(received) < held + kEagerCredit) return 0;
    return static_cast<std::int32_t>(static_cast<std::size_t>(received) - held);
  };
  if (const std::int32_t n = owed(
          nghttp2_session_get_stream_effective_recv_data_length(session, s.id), s.unconsumed);
      n > 0) {
    nghttp2_submit_window_update(session, NGHTTP2_FLAG_NONE, s.id, n);
  }
  if (const std::int32_t n = owed(nghttp2_session_get_effective_recv_data_length(session),
                                  unconsumed);
      n > 0) {
    nghttp2_submit_window_update(session, NGHTTP2_FLAG_NONE, 0, n);
  }
}

void Connection::flush_release(StreamShared& s) {
  take_closed_credit();
  const std::size_t n = s.to_release.exchange(0, std::memory_order_acq_rel);
  if (n == 0 || ended || !session) return;
  if (streams.contains(s.id)) {
    consumed(&s, n);
    return_owed_credit(s);
  } else {
    consumed(nullptr, n);
  }
  write_now();
}

void Connection::release_stream(const std::shared_ptr<StreamShared>& s) {
  take_closed_credit();
  std::size_t n = 0;
  {
    std::lock_guard lock(s->mu);
    n = s->take_held_credit_locked();
  }
  s->released = true;
  if (ended || !session || s->id < 0) return;
  if (streams.contains(s->id)) {
    nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, s->id, NGHTTP2_CANCEL);
    // A call that gives up (its deadline, a cancel) on a stream while the connection has read
    // nothing since it opened, or nothing for a while in the middle of its answer, may be
    // facing a dead path: asked now, the next call finds out.
    const Clock::time_point now = Clock::now();
    if (liveness.silence.count() > 0 && !ping_outstanding && ping_allowed &&
        (last_read < s->opened_at || now - last_read >= std::min(liveness.silence, kStalled))) {
      send_ping(now);
    }
  }
  if (n > 0) consumed(nullptr, n);
  schedule_write();
}

void Connection::arm_liveness(Clock::time_point at) {
  liveness_armed = true;
  liveness_timer.expires_at(at);
  liveness_timer.async_wait([weak = weak_from_this()](std::error_code ec) {
    if (ec == asio::error::operation_aborted) return;  // re-armed, or the connection ended
    auto self = weak.lock();
    if (!self) return;
    self->liveness_armed = false;
    self->check_liveness(Clock::now());
  });
}

void Connection::check_liveness(Clock::time_point now) {
  if (ended || !session) return;
  if (ping_outstanding) {
    // Any byte since the PING shows the path carries; the answer may sit behind it.
    const Clock::time_point from = std::max(ping_sent_at, last_read);
    if (now - from < liveness.ping_timeout) {
      arm_liveness(from + liveness.ping_timeout);
      return;
    }
    liveness_error = H2Error::io_error(make_error_code(asio::error::timed_out));
    io->cancel();  // the driver ends the connection
    return;
  }
  if (streams.empty()) return;  // idle: nothing is waiting for the server
  const Clock::time_point since = std::max(last_read, quiet_since);
  if (now - since < liveness.silence) {
    arm_liveness(since + liveness.silence);
    return;
  }
  if (!ping_allowed && now - ping_sent_at < kUnpromptedPingSpacing) {
    // Looked at again after another silence: by then a head or data may allow the PING.
    arm_liveness(std::min(ping_sent_at + kUnpromptedPingSpacing, now + liveness.silence));
    return;
  }
  send_ping(now);
}

void Connection::send_ping(Clock::time_point now) {
  if (nghttp2_submit_ping(session, NGHTTP2_FLAG_NONE, nullptr) != 0) return;
  ping_outstanding = true;
  ping_allowed = false;
  ping_sent_at = now;
  write_now();
  arm_liveness(now + liveness.ping_timeout);
}

int Connection::on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* ud) {
  auto* self = static_cast<Connection*>(ud);
  if (frame->hd.type != NGHTTP2_HEADERS) return 0;
  if (auto s = self->find(frame->hd.stream_id)) {
    s->collecting.clear();
    s->collecting.reserve(4);  // a head or trailers block: one allocation for the usual few
    s->collecting_status = 0;
    s->collecting_size = 0;
  }
  return 0;
}

int Connection::on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name,
                          std::size_t namelen, const std::uint8_t* value, std::size_t valuelen,
                          std::uint8_t, void* ud) {
  auto* self = static_cast<Connection*>(ud);
  if (frame->hd.type != NGHTTP2_HEADERS) return 0;
  auto s = self->find(frame->hd.stream_id);
  if (!s || s->header_overflow) return 0;
  // Counted as it arrives: a block of one-byte references to a large table entry decodes to
  // far more than it weighs on the wire.
  s->collecting_size += namelen + valuelen + 32;
  if (s->collecting_size > kMaxResponseHeaderList) {
    s->header_overflow = true;
    s->collecting = HeaderList();
    s->fail(H2Error::header_list_too_large());
    // nghttp2 resets the stream and decodes the rest of the block without handing it over.
    return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
  }
  const std::string_view n(reinterpret_cast<const char*>(name), namelen);
  const std::string_view v(reinterpret_cast<const char*>(value), valuelen);
  if (n == ":status") {
    unsigned status = 0;
    std::from_chars(v.data(), v.data() + v.size(), status);
    s->collecting_status = static_cast<std::uint16_t>(status);
    return 0;
  }
  if (!n.empty() && n.front() == ':') return 0;
  s->collecting.emplace_back(std::string(n), std::string(v));
  return 0;
}

int Connection::on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* ud) {
  auto* self = static_cast<Connection*>(ud);
  const bool end_stream = (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0;
  // A head or data sent after the server answered our PING resets its count of PINGs.
  if ((frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA) &&
      !self->ping_outstanding) {
    self->ping_allowed = true;
  }
  switch (frame->hd.type) {
    case NGHTTP2_HEADERS: {
      auto s = self->find(frame->hd.stream_id);
      if (!s || s->header_overflow) return 0;
      {
        std::lock_guard lock(s->mu);
        if (!s->head) {
          // An informational (1xx) head is skipped; the final one follows.
          if (s->collecting_status >= 100 && s->collecting_status < 200 && !end_stream) return 0;
          s->head = ResponseHead{s->collecting_status, std::move(s->collecting), end_stream};
        } else {
          s->trailers = std::move(s->collecting);
        }
        s->collecting.clear();
        if (end_stream) s->data_ended = true;
      }
      self->wake_after_read(s);
      return 0;
    }
    case NGHTTP2_DATA: {
      if (!end_stream) return 0;
      auto s = self->find(frame->hd.stream_id);
      if (!s) return 0;
      {
        std::lock_guard lock(s->mu);
        s->data_ended = true;
      }
      self->wake_after_read(s);
      return 0;
    }
    case NGHTTP2_RST_STREAM:
      if (auto s = self->find(frame->hd.stream_id)) s->reset_by_peer = true;
      return 0;
    case NGHTTP2_SETTINGS:
      if ((frame->hd.flags & NGHTTP2_FLAG_ACK) == 0) self->server_settings->settle(std::nullopt);
      return 0;
    case NGHTTP2_PING:
      if ((frame->hd.flags & NGHTTP2_FLAG_ACK) != 0 && self->ping_outstanding) {
        self->ping_outstanding = false;
        // The silence is counted again from this answer.
        self->arm_liveness(self->last_read + self->liveness.silence);
      }
      return 0;
    case NGHTTP2_GOAWAY:
      self->goaway_received = true;
      self->goaway_last_stream_id = frame->goaway.last_stream_id;
      self->goaway_received_code = frame->goaway.error_code;
      return 0;
    default:
      return 0;
  }
}

int Connection::on_data_chunk_recv(nghttp2_session* session, std::uint8_t, std::int32_t stream_id,
                                   const std::uint8_t* data, std::size_t len, void* ud) {
  auto* self = static_cast<Connection*>(ud);
  auto s = self->find(stream_id);
  if (!s || s->released) {
    // Nobody will read it: its credit goes back at once.
    nghttp2_session_consume(session, stream_id, len);
    return 0;
  }
  std::lock_guard lock(s->mu);
  if (!s->chunk) {
    // Room for all the DATA the rest of this read of the transport can carry for the stream, so
    // the chunk does not regrow while the read is handled.
    const auto rest = static_cast<std::size_t>(self->read_end - data);
    s->chunk.emplace().reserve(rest >= len && rest <= kReadBuffer ? rest : len);
  }
  // Not yet taken by the reader: one chunk holds all that arrived since its last read.
  s->chunk->insert(s->chunk->end(), data, data + len);
  s->unconsumed += len;
  self->unconsumed += len;
  s->edge.data_in_read = true;
  self->edge.data_in_read = true;
  self->paced_bytes += len;
  self->wake_after_read(s);
  return 0;
}

int Connection::on_stream_close(nghttp2_session*, std::int32_t stream_id, std::uint32_t error_code,
                                void* ud) {
  auto* self = static_cast<Connection*>(ud);
  auto it = self->streams.find(stream_id);
  if (it == self->streams.end()) return 0;
  auto s = std::move(it->second);
  self->streams.erase(it);
  s->body = Bytes();
  {
    std::lock_guard lock(s->mu);
    s->closed_by_session = true;
  }
  if (self->goaway_received && stream_id > self->goaway_last_stream_id) {
    // Not processed by the server: the connection is going away.
    s->fail(H2Error::goaway(true, self->goaway_received_code, self->goaway_last_stream_id));
  } else if (self->goaway_sent && stream_id > self->goaway_sent_last_stream_id) {
    s->fail(H2Error::goaway(false, self->goaway_sent_code, self->goaway_sent_last_stream_id));
  } else {
    // A reset either way, or (NO_ERROR) a close before the response ended.
    s->fail(H2Error::stream_reset(s->reset_by_peer, error_code,
                                  self->goaway_received || self->goaway_sent));
  }
  return 0;
}

int Connection::on_frame_send(nghttp2_session*, const nghttp2_frame* frame, void* ud) {
  auto* self = static_cast<Connection*>(ud);
  if (frame->hd.type == NGHTTP2_WINDOW_UPDATE) {
    const std::int32_t increment = frame->window_update.window_size_increment;
    if (frame->hd.stream_id == 0) {
      self->edge.sent(increment, Clock::now());
    } else if (auto s = self->find(frame->hd.stream_id)) {
      s->edge.sent(increment, Clock::now());
    }
    return 0;
  }
  if (frame->hd.type == NGHTTP2_GOAWAY) {
    self->goaway_sent = true;
    self->goaway_sent_code = frame->goaway.error_code;
    self->goaway_sent_last_stream_id = frame->goaway.last_stream_id;
  }
  return 0;
}

int Connection::on_frame_not_send(nghttp2_session*, const nghttp2_frame* frame, int lib_error,
                                  void* ud) {
  auto* self = static_cast<Connection*>(ud);
  if (frame->hd.type != NGHTTP2_HEADERS) return 0;
  if (auto s = self->find(frame->hd.stream_id)) {
    const bool down =
        lib_error_means_gone(lib_error) || self->goaway_received || self->goaway_sent;
    s->fail(H2Error::library(lib_error, down));
  }
  return 0;
}

ssize_t Connection::read_body(nghttp2_session*, std::int32_t, std::uint8_t* buf,
                              std::size_t length, std::uint32_t* data_flags,
                              nghttp2_data_source* source, void*) {
  auto* s = static_cast<StreamShared*>(source->ptr);
  const std::size_t n = std::min(length, s->body.size());
  if (n > 0) std::memcpy(buf, s->body.data(), n);
  s->body.advance(n);
  if (s->body.empty()) {
    *data_flags |= NGHTTP2_DATA_FLAG_EOF;
    s->body = Bytes();
  }
  return static_cast<ssize_t>(n);
}

}  // namespace detail

// ---- ResponseBody ----

ResponseBody::ResponseBody(std::shared_ptr<detail::Connection> conn,
                           std::shared_ptr<detail::StreamShared> stream) noexcept
    : conn_(std::move(conn)), stream_(std::move(stream)) {}

ResponseBody& ResponseBody::operator=(ResponseBody&& o) noexcept {
  if (this != &o) {
    release();
    conn_ = std::move(o.conn_);
    stream_ = std::move(o.stream_);
  }
  return *this;
}

ResponseBody::~ResponseBody() {
  release();
}

void ResponseBody::release() noexcept {
  if (!conn_ || !stream_) return;
  auto conn = std::move(conn_);
  auto s = std::move(stream_);
  if (conn->closed.load(std::memory_order_acquire)) return;
  {
    // A stream the session has closed needs no reset and holds no stream credit: what its reader
    // took or left is the connection's credit, handed over on the strand's next visit.
    std::unique_lock lock(s->mu);
    if (s->closed_by_session) {
      const std::size_t n = s->take_held_credit_locked();
      lock.unlock();
      conn->credit_closed(n);
      return;
    }
  }
  auto& strand = conn->strand;
  asio::post(strand, [conn = std::move(conn), s = std::move(s)] { conn->release_stream(s); });
}

std::int32_t ResponseBody::stream_id() const noexcept {
  return stream_ ? stream_->id : -1;
}

asio::awaitable<vexa::Expected<ResponseHead, H2Error>> ResponseBody::head() {
  auto& s = *stream_;
  if (!runtime::detail::try_take<bool>(s, detail::StreamShared::kWantHead)) {
    auto parked = runtime::detail::park<bool>(stream_, detail::StreamShared::kWantHead);
    co_await std::move(parked);
  }
  std::lock_guard lock(s.mu);
  if (s.head && !s.head_taken) {
    s.head_taken = true;
    co_return std::move(*s.head);
  }
  co_return vexa::unexpected(*s.error);
}

asio::awaitable<DataEvent> ResponseBody::data() {
  auto& s = *stream_;
  auto take = [&s]() -> std::optional<DataEvent> {
    std::lock_guard lock(s.mu);
    if (s.chunk) {
      auto owner = std::make_shared<const std::vector<std::uint8_t>>(std::move(*s.chunk));
      s.chunk.reset();
      const auto* p = owner->data();
      const std::size_t n = owner->size();
      return DataEvent(Bytes(std::move(owner), p, n));
    }
    if (s.data_ended) return DataEvent(EndOfData{});
    if (s.error) return DataEvent(*s.error);
    return std::nullopt;
  };
  if (auto now = take()) co_return std::move(*now);
  auto parked = runtime::detail::park<bool>(stream_, detail::StreamShared::kWantData);
  co_await std::move(parked);
  co_return std::move(*take());
}

asio::awaitable<TrailersEvent> ResponseBody::trailers() {
  auto& s = *stream_;
  if (!runtime::detail::try_take<bool>(s, detail::StreamShared::kWantData)) {
    auto parked = runtime::detail::park<bool>(stream_, detail::StreamShared::kWantData);
    co_await std::move(parked);
  }
  std::lock_guard lock(s.mu);
  if (s.trailers) co_return TrailersEvent(std::move(*s.trailers));
  if (s.data_ended) co_return TrailersEvent(NoTrailers{});
  co_return TrailersEvent(*s.error);
}

void ResponseBody::release_capacity(std::size_t n) noexcept {
  if (n == 0 || !conn_ || !stream_) return;
  {
    std::lock_guard lock(stream_->mu);
    if (stream_->closed_by_session) {
      conn_->credit_closed(n);
      return;
    }
  }
  if (stream_->to_release.fetch_add(n, std::memory_order_acq_rel) != 0) return;  // a flush is due
  // Run here when the strand is free and this thread runs its executor (a few bytes of
  // WINDOW_UPDATE need no other thread woken), else queued on the strand.
  asio::dispatch(conn_->strand, [conn = conn_, s = stream_] { conn->flush_release(*s); });
}

// ---- SendRequest ----

asio::awaitable<vexa::Expected<ResponseBody, H2Error>> SendRequest::send_request(
    std::string_view scheme, std::string_view authority, std::string_view path,
    const HeaderList& headers, Bytes body) const {
  auto conn = conn_;
  // A call that runs on the connection's strand opens its stream right here.
  if (conn->strand.running_in_this_thread()) {
    co_return conn->submit(scheme, authority, path, headers, std::move(body));
  }
  // The session is touched on its own strand only, and a cancellation of this wait reaches it
  // there too.
  auto on_strand = [conn, scheme, authority, path, &headers, body = std::move(body)]() mutable
      -> asio::awaitable<vexa::Expected<ResponseBody, H2Error>> {
    co_return conn->submit(scheme, authority, path, headers, std::move(body));
  };
  auto submitting = runtime::run_on(conn->strand, std::move(on_strand));
  co_return co_await std::move(submitting);
}

asio::any_io_executor SendRequest::executor() const noexcept {
  return conn_->strand;
}

bool SendRequest::is_closed() const noexcept {
  return conn_->closed.load(std::memory_order_acquire);
}

asio::awaitable<vexa::Expected<void, H2Error>> SendRequest::server_settings() const {
  const auto conn = conn_;  // alive while waiting
  const auto st = conn->server_settings;
  auto parked = runtime::detail::park<bool>(st, 0);
  if (co_await std::move(parked)) co_return vexa::Expected<void, H2Error>();
  std::lock_guard lock(st->mu);
  co_return vexa::unexpected(st->end.value_or(H2Error::eof()));
}

// ---- handshake ----

asio::awaitable<vexa::Expected<Handshaken, H2Error>> handshake(std::unique_ptr<IoStream> io,
                                                             Liveness liveness) {
  auto ex = io->executor();
  auto conn = std::make_shared<detail::Connection>(std::move(ex), std::move(io), liveness);
  if (int rv = conn->init_session(); rv != 0) {
    co_return vexa::unexpected(H2Error::library(rv, false));
  }
  // The preface and the empty SETTINGS go out before the driver starts.
  std::vector<std::uint8_t> preface;
  if (int rv = conn->collect_output(preface, kWriteBatch); rv != 0) {
    co_return vexa::unexpected(H2Error::library(rv, false));
  }
  std::error_code ec;
  co_await conn->io->write_all(asio::buffer(preface), ec);
  if (ec) co_return vexa::unexpected(H2Error::io_error(ec));
  auto driver = runtime::spawn_on(conn->strand, detail::Connection::drive_or_end(conn));
  co_return Handshaken{SendRequest(conn), std::move(driver)};
}

}  // namespace quotarch::grpc::connection
