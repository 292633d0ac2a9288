#include "strevo/io_loop/io_loop.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <limits>
#include <memory>
#include <new>
#include <thread>
#include <unordered_map>
#include <variant>

#include "auth/known_secrets.h"
#include "common/fork_gate.h"
#include "common/thread_name.h"
#include "observability/log.h"
#include "observability/metrics.h"
#include "strevo/decode/decode.h"
#include "strevo/framing/framing.h"
#include "strevo/io_loop/login.h"
#include "strevo/io_loop/outbox.h"
#include "strevo/io_loop/reconnect.h"
#include "strevo/protocol/wire.h"

namespace quotarch::strevo::io_loop {

namespace log = observability::log;
namespace metrics = observability::metrics;
using namespace events;
using vexa::types::enums::RemoveReason;
using vexa::types::enums::StreamMsgType;

namespace {

constexpr std::string_view kTarget = "quotarch::strevo";
constexpr std::chrono::milliseconds kTick{50};
constexpr std::uint8_t kStopCode = 32;
constexpr std::uint8_t kPingCode = 10;
// Codes from here on remove a subscription; below, a subscribe.
constexpr std::uint8_t kFirstRemoveCode = 51;

// The command channel is taken from while fewer bytes than this wait for the socket; the rest
// wait in the channel, in order.
constexpr std::size_t kOutboxRoom = 256 * 1024;

std::uint64_t saturating_ms(std::chrono::milliseconds d) {
  return d.count() < 0 ? 0 : static_cast<std::uint64_t>(d.count());
}

std::chrono::milliseconds capped_ms(std::uint64_t ms) {
  return std::chrono::milliseconds(std::min<std::uint64_t>(ms, std::numeric_limits<std::int64_t>::max() / 1000000));
}

// The window of re-logins refused as already connected: the default, or a shorter one that a
// test sets in the environment.
std::chrono::milliseconds stale_session_window() {
  if (const char* v = std::getenv("QUOTARCH_STREVO_STALE_SESSION_WINDOW_MS"); v != nullptr && *v != '\0') {
    char* end = nullptr;
    const unsigned long long ms = std::strtoull(v, &end, 10);
    if (end != nullptr && *end == '\0' && ms > 0) return capped_ms(ms);
  }
  return kStaleSessionWindow;
}

class Loop {
 public:
  explicit Loop(IoLoopArgs args)
      : a_(std::move(args)),
        ctx_(a_.shared->authenticated, a_.shared->shutdown.flag, a_.derive_ohlcvc),
        reader_(std::make_unique<framing::BufferedReader>(*a_.stream)),
        decider_(a_.policy, a_.reconnect_wait_ms),
        stale_window_(stale_session_window()) {
    payload_.reserve(framing::kMaxPayload);
    ctx_.contracts.watch(a_.producer->position());
    budget_ = std::max<std::uint64_t>(1, saturating_ms(a_.read_timeout) / 50);
    attach(*a_.stream);
  }

  ~Loop() {
    // A reconnect still asked for is not served any more: its owner is told now, not once the
    // consumer is done. One whose connection is up and waits only for answers is served.
    finish_answers();
    shared().reconnects.end();
    // The socket first: the connection ends on the server at once, whatever the consumer still
    // has to deliver, so a new login of the account never overlaps this one. One that writes
    // failed on, or that the stop cut, is reset: its end goes before the bytes it never sent.
    outbox_.bind(nullptr);
    reader_.reset();
    if (a_.stream) {
      if (dead_.dead) {
        a_.stream->abort();
      } else {
        a_.stream->close();
      }
    }
    join_closing();
    shared().socket_closed.raise();
    // Then the producer: the consumer delivers everything published and ends.
    a_.producer.reset();
    log::debug(kTarget, "strevo-io thread exiting");
    ctx_.contracts.clear();
    ctx_.delta.clear();
    // The credentials copy wipes its password as it goes.
  }

  void run() {
    for (auto& c : a_.held) {
      if (!publish(StrevoEventInternal{std::move(c)})) {
        log::warn(kTarget, "ring full while publishing pre-login control frame; dropped");
      }
    }
    a_.held.clear();
    if (!publish(StrevoEventInternal{StrevoControl{control::LoginSuccess{a_.permissions}}})) {
      log::warn(kTarget, "ring full while publishing LoginSuccess; dropped");
    }
    // A stream started anew after its predecessor ended carries what that one had stored; the
    // request its start made is served once the server has answered them.
    if (a_.resubscribe_at_start) {
      serving_ = shared().reconnects.asked();
      resubscribe();
      expect_answers();
    }
    for (;;) {
      try {
        serve();
        return;
      } catch (const std::bad_alloc&) {
        if (!lost_to_memory()) return;
      }
    }
  }

