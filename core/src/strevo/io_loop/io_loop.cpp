#include "strevo/io_loop/io_loop.h"

#include <limits>
#include <thread>

#include "observability/log.h"
#include "observability/metrics.h"
#include "strevo/decode/decode.h"
#include "strevo/framing/framing.h"
#include "strevo/io_loop/login.h"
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

std::uint64_t saturating_ms(std::chrono::milliseconds d) {
  return d.count() < 0 ? 0 : static_cast<std::uint64_t>(d.count());
}

class Loop {
 public:
  explicit Loop(IoLoopArgs args)
      : a_(std::move(args)),
        ctx_(a_.shared->authenticated, a_.shared->shutdown.flag, a_.derive_ohlcvc),
        reader_(std::make_unique<framing::BufferedReader>(*a_.stream)),
        decider_(a_.policy, a_.reconnect_wait_ms) {
    payload_.reserve(framing::kMaxPayload);
    budget_ = std::max<std::uint64_t>(1, saturating_ms(a_.read_timeout) / 50);
  }

  ~Loop() {
    // The socket first: the connection ends on the server at once, whatever the consumer still
    // has to deliver, so a new login of the account never overlaps this one.
    reader_.reset();
    if (a_.stream) a_.stream->close();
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
    while (!shared().shutdown.raised()) {
      auto got = framing::read_frame_into_with_stall_timeout(*reader_, payload_, state_,
                                                              a_.read_timeout);
      if (got && *got) {
        last_frame_ = framing::MonoClock::now();
        const auto at = decode::received_at_ns();
        // A permanent DISCONNECTED raises the flag inside decode_frame: then no Shutdown
        // command follows. A flag raised by the client before the frame was decoded is the
        // client's, and its Shutdown command (with the STOP it asks for) is on its way.
        const bool raised_before = shared().shutdown.raised();
        auto decoded = decode::decode_frame((*got)->code.code(),
                                            {payload_.data(), (*got)->payload_len}, at, ctx_);
        if (!raised_before && shared().shutdown.raised() && disconnects(decoded)) self_stopped_ = true;
        for (std::uint8_t i = 0; i < decoded.count; ++i) publish(std::move(decoded.events[i]));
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
        log::warn(kTarget, "STREVO read timed out (no data for " + std::to_string(waited) + "ms)",
                  {{"timeout_ms", saturating_ms(a_.read_timeout)}});
        lost(RemoveReason::TimedOut, "ring full while publishing Disconnected (TimedOut); dropped");
        if (!decide(RemoveReason::TimedOut)) return;
        continue;
      }
      log::error(kTarget, "STREVO read error", {{"error", err.error.to_string()}});
      lost(RemoveReason::Unspecified, "ring full while publishing Disconnected (read error); dropped");
      if (!decide(RemoveReason::Unspecified)) return;
    }
    finish_after_flag();
  }

 private:
  SharedState& shared() { return *a_.shared; }

  // A DISCONNECTED among the frame's events: the only frame that raises the flag itself.
  static bool disconnects(const decode::DecodedFrame& d) {
    for (std::uint8_t i = 0; i < d.count; ++i) {
      const auto* c = std::get_if<StrevoControl>(&d.events[i]);
      if (c != nullptr && std::holds_alternative<control::Disconnected>(*c)) return true;
    }
    return false;
  }

  bool publish(StrevoEventInternal&& e) {
    if (a_.producer->try_publish(e)) return true;
    shared().dropped_events.fetch_add(1, std::memory_order_relaxed);
    return false;
  }
  void publish_or_warn(StrevoEventInternal&& e, std::string_view warning) {
    if (!publish(std::move(e))) log::warn(kTarget, warning);
  }

  void lost(RemoveReason reason, std::string_view warning) {
    publish_or_warn(StrevoControl{control::Disconnected{reason}}, warning);
    shared().authenticated.store(false, std::memory_order_release);
  }

