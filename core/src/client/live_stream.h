#pragma once

// The one owner of a live stream's state. Every start, stop, reconnect, give-up and release of
// the stream of a client (the core QuotarchClient, and both Python client classes) is a step
// of this state machine, taken under its one mutex, which is never held across a wait:
//
//   Idle / Stopped --begin_start--> Connecting(generation g, cutoff)     the caller's thread
//   Connecting --start (connect, then install)--> Live                   unless g is over
//   Connecting --stop--> Stopped       g + 1, the cutoff cut: the connect under way ends, and
//                                      whatever it made is refused ("raced ahead") and retired
//   Live --stop--> Stopped             the client taken out, retired (its drain tracked) and
//                                      shut down; the caller closes and lets it go
//   Live --the I/O loop ends on its own--> Ended(cause)                  read from the client:
//                                      not streaming; the next start retires it first
//
// Reconnects after a lost connection happen inside Live (the I/O loop's, told by events), and
// so does a `reconnect` of the user while streaming: it is the I/O loop's own reconnect asked
// for from outside (`ask_reconnect`), so the stored lists stay where they are and every change
// made meanwhile is ordered with it. Only a stream that is not streaming is started anew, one
// that ended on its own with what it had stored carried into the new connection
// (`subscriptions`): the one reconnect path of the core client and both Python classes. A
// start's generation and cutoff are taken on the caller's
// thread before any thread of the start exists, so a stop from any thread at any moment of the
// start wins. Stopped connections stay in `retired` until their threads have ended, and leave at
// the next stop or start after that (or in `await_drain`). A release on the consumer thread of
// any stream (inside a callback) never joins: the joins go to a helper thread of the released
// client. With `release_waits` off (the Python classes) no release waits for a stopped stream's
// threads anywhere (its delivery owns what it touches).

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "client/retired.h"
#include "error/error.h"
#include "strevo/client/client.h"
#include "strevo/connection/connection.h"
#include "strevo/io_loop/shared.h"

namespace quotarch::client {

class LiveStream {
 public:
  enum class Phase : std::uint8_t { Idle, Connecting, Live, Stopped, Ended };

  // What a start holds from `begin_start` on: its generation and the cutoff of its connect
  // (the settings' `abort`).
  struct Ticket {
    std::uint64_t generation = 0;
    std::shared_ptr<strevo::connection::SocketCutoff> abort;
  };
  // What a stop took out: the retired, shut-down client (or nothing) and what its start kept
  // beside it.
  struct Taken {
    std::shared_ptr<strevo::StrevoClient> client;
    std::shared_ptr<void> keep;
  };
  using Connect = std::function<Result<std::unique_ptr<strevo::StrevoClient>>()>;
  // The subscription lists of a stream, each in order.
  struct Subscriptions {
    std::vector<strevo::io_loop::ContractEntry> contracts;
    std::vector<strevo::io_loop::FullEntry> full;
  };

  explicit LiveStream(bool release_waits = true) : release_waits_(release_waits) {}
  // From here on nothing here waits for a stopped stream's threads (see above).
  void release_without_waiting() noexcept { release_waits_.store(false, std::memory_order_release); }
  LiveStream(const LiveStream&) = delete;
  LiveStream& operator=(const LiveStream&) = delete;

  // The first step of a start, on the caller's thread: refused with "streaming already started"
  // while a connection is live or another start connects. A stream that ended on its own is
  // retired here first.
  Result<Ticket> begin_start();
  // The rest of the start: waits (cut by a stop) until every stopped connection's socket is
  // closed, runs `connect` (its settings' abort must be `t.abort`), then installs the client
  // with `keep` unless a stop ran since `begin_start`; a refused client is retired and shut
  // down. May run on a thread of its own.
  Result<void> start(const Ticket& t, const Connect& connect, std::shared_ptr<void> keep = nullptr);
  // A stop, from any thread at any moment: ends the start under way and takes the live client
  // out (retired, shut down). Never waits. The caller closes the client's socket (or cuts it)
  // and lets the client go.
  Taken stop() noexcept;