 private:
  // Reads and answers frames until the loop ends.
  void serve() {
    while (!shared().shutdown.raised()) {
      // A reconnect of the loop's own since the request was met may have served it.
      if (asked_ != 0 && reconnect_wanted(std::exchange(asked_, 0))) {
        if (!reconnect_on_request()) return;
        continue;
      }
      if (write_stalled()) {
        if (!decide(RemoveReason::TimedOut)) return;
        continue;
      }
      auto got = framing::read_frame_into_with_stall_timeout(*reader_, payload_, state_,
                                                              a_.read_timeout);
      if (got && *got) {
        // The clocks are read once per read of the socket: the frames that came with it were
        // all received then.
        if (reader_->take_fill()) {
          read_at_ = framing::MonoClock::now();
          received_at_ = decode::received_at_ns();
        }
        last_frame_ = read_at_;
        take_frames((*got)->code.code(), {payload_.data(), (*got)->payload_len});
        ticks_ = 0;
        decider_.frame_read();
        if (!drain()) return;
        continue;
      }
      if (got) {  // end of stream at a frame boundary
        log::warn(kTarget, "STREVO connection closed by server");
        lost(RemoveReason::Unspecified, "ring full while publishing Disconnected (Unspecified); dropped");
        if (!decide(RemoveReason::Unspecified)) return;
        continue;
      }
      auto& err = got.error();
      if (err.drain_yield) {
        metrics::increment_counter(metrics::kStrevoDrainYields);
        log::trace(kTarget, "mid-frame drain-yield -- draining outbound commands before re-entering read");
        if (!drain()) return;
        continue;
      }
      const auto* io = err.error.get_if<Error::Io>();
      if (io && framing::is_timed_out(io->error.code)) {
        ++ticks_;
        if (ticks_ < budget_) {
          if (!drain()) return;
          continue;
        }
        const std::uint64_t waited =
            ticks_ > std::numeric_limits<std::uint64_t>::max() / 50 ? std::numeric_limits<std::uint64_t>::max()
                                                                    : ticks_ * 50;
        const error::Message text{"STREVO read timed out (no data for ", waited, "ms)"};
        log::warn(kTarget, text, {{"timeout_ms", saturating_ms(a_.read_timeout)}});
        lost(RemoveReason::TimedOut, "ring full while publishing Disconnected (TimedOut); dropped");
        if (!decide(RemoveReason::TimedOut)) return;
        continue;
      }
      log::error(kTarget, "STREVO read error", {{"error", log::Value::display(err.error)}});
      lost(RemoveReason::Unspecified, "ring full while publishing Disconnected (read error); dropped");
      if (!decide(RemoveReason::Unspecified)) return;
    }
    finish_after_flag();
  }

  // Memory ran out in the middle of a frame's work: the connection ends as after a reset, and
  // the reconnect policy decides as for a read error. False: the loop ends.
  bool lost_to_memory() {
    for (;;) {
      try {
        log::error(kTarget, "STREVO connection lost: out of memory");
        lost(RemoveReason::Unspecified, "ring full while publishing Disconnected (out of memory); dropped");
        return decide(RemoveReason::Unspecified);
      } catch (const std::bad_alloc&) {
        // The reconnect ran short itself: decided again, after a moment or a stop.
        if (shared().shutdown.pause(std::chrono::milliseconds(10))) {
          finish_after_flag();
          return false;
        }
      }
    }
  }

  SharedState& shared() { return *a_.shared; }

  // A subscribe sent on the connection: the list and the stamp of the entry it carries, and
  // whether a re-subscription sent it.
  struct Sent {
    command::List list;
    std::uint64_t stamp;
    bool resent;
  };
  // A re-subscription's answers, for the request it serves.
  struct Answers {
    std::uint64_t request;
    std::uint64_t left;
    std::vector<Refusal> refused;
    framing::MonoClock::time_point deadline;
  };
  // Whether the owner's request `n` still asks for a reconnect: not once a re-login served it,
  // nor while the re-login that serves it waits for the answers to its re-subscriptions.
  bool reconnect_wanted(std::uint64_t n) const {
    return a_.shared->reconnects.waiting(n) && !(answers_ && n <= answers_->request);
  }

  // The frame just read, then every whole frame the reader holds behind it (the rest of the
  // same read of the socket, read in place), in one pass: each tick written straight into its
  // ring slot, and the events published together at the end. It stops early at a raised
  // shutdown flag, as the loop does between frames. First the contract table frees the retired
  // holders the consumer has passed, whatever kind of frames the read carries.
  void take_frames(std::uint8_t code, std::span<const std::uint8_t> payload) {
    const std::uint64_t at = received_at_;
    ctx_.contracts.release_consumed();
    for (;;) {
      if (delta::is_tick_code(code)) {
        decode::decode_tick_frame(code, payload, at, ctx_, *a_.producer);
      } else {
        take_control_frame(code, payload, at);
      }
      if (shared().shutdown.raised()) break;
      const auto held = framing::take_held_frame_in_place(*reader_, state_);
      if (!held) break;
      code = held->code.code();
      payload = held->payload;
    }
    a_.producer->publish();
    a_.producer->after_batch();
  }

  void take_control_frame(std::uint8_t code, std::span<const std::uint8_t> payload, std::uint64_t at) {
    // A permanent DISCONNECTED raises the flag inside decode_frame: then no Shutdown command
    // follows. A flag raised by the client before the frame was decoded is the client's, and
    // its Shutdown command (with the STOP it asks for) is on its way.
    const bool raised_before = shared().shutdown.raised();
    auto decoded = decode::decode_frame(code, payload, at, ctx_);
    if (code == static_cast<std::uint8_t>(StreamMsgType::ReqResponse)) {
      for (std::uint8_t i = 0; i < decoded.count; ++i) {
        auto* c = std::get_if<StrevoControl>(&decoded.events[i]);
        if (auto* rr = c != nullptr ? std::get_if<control::ReqResponse>(c) : nullptr) answered(*rr);
      }
    }
    if (!raised_before && shared().shutdown.raised()) {
      if (const auto reason = disconnect_reason(decoded)) {
        self_stopped_ = true;
        end_on_own(*reason, 0, "the server ended the stream: " + std::string(reason->name()));
      }
    }
    for (std::uint8_t i = 0; i < decoded.count; ++i) publish(std::move(decoded.events[i]));
  }

  // The reason of a DISCONNECTED among the frame's events: the only frame that raises the flag
  // itself.
  static std::optional<RemoveReason> disconnect_reason(const decode::DecodedFrame& d) {
    for (std::uint8_t i = 0; i < d.count; ++i) {
      const auto* c = std::get_if<StrevoControl>(&d.events[i]);
      if (c == nullptr) continue;
      if (const auto* dis = std::get_if<control::Disconnected>(c)) return dis->reason;
    }
    return std::nullopt;
  }