  // Writes one queued frame; false when it failed (logged by the caller).
  Result<void> write_command(const command::WriteFrame& w) {
    if (w.payload.size() > framing::kMaxPayload) {
      return vexa::unexpected(framing::payload_too_large(w.payload.size()));
    }
    if (a_.flush_each_command || w.code == kPingCode) {
      return framing::write_raw_frame(*a_.stream, w.code, w.payload);
    }
    const std::uint8_t head[2] = {static_cast<std::uint8_t>(w.payload.size()), w.code};
    if (auto ec = a_.stream->write_all(head); ec) {
      return vexa::unexpected(Error::io(ec, a_.stream->take_error_detail()));
    }
    if (auto ec = a_.stream->write_all(w.payload); ec) {
      return vexa::unexpected(Error::io(ec, a_.stream->take_error_detail()));
    }
    return {};
  }

  Result<void> write_stop() {
    const auto stop = protocol::wire::build_stop_payload();
    return framing::write_raw_frame(*a_.stream, kStopCode, stop);
  }

  // Takes every queued command without waiting; false when the loop must end.
  bool drain(bool reconnect_path = false) {
    IoCommand cmd;
    for (;;) {
      switch (a_.commands.try_recv(cmd)) {
        case CommandReceiver::Status::Empty:
          report_dropped(reconnect_path);
          return true;
        case CommandReceiver::Status::Disconnected:
          report_dropped(reconnect_path);
          log::debug(kTarget, "command channel disconnected, I/O thread exiting");
          shared().shutdown.raise();
          return false;
        case CommandReceiver::Status::Got:
          break;
      }
      if (auto* w = std::get_if<command::WriteFrame>(&cmd)) {
        write_or_drop(*w, reconnect_path);
        continue;
      }
      if (writable()) {
        if (auto r = write_stop(); !r) {
          log::warn(kTarget,
                    reconnect_path ? "failed to send STOP frame on reconnect-path shutdown"
                                   : "failed to send STOP frame on shutdown",
                    {{"error", r.error().to_string()}});
        } else {
          log::debug(kTarget, "sent STOP, I/O thread exiting");
        }
      } else {
        ++dead_.dropped;
      }
      report_dropped(reconnect_path);
      shared().shutdown.raise();
      return false;
    }
  }

  // Whether frames still go to this connection: not once a write to it failed or the stop cut
  // it (after its grace), which every later write would meet too, each waiting and failing on
  // its own; from then on queued frames are counted and dropped.
  bool writable() {
    if (!dead_.dead && shared().cutoff->is_cut()) declare_dead(std::string(kCutText));
    return !dead_.dead;
  }
  void declare_dead(std::string why) {
    dead_.dead = true;
    dead_.why = std::move(why);
  }
  static constexpr std::string_view kCutText = "the stop cut the connection (the server read nothing during its grace)";

  void write_or_drop(const command::WriteFrame& w, bool reconnect_path) {
    if (!writable()) {
      ++dead_.dropped;
      return;
    }
    auto r = write_command(w);
    if (r) return;
    if (w.payload.size() > framing::kMaxPayload) {  // the frame's own fault, not the connection's
      log::warn(kTarget, reconnect_path ? "failed to write queued frame on reconnect" : "failed to write frame",
                {{"error", r.error().to_string()}});
      return;
    }
    // A write the cut failed is the cut's doing.
    declare_dead(shared().cutoff->is_cut() ? std::string(kCutText) : "a write failed: " + r.error().to_string());
    ++dead_.dropped;
  }

  // One warning for the frames a dead connection dropped, at the end of the drain that found it
  // dead; frames queued to it after that (until a reconnect replaces it) go without one.
  void report_dropped(bool reconnect_path) {
    if (!dead_.dead || dead_.reported || dead_.dropped == 0) return;
    dead_.reported = true;
    log::warn(kTarget,
              std::string(reconnect_path ? "on reconnect, " : "") + "dropped " + std::to_string(dead_.dropped) +
                  " queued frame(s) that could not be written: " + dead_.why,
              {{"dropped", dead_.dropped}});
  }

