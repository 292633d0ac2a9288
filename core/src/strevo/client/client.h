#pragma once

// The handle of one live streaming connection and the pull iterator over its event queue.
// A connect logs in on the caller's thread, then starts the consumer thread, "strevo-io" and
// "strevo-ping". Afterwards nothing here touches the socket: subscribe and unsubscribe queue
// frames as commands for the I/O thread.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <variant>
#include <vector>

#include "auth/creds/credentials.h"
#include "config/config.h"
#include "error/error.h"
#include "strevo/connection/connection.h"
#include "strevo/events/events.h"
#include "strevo/io_loop/channel.h"
#include "strevo/io_loop/io_loop.h"
#include "strevo/io_loop/shared.h"
#include "strevo/protocol/subscription.h"
#include "strevo/ring/ring.h"
#include "strevo/wake/wake.h"

namespace quotarch::strevo {

struct StrevoConnectSettings {
  config::ReconnectPolicy reconnect_policy{config::ReconnectPolicy::Auto{}};
  const auth::creds::Credentials* credentials = nullptr;  // lent for the connect
  std::vector<config::StrevoEndpoint> hosts;
  std::size_t ring_size = 131072;
  std::uint64_t reconnect_wait_ms = 2000;
  std::uint64_t reconnect_wait_rate_limited_ms = 130000;
  std::uint64_t connect_timeout_ms = 2000;
  std::uint64_t read_timeout_ms = 10000;
  std::uint64_t ping_interval_ms = 100;
  std::uint64_t login_timeout_ms = 30000;  // the total bound of a login, re-logins included
  bool flush_each_command = false;
  bool derive_ohlcvc = true;
  // Ends the connect while it is under way (a stop from another thread, the caller's Ctrl-C):
  // cut, it shuts the connect's socket down and the connect fails with
  // connection::connect_cancelled(). Not used once the client is assembled.
  std::shared_ptr<connection::SocketCutoff> abort;
  // What the new connection starts with, for a stream started anew after its predecessor ended
  // on its own: that one's stored lists, stored as they are and sent right after the login.
  std::vector<io_loop::ContractEntry> carried_contracts;
  std::vector<io_loop::FullEntry> carried_full;

  // The streaming, reconnect and host settings of `config` with these credentials.
  static StrevoConnectSettings from_config(const config::DirectConfig& config,
                                           const auth::creds::Credentials& credentials);
};

struct TryNextResult {
  struct Empty {};
  struct Closed {};
  std::variant<events::StrevoEvent, Empty, Closed> value;
  bool is_event() const noexcept { return value.index() == 0; }
};
struct NextTimeoutResult {
  struct Timeout {};
  struct Closed {};
  std::variant<events::StrevoEvent, Timeout, Closed> value;
  bool is_event() const noexcept { return value.index() == 0; }
};

// Reads the bounded queue the consumer thread fills; lives independently of the client.
class EventIterator {
 public:
  EventIterator(std::shared_ptr<EventQueue> queue, std::shared_ptr<std::atomic<bool>> closed,
                std::shared_ptr<std::atomic<bool>> stopped,
                std::shared_ptr<const io_loop::EndCause> end_cause = nullptr)
      : queue_(std::move(queue)),
        closed_(std::move(closed)),
        stopped_(std::move(stopped)),
        end_cause_(std::move(end_cause)) {}

  TryNextResult try_next();
  // Sleeps until an event, the deadline or the end (woken by the consumer's push, its end or
  // a close).
  NextTimeoutResult next_timeout(std::chrono::nanoseconds timeout);
  // Idempotent; streaming goes on, queued events are still handed out.
  void close() noexcept {
    closed_->store(true, std::memory_order_release);
    queue_->readers().wake_all();
  }
  std::uint64_t queue_len() const noexcept { return queue_->size(); }
  bool is_closed() const noexcept { return closed_->load(std::memory_order_acquire); }
  // Why the stream ended when nobody stopped it (a give-up, a final refusal), once it has; a
  // reader that closed the iterator itself is told nothing.
  std::optional<io_loop::EndCause::Value> end_cause() const {
    if (!end_cause_ || is_closed()) return std::nullopt;
    return end_cause_->get();
  }