  // The loop ends by itself, not by a stop the owner asked for: why, for the owner to show.
  void end_on_own(RemoveReason reason, std::uint32_t attempts, std::string message) {
    shared().end_cause.record({reason, attempts, std::move(message)});
  }

  // From here on the loop reads and writes `stream` without blocking on either.
  void attach(connection::TlsStream& stream) {
    if (const auto dropped = outbox_.bind(&stream); dropped != 0) {
      log::debug(kTarget, "frames queued for the previous connection dropped", {{"dropped", dropped}});
    }
    resub_.reset();
    // The answers to what went to the previous connection never come.
    finish_answers();
    sent_.clear();
    if (auto ec = stream.pump(&outbox_)) {
      const std::string why = ec.message();
      log::warn(kTarget, "could not make the STREVO socket non-blocking", {{"error", error::ours(why)}});
    }
  }

  // Bytes have waited on their way to the server for the read time-out without one going on,
  // in the outbox or in the socket's own queue, which takes megabytes before a write waits: the
  // connection is dead, and reported as lost. Asked at most once a tick, which is also when the
  // answers a reconnect waits for are given up on, once the read time-out has passed.
  bool write_stalled() {
    const auto now = framing::MonoClock::now();
    if (now < next_stall_check_) return false;
    next_stall_check_ = now + kTick;
    if (answers_ && now >= answers_->deadline) {
      log::warn(kTarget, "the server did not answer every re-subscription within the read time-out",
                {{"unanswered", answers_->left}, {"timeout_ms", saturating_ms(a_.read_timeout)}});
      finish_answers();
    }
    if (!writable()) return false;
    const auto waited = outbox_.stalled_for(now);
    if (waited < a_.read_timeout) return false;
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(waited).count();
    const error::Message text{"STREVO write made no progress for ", ms, "ms; the connection is dead"};
    log::warn(kTarget, text,
              {{"timeout_ms", saturating_ms(a_.read_timeout)},
               {"queued_bytes", outbox_.bytes()},
               {"socket_queued_bytes", outbox_.socket_bytes()}});
    abandon_outbox("no write progress for " + std::to_string(ms) + " ms", false);
    lost(RemoveReason::TimedOut, "ring full while publishing Disconnected (TimedOut); dropped");
    return true;
  }

  bool publish(StrevoEventInternal&& e) {
    if (a_.producer->try_publish(e)) return true;
    a_.producer->refused();
    return false;
  }
  void publish_or_warn(StrevoEventInternal&& e, log::Text warning) {
    if (!publish(std::move(e))) log::warn(kTarget, warning);
  }

  // The connection is lost: it is reset at once, and the loss published once; the reconnect
  // decision follows.
  void lost(RemoveReason reason, log::Text warning) {
    abort_connection();
    // Unauthenticated before the loss is seen: whoever reads the event finds it so.
    shared().authenticated.store(false, std::memory_order_release);
    publish_or_warn(StrevoControl{control::Disconnected{reason}}, warning);
  }

  // Hands what the socket takes now to it; a failed write makes the connection dead.
  void send_queued() {
    if (!writable()) return;
    if (outbox_.write()) {
      if (resub_ && outbox_.written() >= resub_->count) resub_.reset();
      return;
    }
    abandon_outbox("a write failed: " + outbox_.failure()->to_string(), true);
  }

  // The frames waiting for a connection that is dead go with it: one warning for the
  // re-subscriptions among them, the rest counted for the drain's one warning.
  void abandon_outbox(std::string why, bool failed_write) {
    const std::uint64_t written = outbox_.written();
    const std::uint64_t frames = outbox_.bind(nullptr);
    std::uint64_t resubs = 0;
    if (resub_ && resub_->count > written) {
      resubs = std::min<std::uint64_t>(resub_->count - written, frames);
      const error::Message text{"failed to re-subscribe on reconnect: ", resubs, " of ", resub_->count,
                                " subscription(s) not sent"};
      log::warn(kTarget, text, {{"error", error::ours(why)}, {"not_sent", resubs}});
    }
    resub_.reset();
    declare_dead(failed_write && shared().cutoff->is_cut() ? std::string(kCutText) : std::move(why));
    dead_.dropped += frames - resubs;
  }

  // The frames queued before a stop, then STOP, go out while the socket takes them; the bytes
  // that arrive meanwhile are read and dropped. It ends once all is written, a write fails, the
  // stop cuts the socket, or nothing moves for the read time-out.
  Result<void> write_stop() {
    const auto stop = protocol::wire::build_stop_payload();
    outbox_.push(kStopCode, stop);
    std::uint8_t scratch[4096];
    for (;;) {
      if (!outbox_.write()) return vexa::unexpected(*outbox_.failure());
      if (outbox_.bytes() == 0) return {};
      if (shared().cutoff->is_cut()) {
        return vexa::unexpected(Error::io(std::make_error_code(std::errc::operation_canceled), error::ours(kCutText)));
      }
      if (framing::MonoClock::now() - outbox_.since() >= a_.read_timeout) {
        return vexa::unexpected(Error::io(std::make_error_code(std::errc::timed_out),
                                          {"the server took no bytes for ", saturating_ms(a_.read_timeout), " ms"}));
      }
      const auto r = a_.stream->read_some(scratch);
      if ((r.ec && !framing::is_timed_out(r.ec)) || (!r.ec && r.n == 0)) {
        // The connection has ended: what the socket takes now is all that goes.
        if (!outbox_.write()) return vexa::unexpected(*outbox_.failure());
        if (outbox_.bytes() == 0) return {};
        return vexa::unexpected(Error::io(r.ec ? r.ec : std::make_error_code(std::errc::connection_reset),
                                          "the connection ended before every queued frame was written"));
      }
    }
  }