  // The flag was found up between reads. When the client raised it, its Shutdown command
  // follows at once: write what was queued before it, then STOP.
  void finish_after_flag() {
    if (self_stopped_) {
      drain();
      return;
    }
    for (int i = 0; i < 200 && drain(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }

  // The reconnect decision and, with a delay, one attempt; false when the loop must end.
  bool decide(RemoveReason reason) {
    if (shared().shutdown.raised()) {
      finish_after_flag();
      return false;
    }
    const auto delay = decider_.decide(reason, last_frame_);
    if (!delay) {
      const bool manual = std::holds_alternative<config::ReconnectPolicy::Manual>(a_.policy.value);
      const std::uint32_t made = manual || decider_.attempt() == 0 ? decider_.attempt() : decider_.attempt() - 1;
      shared().end_cause.record({reason, made,
                                 "gave up reconnecting after " + std::to_string(made) + " attempt(s), last reason " +
                                     std::string(reason.name())});
      if (auto failure = decider_.policy_failure()) {
        publish_or_warn(StrevoControl{control::Error{std::move(*failure)}},
                        "ring full while publishing reconnect-policy Error; dropped");
      }
      return false;
    }
    log::info(kTarget, "auto-reconnecting STREVO",
              {{"reason", reason.name()}, {"attempt", delay->attempt}, {"delay_ms", delay->delay_ms}});
    metrics::increment_counter(metrics::kStrevoReconnects);
    publish_or_warn(StrevoControl{control::Reconnecting{reason, delay->attempt, delay->delay_ms}},
                    "ring full while publishing Reconnecting; dropped");
    if (shared().shutdown.pause(std::chrono::milliseconds(
            std::min<std::uint64_t>(delay->delay_ms, std::numeric_limits<std::int64_t>::max() / 1000000)))) {
      finish_after_flag();
      return false;
    }
    return reestablish();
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
      log::warn(kTarget, "reconnection failed, will retry", {{"error", e.to_string()}});
      return std::nullopt;
    }
    Relogin r{std::move(conn->first), std::move(conn->second), std::nullopt, {}, {}};
    log::info(kTarget, "reconnected to STREVO server", {{"server", r.server}});
    const auto bounds = login::bounds_on(*r.stream, a_.login_timeout, a_.read_timeout, deadline);
    if (auto sent = login::send_credentials(*r.stream, a_.credentials, bounds); !sent) {
      log::warn(kTarget, "failed to send credentials on reconnect", {{"error", sent.error().to_string()}});
      return std::nullopt;
    }
    auto outcome = login::wait_for_login(*r.stream, r.held, bounds);
    if (!outcome) {
      log::warn(kTarget, "login failed on reconnect", {{"error", outcome.error().to_string()}});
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

  // The previous connection is closed and its reader dropped; reads of it fail from here on.
  void close_previous() {
    reader_.reset();
    a_.stream->close();
    reader_ = std::make_unique<framing::BufferedReader>(*a_.stream);
    state_ = framing::FrameReadState{};
  }

  bool reestablish() {
    ticks_ = 0;
    auto got = log_in_again();
    // A server that allows one session per account still counts the previous connection, which
    // is kept open so that one that starts sending again is read on: its refusal names this
    // client's own session. Close that connection and log in once more; the reason is final
    // only when it comes back with no connection of ours open.
    if (got && got->rejected && *got->rejected == RemoveReason::AccountAlreadyConnected && a_.stream->is_open()) {
      log::warn(kTarget,
                "login on reconnect refused as already connected while the previous connection is still open; "
                "closing it and logging in again",
                {{"server", a_.server}});
      got.reset();
      close_previous();
      if (shared().shutdown.pause(std::chrono::milliseconds(std::min<std::uint64_t>(
              a_.reconnect_wait_ms, std::numeric_limits<std::int64_t>::max() / 1000000)))) {
        finish_after_flag();
        return false;
      }
      got = log_in_again();
    }
    if (!got) return true;
    if (got->rejected) {
      const RemoveReason r = *got->rejected;
      if (r == RemoveReason::InvalidCredentials || r == RemoveReason::InvalidLoginValues ||
          r == RemoveReason::InvalidCredentialsNullUser) {
        log::warn(kTarget, "STREVO login failed. If your password contains special characters, try URL-encoding them.");
      }
      log::warn(kTarget, "server rejected login on reconnect", {{"reason", r.name()}});
      if (r.is_permanent()) {
        log::error(kTarget, "permanent login rejection on reconnect -- exiting I/O loop", {{"reason", r.name()}});
        shared().end_cause.record({r, decider_.attempt(),
                                   "the login was refused for good on reconnect attempt " +
                                       std::to_string(decider_.attempt()) + ", reason " + std::string(r.name())});
        publish_or_warn(StrevoControl{control::Disconnected{r}},
                        "ring full while publishing permanent-rejection Disconnected; dropped");
        shared().shutdown.raise();
        return false;
      }
      return true;
    }
    log::info(kTarget, "re-authenticated on reconnect", {{"permissions", got->permissions}});
    if (auto ec = got->stream->set_read_timeout(kTick)) {
      log::warn(kTarget, "failed to set read timeout on reconnect", {{"error", ec.message()}});
      return true;
    }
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

    reader_.reset();
    a_.stream->close();
    a_.stream = std::move(got->stream);
    dead_ = {};
    a_.server = got->server;
    reader_ = std::make_unique<framing::BufferedReader>(*a_.stream);
    state_ = framing::FrameReadState{};

    resubscribe();
    if (!drain(true)) return false;
    if (shared().shutdown.raised()) return false;
    last_frame_.reset();
    ticks_ = 0;
    return true;
  }

  void resubscribe() {
    const auto contracts = shared().contract_subscriptions.copy();
    const auto full = shared().full_subscriptions.copy();
    for (const auto& [kind, contract] : contracts) {
      const std::int32_t req_id = protocol::wire::next_request_id(shared().next_req_id);
      auto payload = protocol::wire::build_subscribe_payload(req_id, contract);
      if (!payload) {
        log::warn(kTarget, "skipping re-subscribe; contract no longer encodes",
                  {{"error", payload.error().to_string()}, {"contract", protocol::to_string(contract)}});
        continue;
      }
      auto w = write_command({static_cast<std::uint8_t>(21 + static_cast<int>(kind)), std::move(*payload)});
      if (!w) {
        log::warn(kTarget, "failed to re-subscribe on reconnect",
                  {{"error", w.error().to_string()}, {"contract", protocol::to_string(contract)}, {"req_id", req_id}});
      } else {
        log::debug(kTarget, "re-subscribed on auto-reconnect",
                   {{"kind", protocol::debug_name(kind)}, {"contract", protocol::to_string(contract)}, {"req_id", req_id}});
      }
    }
    for (const auto& [kind, sec_type] : full) {
      const std::int32_t req_id = protocol::wire::next_request_id(shared().next_req_id);
      auto w = write_command({static_cast<std::uint8_t>(21 + static_cast<int>(kind)),
                              protocol::wire::build_full_stream_payload(req_id, sec_type)});
      if (!w) {
        log::warn(kTarget, "failed to re-subscribe full-type on reconnect",
                  {{"error", w.error().to_string()}, {"sec_type", sec_type.name()}, {"req_id", req_id}});
      } else {
        log::debug(kTarget, "re-subscribed full-type on auto-reconnect",
                   {{"kind", protocol::debug_name(kind)}, {"sec_type", sec_type.name()}, {"req_id", req_id}});
      }
    }
    if (auto ec = a_.stream->flush(); ec) {
      log::warn(kTarget, "failed to flush re-subscribe batch on reconnect", {{"error", ec.message()}});
    }
  }

  IoLoopArgs a_;
  decode::DecodeContext ctx_;
  std::unique_ptr<framing::BufferedReader> reader_;
  std::vector<std::uint8_t> payload_;
  framing::FrameReadState state_;
  std::uint64_t budget_ = 200;
  std::uint64_t ticks_ = 0;
  bool self_stopped_ = false;
  struct Dead {
    bool dead = false;
    bool reported = false;
    std::uint64_t dropped = 0;
    std::string why;
  } dead_;
  std::optional<framing::MonoClock::time_point> last_frame_;
  ReconnectDecider decider_;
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
      if (shared->authenticated.load(std::memory_order_acquire) &&
          !commands.send(command::WriteFrame{kPingCode, protocol::wire::build_ping_payload()})) {
        break;
      }
      if (shared->shutdown.pause(interval)) break;
    }
  }
  log::debug(kTarget, "strevo-ping thread exiting");
}

}  // namespace quotarch::strevo::io_loop