 private:
  bool ended() const noexcept {
    return closed_->load(std::memory_order_acquire) || stopped_->load(std::memory_order_acquire);
  }

  std::shared_ptr<EventQueue> queue_;
  std::shared_ptr<std::atomic<bool>> closed_;
  std::shared_ptr<std::atomic<bool>> stopped_;
  std::shared_ptr<const io_loop::EndCause> end_cause_;
};

class StrevoClient {
 public:
  using Contract = protocol::Contract;
  using SubscriptionKind = protocol::SubscriptionKind;
  using SecType = vexa::types::enums::SecType;

  // Events go to `callback` on the consumer thread.
  static Result<std::unique_ptr<StrevoClient>> connect(const StrevoConnectSettings& settings,
                                                       EventCallback callback);
  // Events go into a queue of `ring_size` entries (DropNewest), read by the iterator.
  static Result<std::pair<std::unique_ptr<StrevoClient>, EventIterator>> connect_iter(
      const StrevoConnectSettings& settings);
  // As connect_iter, with a wake descriptor (negative for none, owned from here on: closed on
  // every failure and with the last holder of the returned WakeFd), an optional queue depth
  // and the policy for a full queue.
  static Result<std::tuple<std::unique_ptr<StrevoClient>, EventIterator, std::shared_ptr<wake::WakeFd>>>
  connect_iter_with_wake_keep_handle_policy(const StrevoConnectSettings& settings, int wake_fd,
                                            std::optional<std::size_t> max_queue_depth,
                                            BackpressurePolicy policy);
  static Result<std::unique_ptr<StrevoClient>> connect_with_delivery(
      const StrevoConnectSettings& settings, Delivery delivery);
  // Logs in on `stream` and assembles the client around `ring` (allocated before connecting);
  // the login ends at `login_deadline`, made before the connect.
  static Result<std::unique_ptr<StrevoClient>> connect_with_stream(
      std::unique_ptr<connection::TlsStream> stream, std::string server,
      const StrevoConnectSettings& settings, Delivery delivery,
      std::shared_ptr<ring::RingShared> ring, std::chrono::steady_clock::time_point login_deadline);

  StrevoClient(const StrevoClient&) = delete;
  StrevoClient& operator=(const StrevoClient&) = delete;
  // Stops the connection; joins the threads, or hands the joins to "strevo-shutdown-detach"
  // (named "strevo-shutdown": the system keeps 15 bytes) when called on the client's own I/O
  // thread, on the consumer thread of any stream (inside a callback: the consumer it would wait
  // for may itself be in a callback that waits for this one), or after `join_off_thread`. A
  // peer cannot hold the stop: once the I/O thread has had its grace to write STOP, its sockets
  // are shut down. When no helper thread can be had, the sockets are shut down at once and the
  // threads end on their own (a warning says so); `drained` rises either way.
  ~StrevoClient();
  // From here on the destructor never joins on the thread that runs it: for owners whose
  // deliveries own what they touch, and that must not wait for a user's callback.
  void join_off_thread() noexcept { join_off_thread_.store(true, std::memory_order_release); }

  // Asks "strevo-io" for a reconnect, as after a lost connection: it leaves this connection, logs
  // in again (at once, then under the reconnect policy) and sends every stored subscription to
  // the new connection once, from the stored lists as they stand; a subscription change made
  // meanwhile is ordered with the request as the frames in the channel are, and one made before
  // the new login goes out with it. The counters start again from zero. With a `callback`, every
  // event of the new connection goes to it (a pull delivery ends there, after what came
  // before). The request's number, or why none can be made (shut down, ended).
  Result<std::uint64_t> request_reconnect(EventCallback callback = {});
  // Waits up to `d` for request `n`: true once a new connection is logged in, every stored
  // subscription was sent to it and the server has answered each (or the read time-out passed
  // first, or that connection was lost), with the entries it refused, which have left the stored
  // lists, in `refused` (when given); false while it waits; the stream's end when it ended first.
  Result<bool> await_reconnect(std::uint64_t n, std::chrono::nanoseconds d,
                               std::vector<io_loop::Refusal>* refused = nullptr);
  // The request a connect that carried lists made (served as a reconnect's, once the server has
  // answered the carried entries); 0 when it carried none.
  std::uint64_t carried_request() const noexcept { return carried_request_; }