  // Takes queued commands without waiting (while the outbox has room; on the way out, all of
  // them) and hands what the socket takes to it; false when the loop must end.
  bool drain(bool reconnect_path = false, bool finishing = false) {
    IoCommand cmd;
    for (;;) {
      if (!finishing && outbox_.bytes() >= kOutboxRoom) break;
      const auto got = a_.commands.try_recv(cmd);
      if (got == CommandReceiver::Status::Empty) break;
      if (got == CommandReceiver::Status::Disconnected) {
        send_queued();
        report_dropped(reconnect_path);
        log::debug(kTarget, "command channel disconnected, I/O thread exiting");
        shared().shutdown.raise();
        return false;
      }
      if (auto* w = std::get_if<command::WriteFrame>(&cmd)) {
        queue_or_drop(*w, reconnect_path);
        continue;
      }
      if (const auto* r = std::get_if<command::Reconnect>(&cmd)) {
        // Not when a re-login since it was asked has served it (the loop's own reconnect).
        if (!finishing && reconnect_wanted(r->request)) {
          asked_ = r->request;
          break;
        }
        continue;
      }
      stop(reconnect_path);
      return false;
    }
    send_queued();
    report_dropped(reconnect_path);
    return true;
  }

  // Writes what was queued, then STOP, then closes the connection in good order: the server is
  // given the close's grace to take every byte and close its side. "sent STOP" only when every
  // byte reached the server; else the one warning, with the frames that never went and the bytes
  // that went to the socket and may not have reached the server.
  void stop(bool reconnect_path) {
    std::string failed;  // why STOP, or a frame before it, may not have reached the server
    std::uint64_t unsent = 0;
    if (writable()) {
      if (auto r = write_stop(); !r) {
        // Cut by the stop, STOP is one of the dropped frames the warning counts.
        const bool cut = shared().cutoff->is_cut();
        declare_dead(cut ? std::string(kCutText) : "a write failed: " + r.error().to_string());
        dead_.dropped += outbox_.bind(nullptr);
        failed = dead_.why;
        unsent = a_.stream->unacknowledged();
      } else {
        const auto closed = a_.stream->close_in_order(framing::MonoClock::now() + connection::kCloseGrace);
        if (closed.error) failed = close_failure(closed);
        unsent = closed.bytes;
      }
    } else {
      ++dead_.dropped;
      // Found dead in this drain and not reported yet: the stop's warning is the one.
      if (!dead_.reported && !dead_.closed) failed = dead_.why;
    }
    if (!failed.empty()) {
      dead_.reported = true;
      log::warn(kTarget,
                reconnect_path ? log::Text("failed to send STOP frame on reconnect-path shutdown")
                               : log::Text("failed to send STOP frame on shutdown"),
                {{"error", error::ours(failed)}, {"dropped", dead_.dropped}, {"unsent_bytes", unsent}});
    } else if (dead_.dead) {
      report_dropped(reconnect_path);
    } else {
      log::debug(kTarget, "sent STOP, I/O thread exiting");
    }
    shared().shutdown.raise();
  }

  static std::string close_failure(const connection::TlsStream::Undelivered& u) {
    std::string why = std::to_string(u.bytes) + " bytes sent were not acknowledged by the server when ";
    if (u.error == std::errc::operation_canceled) return why + "the stop cut the connection";
    if (u.error == std::errc::timed_out) {
      return why + "the close's grace of " + std::to_string(connection::kCloseGrace.count()) + " ms passed";
    }
    if (u.error == framing::unexpected_eof()) return why + "it closed the connection";
    return why + "the connection failed: " + u.error.message();
  }

  // Whether frames still go to this connection: not once a write to it failed or the stop cut
  // it (after its grace), which every later write would meet too, each waiting and failing on
  // its own; from then on queued frames are counted and dropped.
  bool writable() {
    if (!dead_.dead && shared().cutoff->is_cut()) declare_dead(std::string(kCutText));
    return !dead_.dead;
  }
  void declare_dead(std::string why) {
    if (dead_.dead) return;
    dead_.dead = true;
    dead_.why = std::move(why);
  }
  static constexpr std::string_view kCutText = "the stop cut the connection (the server read nothing during its grace)";

  void queue_or_drop(const command::WriteFrame& w, bool reconnect_path) {
    if (w.payload.size() > framing::kMaxPayload) {  // the frame's own fault, not the connection's
      const Error too_large = framing::payload_too_large(w.payload.size());
      log::warn(kTarget,
                reconnect_path ? log::Text("failed to write queued frame on reconnect") : log::Text("failed to write frame"),
                {{"error", log::Value::display(too_large)}});
      return;
    }
    if (covered(w)) return;
    if (!writable()) {
      ++dead_.dropped;
      return;
    }
    outbox_.push(w.code, w.payload);
    if (w.list != command::List::None && w.code < kFirstRemoveCode) sent_[w.req_id] = {w.list, w.change, false};
    if (a_.flush_each_command || w.code == kPingCode) send_queued();
  }

