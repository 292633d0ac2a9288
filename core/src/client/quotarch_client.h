#pragma once

// The connected client behind the Python classes: the historical client, the login data and
// configuration it was made from, and the slot of the real-time stream. The historical side is
// connected for the client's whole life; at most one live stream is started and stopped on
// demand, in callback or pull mode.
//
// The slot is read without locks and replaced only as a whole. A generation counter, bumped by
// every stop, lets a stop win against a start that is still connecting. Stopped connections
// are kept as retired `drained` flags until `await_drain` sees their threads joined.

#include <asio/awaitable.hpp>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "auth/creds/credentials.h"
#include "client/retired.h"
#include "config/config.h"
#include "error/error.h"
#include "hadrim/client.h"
#include "strevo/client/client.h"

namespace quotarch::client {

// What the streaming slot holds: nothing ever started, a live connection, or stopped.
struct StreamingSlot {
  enum class Tag : std::uint8_t { Idle = 0, Live = 1, Stopped = 2 };
  Tag tag = Tag::Idle;
  std::shared_ptr<strevo::StrevoClient> live;  // set only for Live
};

class QuotarchClient {
 public:
  using StreamCallback = strevo::EventCallback;
  using Subscription = strevo::protocol::Subscription;
  using TierNumbers = std::array<std::uint32_t, 4>;
  // Logs in and opens the historical client. Owns its arguments for the whole connect; every
  // failure is the historical connect's, and nothing stays open after one.
  static asio::awaitable<Result<std::shared_ptr<QuotarchClient>>> connect(
      auth::creds::Credentials creds, config::DirectConfig config);

  // `tiers` overrides the historical client's (stock, options, indices, interest rate); with no
  // historical client and no override they read as unknown.
  QuotarchClient(std::shared_ptr<hadrim::HadrimClient> historical, auth::creds::Credentials creds,
                 config::DirectConfig config, std::optional<TierNumbers> tiers = std::nullopt);
  // Stops streaming (`stop_streaming`): no callback of any stream it started runs once this
  // returns, also when a callback stopped its own stream earlier.
  ~QuotarchClient();
  QuotarchClient(const QuotarchClient&) = delete;
  QuotarchClient& operator=(const QuotarchClient&) = delete;

  const std::shared_ptr<hadrim::HadrimClient>& historical() const noexcept { return historical_; }
  const auth::creds::Credentials& credentials() const noexcept { return creds_; }
  const config::DirectConfig& config() const noexcept { return config_; }

  // The three starts. Each connects and logs in on the calling thread (bounded by the connect
  // and read timeouts and the login's total bound), then installs the new connection unless
  // another start won or a stop ran since the start began. A stop from another thread ends a
  // connect or login under way at once. A start while live is refused before connecting.
  Result<void> start_streaming(StreamCallback callback);
  Result<strevo::EventIterator> start_streaming_iter();
  // `wake_fd` (negative for none) is owned from here on: closed on every failure, and with the
  // last holder of the returned WakeFd otherwise.
  Result<std::pair<strevo::EventIterator, std::shared_ptr<strevo::wake::WakeFd>>>
  start_streaming_iter_with_wake_policy(int wake_fd, std::optional<std::size_t> max_queue_depth,
                                        strevo::BackpressurePolicy policy);