  Phase phase() const;
  // The live client, also after its loop ended on its own (its calls then name the end).
  std::shared_ptr<strevo::StrevoClient> live() const;
  // Live and its loop has not ended on its own.
  bool is_streaming() const;
  // What the live connection's start kept beside it (nothing when not live).
  std::shared_ptr<void> kept() const;
  // Why the live connection's loop ended on its own, if it did.
  std::optional<strevo::io_loop::EndCause::Value> end_cause() const;
  // The live client's stored subscriptions, streaming or ended on its own (a give-up, a final
  // refusal); none once stopped or before a start. Those of an ended stream no longer change.
  Subscriptions subscriptions() const;
  // The first step of a user's reconnect: the live, streaming connection's I/O loop is asked for
  // a reconnect of its own (StrevoClient::request_reconnect); the client and the request's
  // number, to wait on with StrevoClient::await_reconnect. Nothing when no stream is streaming
  // (never started, stopped, or ended on its own): a start with `subscriptions()` carried
  // replaces it then.
  struct Asked {
    std::shared_ptr<strevo::StrevoClient> client;
    std::uint64_t request = 0;
  };
  // With a `callback`, every event of the new connection goes to it.
  Result<std::optional<Asked>> ask_reconnect(strevo::EventCallback callback = {}) const;
  // The request of the live connection's start when it carried lists (`carrying`), to wait on
  // as a reconnect's: served once the server has answered what was carried. Nothing otherwise.
  std::optional<Asked> carried_request() const;
  // The error of a reconnect whose new connection refused `refused` (which have left the stored
  // lists): Error::PartialReconnect with them in order, a full stream as a contract with an
  // empty symbol and its security type. Nothing when none was refused.
  static std::optional<Error> refused_on_reconnect(const std::vector<strevo::io_loop::Refusal>& refused);
  // The words naming one entry of a PartialReconnect, as the Python classes list them:
  // "per-contract {kind} {contract}" or "full-stream {kind} {sec_type}".
  static std::string failed_text(const Error::FailedSubscription& f);
  // The entries of a PartialReconnect as the Python classes list them: the first
  // kNamedFailures named, joined by ", ", and how many more there are (" and 1990 more").
  static constexpr std::size_t kNamedFailures = 10;
  static std::string failed_list_text(const std::vector<Error::FailedSubscription>& failed);
  // `settings` of a start that replaces a stream that ended on its own, carrying what that one
  // had stored (`subscriptions()`) into the new connection.
  static strevo::StrevoConnectSettings carrying(strevo::StrevoConnectSettings settings, Subscriptions saved);

  // True once every stopped connection's threads have ended; waits up to `timeout`.
  bool await_drain(std::chrono::nanoseconds timeout) { return retired_.await_drain(timeout); }
  bool release_waits() const noexcept { return release_waits_.load(std::memory_order_acquire); }

  static Error not_started();
  static Error already_streaming();
  static Error raced_ahead();
  static bool is_already_streaming(const Error& e);

 private:
  // Enters a client in `retired_` (the caller shuts it down once out of mu_). Under mu_, which
  // is never held across a wait, a log line or a destructor of the caller's.
  void retire(const std::shared_ptr<strevo::StrevoClient>& c);
  // Lets go of a client this owner refused or retired, off the caller's thread when the
  // owner's releases do not wait.
  void release(std::shared_ptr<strevo::StrevoClient> c) const;

  std::atomic<bool> release_waits_;
  mutable std::mutex mu_;
  Phase phase_ = Phase::Idle;
  std::uint64_t generation_ = 0;
  std::shared_ptr<strevo::connection::SocketCutoff> connecting_ =
      std::make_shared<strevo::connection::SocketCutoff>();
  std::shared_ptr<strevo::StrevoClient> live_;
  std::shared_ptr<void> keep_;
  RetiredList retired_;
};

}  // namespace quotarch::client