  // One warning for the frames a dead connection dropped, at the end of the drain that found it
  // dead; frames queued to it after that (until a reconnect replaces it) go without one.
  void report_dropped(bool reconnect_path) {
    if (!dead_.dead || dead_.reported || dead_.dropped == 0) return;
    dead_.reported = true;
    if (dead_.closed) {  // a connection this loop closed itself: nothing was meant to reach it
      log::debug(kTarget, "dropped queued frame(s) for a connection already closed", {{"dropped", dead_.dropped}});
      return;
    }
    // The reason is the loop's own text (a write's error, the stop's).
    const error::Message text =
        reconnect_path ? error::Message{"on reconnect, dropped ", dead_.dropped,
                                        " queued frame(s) that could not be written: ", error::ours(dead_.why)}
                       : error::Message{"dropped ", dead_.dropped, " queued frame(s) that could not be written: ",
                                        error::ours(dead_.why)};
    log::warn(kTarget, text, {{"dropped", dead_.dropped}});
  }

  // The flag was found up between reads. When the client raised it, its Shutdown command
  // follows at once: write what was queued before it, then STOP.
  void finish_after_flag() {
    if (self_stopped_) {
      drain(false, true);
      return;
    }
    for (int i = 0; i < 200 && drain(false, true); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }

  // A reconnect the owner asked for: the connection is left in good order (what the socket takes
  // now, then STOP; a reset when it does not take all of it at once) and the reconnect path runs
  // at once, its first attempt without a wait, while the old connection closes beside it; the
  // attempts after a failed one are the policy's. The stored lists are sent from where they
  // stand, as after a lost connection.
  bool reconnect_on_request() {
    log::info(kTarget, "reconnecting STREVO at the owner's request", {{"server", error::ours(a_.server)}});
    bool left = false;
    if (writable()) {
      outbox_.push(kStopCode, protocol::wire::build_stop_payload());
      left = outbox_.write() && outbox_.bytes() == 0;
    }
    abort_connection(!left);
    shared().authenticated.store(false, std::memory_order_release);
    constexpr RemoveReason kAsked = RemoveReason::ClientForcedDisconnect;
    publish_or_warn(StrevoControl{control::Reconnecting{kAsked, 1, 0}},
                    "ring full while publishing Reconnecting; dropped");
    auto attempt = log_in_on_reconnect();
    if (std::holds_alternative<LoopEnds>(attempt)) return false;
    if (auto* login = std::get_if<Relogin>(&attempt)) return reestablish(std::move(*login));
    return decide(kAsked, true);
  }

  // The reconnect decisions after a lost connection and, after each delay, one attempt, until
  // one logs in (true: the loop reads the new connection) or the loop must end (false). A failed
  // attempt goes straight on to the next decision: the lost connection is not read again. When
  // the policy gives up after failed attempts, a last `Disconnected` ends the stream's events.
  bool decide(RemoveReason reason, bool tried = false) {
    for (;; tried = true) {
      if (shared().shutdown.raised()) {
        finish_after_flag();
        return false;
      }
      const auto delay = decider_.decide(reason, last_frame_);
      if (!delay) {
        if (tried) {
          publish_or_warn(StrevoControl{control::Disconnected{reason}},
                          "ring full while publishing Disconnected (gave up); dropped");
        }
        auto why = decider_.gave_up(reason);
        end_on_own(reason, why.attempts, std::move(why.message));
        if (auto failure = decider_.policy_failure()) {
          publish_or_warn(StrevoControl{control::Error{std::move(*failure)}},
                          "ring full while publishing reconnect-policy Error; dropped");
        }
        return false;
      }
      log::info(kTarget, "auto-reconnecting STREVO",
                {{"reason", error::ours(reason.name())}, {"attempt", delay->attempt}, {"delay_ms", delay->delay_ms}});
      metrics::increment_counter(metrics::kStrevoReconnects);
      publish_or_warn(StrevoControl{control::Reconnecting{reason, delay->attempt, delay->delay_ms}},
                      "ring full while publishing Reconnecting; dropped");
      if (shared().shutdown.pause(capped_ms(delay->delay_ms))) {
        finish_after_flag();
        return false;
      }
      auto attempt = log_in_on_reconnect();
      if (std::holds_alternative<LoopEnds>(attempt)) return false;
      if (auto* login = std::get_if<Relogin>(&attempt)) return reestablish(std::move(*login));
    }
  }

  // A new connection and its login, with the logs of each failed step; nothing of the loop
  // changes. Empty when the attempt failed.
  struct Relogin {
    std::unique_ptr<connection::TlsStream> stream;
    std::string server;
    std::optional<RemoveReason> rejected;
    std::string permissions;
    std::vector<StrevoControl> held;
  };
  std::optional<Relogin> log_in_again() {
    // The bound covers the connect and the TLS handshake too. A stop shuts this socket down as
    // well: the login below may be one the server never answers.
    const auto deadline = login::login_deadline(a_.login_timeout);
    auto conn = connection::connect_to_servers(a_.hosts, a_.connect_timeout, a_.read_timeout, shared().cutoff,
                                               deadline);
    if (!conn) {
      const auto e = login::bounded_connect_error(std::move(conn.error()), a_.login_timeout, deadline);
      log::warn(kTarget, "reconnection failed, will retry", {{"error", log::Value::display(e)}});
      return std::nullopt;
    }
    Relogin r{std::move(conn->first), std::move(conn->second), std::nullopt, {}, {}};
    log::info(kTarget, "reconnected to STREVO server", {{"server", error::ours(r.server)}});
    const auto bounds = login::bounds_on(*r.stream, a_.login_timeout, a_.read_timeout, deadline);
    // A login that failed leaves its connection in no good order: it is reset.
    if (auto sent = login::send_credentials(*r.stream, a_.credentials, bounds); !sent) {
      log::warn(kTarget, "failed to send credentials on reconnect", {{"error", log::Value::display(sent.error())}});
      r.stream->abort();
      return std::nullopt;
    }
    auto outcome = login::wait_for_login(*r.stream, r.held, bounds);
    if (!outcome) {
      log::warn(kTarget, "login failed on reconnect", {{"error", log::Value::display(outcome.error())}});
      r.stream->abort();
      return std::nullopt;
    }
    if (const auto* rejected = std::get_if<login::Rejected>(&*outcome)) {
      r.rejected = rejected->reason;
    } else {
      r.permissions = std::move(std::get<login::LoggedIn>(*outcome).permissions);
      r.stream->lift_read_bound();
    }
    return r;
  }

  // The lost connection is reset at once, so that its end reaches the server now and not
  // behind bytes that may never go (a server that allows one session per account frees it),
  // and its reader dropped; it is not read from or written to any more (a stop then writes no
  // STOP and warns of nothing). One left in good order (`reset` false) closes beside what
  // follows, and the loop has no connection until the next is made.
  void abort_connection(bool reset = true) {
    finish_answers();
    if (const auto dropped = outbox_.bind(nullptr); dropped != 0) {
      log::debug(kTarget, "frames queued for the lost connection dropped", {{"dropped", dropped}});
    }
    dead_.dead = true;
    dead_.closed = true;
    dead_.why = "the connection was closed";
    reader_.reset();
    state_ = framing::FrameReadState{};
    if (!a_.stream) return;
    if (!reset) {
      close_beside(std::move(a_.stream));
      return;
    }
    a_.stream->abort();
    reader_ = std::make_unique<framing::BufferedReader>(*a_.stream);
  }

  // The connection closes in good order (within its grace, cut by a stop) on a thread of its
  // own, so that the next connection's connect and login need not wait for the server's
  // acknowledgements; here, when no thread is to be had. One such close at a time: a close
  // still running when the next begins has had a whole connect and login to finish, so it is cut
  // short (a silent old path would otherwise hold every reconnect for the rest of its grace).
  void close_beside(std::unique_ptr<connection::TlsStream> stream) {
    if (closing_cut_short_) closing_cut_short_->store(true, std::memory_order_release);
    join_closing();
    (void)stream->pump(nullptr);  // the loop's outbox is not the closing thread's to serve
    auto cut_short = std::make_shared<std::atomic<bool>>(false);
    try {
      closing_ = common::start_thread([stream = std::move(stream), cut_short]() mutable {
        common::name_this_thread("strevo-close");
        (void)stream->close_in_order(std::chrono::steady_clock::now() + connection::kCloseGrace,
                                     cut_short.get());
        stream.reset();
      });
      closing_cut_short_ = std::move(cut_short);
    } catch (const std::exception&) {
      // The refused thread's body was dropped here, and the stream with it, which closes it.
      log::debug(kTarget, "no thread for closing the previous connection; closed in place");
    }
  }
  void join_closing() {
    if (closing_.joinable()) closing_.join();
    closing_cut_short_.reset();
  }

  // One attempt's outcome: logged in, failed (the policy decides again), or the loop ends.
  struct AttemptFailed {};
  struct LoopEnds {};
  std::variant<Relogin, AttemptFailed, LoopEnds> log_in_on_reconnect() {
    ticks_ = 0;
    serving_ = shared().reconnects.asked();
    auto got = log_in_again();
    // Refused as already connected after this client lost a session of its own: the server may
    // still hold that session (the reset of the lost connection may never have reached the
    // server, as after a NAT or Wi-Fi drop, until the server's own time-out frees it). The
    // login is tried again with a growing wait until the window has passed since the first such
    // refusal; these tries spend none of the policy's budget.
    while (got && got->rejected && *got->rejected == RemoveReason::AccountAlreadyConnected) {
      const auto now = framing::MonoClock::now();
      if (!stale_since_) stale_since_ = now;
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(*stale_since_ + stale_window_ - now);
      if (left.count() <= 0) break;
      const auto delay = decider_.stale_session_delay(++stale_tries_);
      if (!delay) break;
      const std::uint64_t delay_ms = std::min<std::uint64_t>(*delay, static_cast<std::uint64_t>(left.count()));
      log::info(kTarget, "login on reconnect refused as already connected; the server may still hold this "
                "client's lost session: logging in again",
                {{"attempt", stale_tries_}, {"delay_ms", delay_ms}});
      metrics::increment_counter(metrics::kStrevoReconnects);
      publish_or_warn(StrevoControl{control::Reconnecting{RemoveReason::AccountAlreadyConnected, stale_tries_, delay_ms}},
                      "ring full while publishing Reconnecting; dropped");
      if (shared().shutdown.pause(capped_ms(delay_ms))) {
        finish_after_flag();
        return LoopEnds{};
      }
      got = log_in_again();
    }
    if (!got) return AttemptFailed{};
    if (got->rejected) {
      const RemoveReason r = *got->rejected;
      if (r == RemoveReason::InvalidCredentials || r == RemoveReason::InvalidLoginValues ||
          r == RemoveReason::InvalidCredentialsNullUser) {
        log::warn(kTarget, "STREVO login failed. If your password contains special characters, try URL-encoding them.");
      }
      log::warn(kTarget, "server rejected login on reconnect", {{"reason", error::ours(r.name())}});
      if (r.is_permanent()) {
        log::error(kTarget, "permanent login rejection on reconnect -- exiting I/O loop", {{"reason", error::ours(r.name())}});
        if (r == RemoveReason::AccountAlreadyConnected && stale_since_) {
          const auto secs = std::chrono::duration_cast<std::chrono::seconds>(framing::MonoClock::now() - *stale_since_);
          end_on_own(r, decider_.attempt() + stale_tries_,
                     "the login on reconnect was refused as already connected for " + std::to_string(secs.count()) +
                         " s (" + std::to_string(stale_tries_ + 1) +
                         " logins): the server still holds a session of this account");
        } else {
          end_on_own(r, decider_.attempt(), "the login on reconnect was refused: " + std::string(r.name()));
        }
        publish_or_warn(StrevoControl{control::Disconnected{r}},
                        "ring full while publishing permanent-rejection Disconnected; dropped");
        shared().shutdown.raise();
        return LoopEnds{};
      }
      return AttemptFailed{};
    }
    const error::ServerText permissions = auth::known_secrets::screened(got->permissions, false);
    log::info(kTarget, "re-authenticated on reconnect", {{"permissions", permissions}});
    if (auto ec = got->stream->set_read_timeout(kTick)) {
      const std::string why = ec.message();
      log::warn(kTarget, "failed to set read timeout on reconnect", {{"error", error::ours(why)}});
      got->stream->abort();
      return AttemptFailed{};
    }
    return std::move(*got);
  }

  // The new connection of an accepted login replaces the lost one; true when the loop reads it
  // from here on.
  bool reestablish(std::optional<Relogin> got) {
    // A reconnect served here that gave a callback has it take over from this connection's
    // first event on.
    if (auto callback = shared().reconnects.callback_for(serving_)) {
      shared().callback_switches.add(a_.producer->next_to_publish(), std::move(callback));
    }
    stale_since_.reset();
    stale_tries_ = 0;
    ctx_.delta.clear();
    ctx_.contracts.clear();
    shared().authenticated.store(true, std::memory_order_release);
    for (auto& c : got->held) {
      publish_or_warn(StrevoEventInternal{std::move(c)},
                      "ring full while publishing post-reconnect control frame; dropped");
    }
    publish_or_warn(StrevoControl{control::LoginSuccess{got->permissions}},
                    "ring full while publishing post-reconnect LoginSuccess; dropped");
    publish_or_warn(StrevoControl{control::Reconnected{}}, "ring full while publishing Reconnected; dropped");

    outbox_.bind(nullptr);
    reader_.reset();
    if (a_.stream) a_.stream->close();
    a_.stream = std::move(got->stream);
    dead_ = {};
    a_.server = got->server;
    attach(*a_.stream);
    reader_ = std::make_unique<framing::BufferedReader>(*a_.stream);
    state_ = framing::FrameReadState{};

    // The re-subscriptions go first, then what was queued meanwhile; they go out while the
    // replies are read, from here and from the main loop. The request is served once they are
    // answered.
    resubscribe();
    expect_answers();
    if (!drain(true)) return false;
    if (shared().shutdown.raised()) {
      finish_after_flag();
      return false;
    }
    last_frame_.reset();
    ticks_ = 0;
    return true;
  }

  // Every stored subscription goes to the new connection once, from the lists as they stand; a
  // frame still queued for a change the copies hold is dropped when the drain meets it
  // (`covered`), so that a change waiting in the channel never doubles an entry sent here.
  void resubscribe() {
    const auto contracts = shared().contract_subscriptions.snapshot();
    const auto full = shared().full_subscriptions.snapshot();
    covered_ = {contracts.upto, full.upto};
    std::uint64_t queued = 0;
    for (std::size_t i = 0; i < contracts.entries.size(); ++i) {
      const auto& [kind, contract] = contracts.entries[i];
      const std::int32_t req_id = protocol::wire::next_request_id(shared().next_req_id);
      auto payload = protocol::wire::build_subscribe_payload(req_id, contract);
      if (!payload) {
        const std::string shown = protocol::to_string(contract);
        log::warn(kTarget, "skipping re-subscribe; contract no longer encodes",
                  {{"error", log::Value::display(payload.error())}, {"contract", error::ours(shown)}});
        continue;
      }
      if (payload->size() > framing::kMaxPayload) {
        const std::string shown = protocol::to_string(contract);
        const Error too_large = framing::payload_too_large(payload->size());
        log::warn(kTarget, "failed to re-subscribe on reconnect",
                  {{"error", log::Value::display(too_large)}, {"contract", error::ours(shown)}, {"req_id", req_id}});
        continue;
      }
      outbox_.push(static_cast<std::uint8_t>(21 + static_cast<int>(kind)), *payload);
      sent_[req_id] = {command::List::Contracts, contracts.stamps[i], true};
      ++queued;
      if (log::enabled(kTarget, log::Level::Debug)) {
        const std::string shown = protocol::to_string(contract);
        log::debug(kTarget, "re-subscribed on auto-reconnect",
                   {{"kind", error::ours(protocol::debug_name(kind))}, {"contract", error::ours(shown)}, {"req_id", req_id}});
      }
    }
    for (std::size_t i = 0; i < full.entries.size(); ++i) {
      const auto& [kind, sec_type] = full.entries[i];
      const std::int32_t req_id = protocol::wire::next_request_id(shared().next_req_id);
      outbox_.push(static_cast<std::uint8_t>(21 + static_cast<int>(kind)),
                   protocol::wire::build_full_stream_payload(req_id, sec_type));
      sent_[req_id] = {command::List::FullStreams, full.stamps[i], true};
      ++queued;
      log::debug(kTarget, "re-subscribed full-type on auto-reconnect",
                 {{"kind", error::ours(protocol::debug_name(kind))}, {"sec_type", error::ours(sec_type.name())}, {"req_id", req_id}});
    }
    if (queued != 0) resub_ = Resubscription{queued};
    resubscribed_ = queued;
  }

  // The re-subscriptions just queued are waited for: the request the re-login serves is served
  // once each is answered (at once when there are none).
  void expect_answers() {
    if (resubscribed_ == 0) {
      shared().reconnects.served(serving_);
      return;
    }
    answers_ = Answers{serving_, resubscribed_, {}, framing::MonoClock::now() + a_.read_timeout};
  }
  // The request waiting for answers is served with the refusals met so far.
  void finish_answers() {
    if (!answers_) return;
    shared().reconnects.served(answers_->request, std::move(answers_->refused));
    answers_.reset();
  }

  // A REQ_RESPONSE for a subscribe sent on this connection: a refusal takes the entry the
  // request added (or re-sent) out of its stored list and names it in the event, unless the
  // entry has left the list since (an unsubscribe; a subscribe made again is another entry).
  void answered(control::ReqResponse& rr) {
    const auto it = sent_.find(rr.req_id);
    if (it == sent_.end()) return;
    const Sent sent = it->second;
    sent_.erase(it);
    if (rr.result != vexa::types::enums::StreamResponseType::Subscribed) {
      if (auto gone = take_refused(sent, rr.result)) {
        rr.removed = std::make_shared<const protocol::Subscription>(gone->subscription());
        if (sent.resent && answers_) answers_->refused.push_back(std::move(*gone));
      } else {
        log::debug(kTarget, "subscription refused after it was changed; the stored list stands",
                   {{"req_id", rr.req_id}, {"result", error::ours(rr.result.name())}});
      }
    }
    if (sent.resent && answers_ && --answers_->left == 0) finish_answers();
  }
  std::optional<Refusal> take_refused(const Sent& sent, vexa::types::enums::StreamResponseType result) {
    auto take = [&](auto& list) -> std::optional<Refusal> {
      std::lock_guard l(list.mu);
      if (auto e = list.remove_stamped(sent.stamp)) return Refusal{std::move(*e)};
      return std::nullopt;
    };
    auto gone = sent.list == command::List::Contracts ? take(shared().contract_subscriptions)
                                                      : take(shared().full_subscriptions);
    if (!gone) return gone;
    if (const auto* c = std::get_if<ContractEntry>(&gone->entry)) {
      const std::string shown = protocol::to_string(c->second);
      log::warn(kTarget, "the server refused a subscription; it is no longer stored",
                {{"kind", error::ours(protocol::debug_name(c->first))},
                 {"contract", error::ours(shown)},
                 {"result", error::ours(result.name())}});
    } else {
      const auto& f = std::get<FullEntry>(gone->entry);
      log::warn(kTarget, "the server refused a full-stream subscription; it is no longer stored",
                {{"kind", error::ours(protocol::debug_name(f.first))}, {"sec_type", error::ours(f.second.name())}, {"result", error::ours(result.name())}});
    }
    return gone;
  }

  IoLoopArgs a_;
  // The previous connection's close in good order, while it runs beside the loop, and what
  // cuts it short.
  std::thread closing_;
  std::shared_ptr<std::atomic<bool>> closing_cut_short_;
  Outbox outbox_;
  decode::DecodeContext ctx_;
  std::unique_ptr<framing::BufferedReader> reader_;
  std::vector<std::uint8_t> payload_;
  framing::FrameReadState state_;
  std::uint64_t budget_ = 200;
  std::uint64_t ticks_ = 0;
  framing::MonoClock::time_point next_stall_check_{};
  bool self_stopped_ = false;
  struct Dead {
    bool dead = false;
    bool closed = false;  // closed by this loop
    bool reported = false;
    std::uint64_t dropped = 0;
    std::string why;
  } dead_;
  std::optional<framing::MonoClock::time_point> last_frame_;
  // When the reader last read the socket, by both clocks.
  framing::MonoClock::time_point read_at_{};
  std::uint64_t received_at_ = 0;
  ReconnectDecider decider_;
  // The last change of each subscription list that the latest re-subscription sent.
  struct Covered {
    std::uint64_t contracts = 0;
    std::uint64_t full = 0;
  } covered_;
  bool covered(const command::WriteFrame& w) const {
    switch (w.list) {
      case command::List::Contracts:
        return w.change <= covered_.contracts;
      case command::List::FullStreams:
        return w.change <= covered_.full;
      case command::List::None:
        break;
    }
    return false;
  }
  // The re-subscriptions at the front of the outbox after a reconnect, until written.
  struct Resubscription {
    std::uint64_t count;
  };
  std::optional<Resubscription> resub_;
  std::uint64_t resubscribed_ = 0;
  // The subscribes sent on this connection and not yet answered, by request id.
  std::unordered_map<std::int32_t, Sent> sent_;
  // The request the latest re-subscription serves once the server has answered it all.
  std::optional<Answers> answers_;
  // A reconnect the owner asked for that waits to be made (met in the drain), and the requests the
  // attempt under way serves when it logs in.
  std::uint64_t asked_ = 0;
  std::uint64_t serving_ = 0;
  // Re-logins refused as already connected in this outage: since the first, and how many tries.
  std::chrono::milliseconds stale_window_;
  std::optional<framing::MonoClock::time_point> stale_since_;
  std::uint32_t stale_tries_ = 0;
};

}  // namespace

void io_loop(IoLoopArgs args) {
  Loop loop(std::move(args));
  loop.run();
}

void ping_loop(CommandSender commands, std::shared_ptr<SharedState> shared,
               std::chrono::milliseconds interval) {
  if (!shared->shutdown.pause(std::chrono::seconds(2))) {
    while (!shared->shutdown.raised()) {
      if (shared->authenticated.load(std::memory_order_acquire)) {
        bool sent = true;
        try {
          sent = commands.send(command::WriteFrame{kPingCode, protocol::wire::build_ping_payload()});
        } catch (const std::bad_alloc&) {
          // No memory for this PING: the next one goes out at its time.
        }
        if (!sent) break;
      }
      if (shared->shutdown.pause(interval)) break;
    }
  }
  log::debug(kTarget, "strevo-ping thread exiting");
}

}  // namespace quotarch::strevo::io_loop