  // Whether a stream is live. Lock-free.
  bool is_streaming() const noexcept;
  // The number of stops so far; a start that began before the last stop is refused.
  std::uint64_t generation() const noexcept { return generation_.load(std::memory_order_acquire); }
  // Swaps the slot to Stopped, retires and shuts down a live stream and joins its threads, then
  // waits until every stopped stream has drained, whoever stopped it: once this returns no
  // callback runs and the sockets are closed. Never fails; safe to call again, from several
  // threads at once, and from a stream's own callback (then the joins happen on a helper thread
  // and nothing is waited for: the callback may be called again for what the consumer still
  // holds). With nothing ever started or everything drained it does nothing else.
  void stop_streaming() noexcept;
  // For callers whose delivery owns everything it touches (the Python sessions): the same stop,
  // but it waits only until the old connection's socket is closed; the consumer may still be
  // delivering what it holds, off this thread, and await_drain waits for that.
  void stop_streaming_leaving_drain() noexcept;
  // The first steps of every stop (generation + 1, the connects under way cut, slot to Stopped)
  // for a caller that waits for the old socket itself: the live client, retired and shut down,
  // or nothing when none was live. The caller closes its socket (`close_socket`, or
  // `cut_socket` when it will not wait) and lets go of it off its own thread
  // (`release_detached`).
  std::shared_ptr<strevo::StrevoClient> stop_streaming_taking() noexcept { return retire_live(); }
  // Stop, start with `callback`, then subscribe again to what the old stream had: per-contract
  // entries first, then full streams. Entries that fail are returned as PartialReconnect; the
  // new stream stays live then.
  Result<void> reconnect_streaming(StreamCallback callback);
  // The same with the stop of `stop_streaming_leaving_drain`, for callers whose delivery owns
  // what it touches: the old consumer is not waited for, so this may run on behalf of that
  // consumer's own callback (from Python it runs on a thread of its own meanwhile).
  Result<void> reconnect_streaming_leaving_drain(StreamCallback callback);
  // The re-subscription step of `reconnect_streaming` on whatever is live now; the entries that
  // could not be subscribed, in order, as PartialReconnect.
  Result<void> restore_subscriptions(const std::vector<strevo::io_loop::ContractEntry>& contracts,
                                     const std::vector<strevo::io_loop::FullEntry>& full);

  Result<void> subscribe(const Subscription& sub);
  Result<void> unsubscribe(const Subscription& sub);
  // In order; the first failure is returned and the rest is not sent.
  Result<void> subscribe_many(const std::vector<Subscription>& subs);
  Result<void> unsubscribe_many(const std::vector<Subscription>& subs);
  Result<std::vector<strevo::io_loop::ContractEntry>> active_subscriptions() const;
  Result<std::vector<strevo::io_loop::FullEntry>> active_full_subscriptions() const;
  // The live stream's counters; 0 when not live.
  std::uint64_t panic_count() const noexcept;
  std::uint64_t dropped_event_count() const noexcept;
  // True once every stopped stream's threads have been joined; waits up to `timeout`.
  bool await_drain(std::chrono::nanoseconds timeout) { return retired_.await_drain(timeout); }
  // The current session id of the historical login (a refresh replaces it). Runs on the shared
  // runtime; fails only without a historical client.
  asio::awaitable<Result<std::string>> session_uuid() const;
  // Tier labels: stock, options, indices, interest rate.
  std::array<std::string, 4> subscription_info() const;
  static std::string_view tier_label(std::uint32_t tier) noexcept;

 private:
  using SlotPtr = std::shared_ptr<const StreamingSlot>;

  // The live client, or nothing when the slot is not Live.
  std::shared_ptr<strevo::StrevoClient> live() const;
  // The first steps of both stops: generation + 1, slot to Stopped, a live client retired and
  // shut down and returned (nothing when none was live).
  std::shared_ptr<strevo::StrevoClient> retire_live() noexcept;
  // Connects through `connect` with fresh settings and installs the result.
  template <class Connect>
  Result<std::shared_ptr<strevo::StrevoClient>> start_with(Connect&& connect);
  Result<void> install_live(std::shared_ptr<strevo::StrevoClient> client, std::uint64_t expected);
  Result<void> reconnect_with(StreamCallback callback, bool leave_drain);
  std::shared_ptr<hadrim::HadrimClient> historical_;
  auth::creds::Credentials creds_;
  config::DirectConfig config_;
  TierNumbers tiers_;

  std::atomic<SlotPtr> streaming_;
  std::atomic<std::uint64_t> generation_{0};
  // Cut by the stop that ends its generation: the sockets of the connects under way.
  std::atomic<std::shared_ptr<strevo::connection::SocketCutoff>> connecting_{
      std::make_shared<strevo::connection::SocketCutoff>()};
  // Held by a stop across its swap of the slot and the entry of what it took out in `retired_`.
  std::mutex retire_mu_;
  RetiredList retired_;
};

}  // namespace quotarch::client