  Result<void> subscribe(const protocol::Subscription& sub);
  Result<void> unsubscribe(const protocol::Subscription& sub);

  std::vector<io_loop::ContractEntry> active_subscriptions() const;
  std::vector<io_loop::FullEntry> active_full_subscriptions() const;
  bool is_authenticated() const noexcept;
  std::uint64_t dropped_count() const noexcept;
  std::uint64_t panic_count() const noexcept;
  const std::string& server_addr() const noexcept { return server_addr_; }
  // Raised once the I/O and ping threads have ended (the consumer's with them).
  std::shared_ptr<const std::atomic<bool>> drained() const noexcept;
  // Why the I/O loop ended on its own (never set for a stop of the owner), once it has.
  std::optional<io_loop::EndCause::Value> end_cause() const { return shared_->end_cause.get(); }
  std::shared_ptr<const io_loop::EndCause> end_cause_cell() const noexcept {
    return std::shared_ptr<const io_loop::EndCause>(shared_, &shared_->end_cause);
  }
  // Raised once "strevo-io" has closed its socket (before the consumer's backlog is delivered).
  std::shared_ptr<io_loop::ShutdownSignal> socket_closed() const noexcept;
  // Whether the caller is this client's consumer or I/O thread.
  bool on_own_thread() const noexcept;

  // Stops the connection once: queues STOP, empties the lists, lowers `authenticated`.
  void shutdown();
  // `shutdown`, then waits until "strevo-io" has written STOP and closed its socket; a peer that
  // holds it past the stop grace has the sockets shut down under it. The consumer may still be
  // delivering what it holds when this returns (`drained` says when it is done), so the
  // delivery must own what it touches. Callable on the consumer thread too. False when the
  // socket is still open `limit` after the cut.
  bool close_socket(std::chrono::nanoseconds limit = std::chrono::seconds(10));
  // Shuts the sockets down now, without the stop grace (what `close_socket` does once the grace
  // is over): for a caller that will not wait for the close.
  void cut_socket();

  Result<void> send_per_contract(SubscriptionKind kind, const Contract& contract, bool remove);
  Result<void> send_full_stream(protocol::FullStreamKind kind, SecType sec_type, bool remove);

 private:
  StrevoClient() = default;
  static Result<std::unique_ptr<StrevoClient>> spawn_io_and_assemble(
      io_loop::IoLoopArgs args, io_loop::CommandSender sender, std::string server,
      std::chrono::milliseconds ping_interval);
  Result<void> check_connected() const;
  Error ended_error() const;
  Result<void> send_cmd(io_loop::IoCommand cmd);
  // Queues the frame of a subscribe (or, with `remove`, an unsubscribe) of `entry` and changes
  // `list` to match, as one step under the list's lock.
  template <class T>
  Result<void> change_list(io_loop::GuardedList<T>& list, io_loop::command::List which, std::uint8_t code,
                           std::vector<std::uint8_t> payload, std::int32_t req_id, const T& entry, bool remove);

  mutable std::mutex cmd_mu_;
  io_loop::CommandSender cmd_tx_;
  std::optional<std::thread> io_handle_;
  std::optional<std::thread> ping_handle_;
  std::atomic<bool> join_off_thread_{false};
  std::shared_ptr<io_loop::SharedState> shared_;
  std::string server_addr_;
  std::uint64_t carried_request_ = 0;
};

}  // namespace quotarch::strevo
