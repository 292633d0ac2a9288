#pragma once

// The connected client behind the Python classes: the historical client, the login data and
// configuration it was made from, and the slot of the real-time stream. The historical side is
// connected for the client's whole life; at most one live stream is started and stopped on
// demand, in callback or pull mode.
//
// The stream's state has one owner, a LiveStream (client/live_stream.h): every start, stop and
// reconnect here is a step of it, and so are the Python classes' own.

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
#include "client/live_stream.h"
#include "client/retired.h"
#include "config/config.h"
#include "error/error.h"
#include "hadrim/client.h"
#include "strevo/client/client.h"

namespace quotarch::client {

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
  // Stops streaming (`stop_streaming`): outside every callback, no callback of any stream it
  // started runs once this returns, also when a callback stopped its own stream earlier. Inside
  // a callback (of any stream, of any client) it waits for nothing, as `stop_streaming` there.
  // After `release_without_waiting` it waits for nothing.
  ~QuotarchClient();
  // For owners whose deliveries own what they touch (the Python class): the destructor stops
  // streaming without waiting for any stopped stream's threads or socket.
  void release_without_waiting() noexcept { stream_.release_without_waiting(); }
  // The owner of the stream's state, for the Python class's own start, stop and install.
  LiveStream& stream() noexcept { return stream_; }
  // The settings of a start (before its ticket's abort is put in).
  strevo::StrevoConnectSettings stream_settings() const {
    return strevo::StrevoConnectSettings::from_config(config_, creds_);
  }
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

  // Whether a stream is live: started, not stopped, and not ended on its own.
  bool is_streaming() const noexcept { return stream_.is_streaming(); }
  // Stops the live stream or the start under way (a stop wins over a start at any moment).
  // Never fails; safe to call again and from several threads at once.
  // - Outside every callback: joins the stopped connection's threads, then waits until every
  //   stopped stream of this client has drained, whoever stopped it: once this returns no
  //   callback of a stopped stream runs and their sockets are closed.
  // - Inside a callback (on the consumer thread of any stream, of this client or another): the
  //   stream is stopped as above (its connection shut down, nothing more read for it, the
  //   client not streaming once this returns), but nothing is waited for: the joins go to a
  //   helper thread, and callbacks of stopped streams may still run for what their consumers
  //   hold, the calling one's included. A later stop outside every callback, the destructor
  //   there, or `await_drain`, waits for them.
  void stop_streaming() noexcept;
  // A new connection with every stored subscription. While streaming, the stream's I/O loop
  // leaves its connection and logs in again, as after a lost one, and sends each stored entry
  // to the new connection once, from the list as it stands: subscribes and unsubscribes made
  // from other threads meanwhile are ordered with the reconnect and none is lost or undone; one
  // made before the new login goes out with it. From the new connection's first event on, events
  // go to `callback` (an iterator's stream ends there, after what came before; an empty
  // `callback` keeps the delivery as it is), and the counters start again from zero. Returns once the new connection is logged
  // in, every entry was sent to it and the server has answered each (or the read time-out
  // passed first, or that connection was lost: a connection lost after that is the loop's own
  // to reconnect, with the list still whole); fails with the stream's end when the loop gave up
  // or was refused for good first. When nothing is streaming, starts with `callback`: a stream
  // that ended on its own (a give-up) is replaced by one that carries what it had stored, sent
  // right after the login, and waited for as above. An entry leaves the stored list only when
  // the server refuses it: those of the new connection are the PartialReconnect returned (the
  // connection stays up with the rest).
  Result<void> reconnect_streaming(StreamCallback callback);
  // The first step of `reconnect_streaming` (and of the Python class's own): counts the
  // reconnect and asks a streaming connection for it (LiveStream::ask_reconnect), `callback`
  // taking over its delivery when given.
  Result<std::optional<LiveStream::Asked>> begin_reconnect(StreamCallback callback = {});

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
  // True once every stopped stream's threads have ended; waits up to `timeout`.
  bool await_drain(std::chrono::nanoseconds timeout) { return stream_.await_drain(timeout); }
  // The current session id of the historical login (a refresh replaces it). Runs on the shared
  // runtime; fails only without a historical client.
  asio::awaitable<Result<std::string>> session_uuid() const;
  // Tier labels: stock, options, indices, interest rate.
  std::array<std::string, 4> subscription_info() const;
  static std::string_view tier_label(std::uint32_t tier) noexcept;

 private:
  // The live client (also one whose loop ended on its own), or nothing.
  std::shared_ptr<strevo::StrevoClient> live() const { return stream_.live(); }
  // Connects through `connect` with fresh settings (carrying `carried` into the new connection)
  // and installs the result.
  template <class Connect>
  Result<void> start_with(Connect&& connect, LiveStream::Subscriptions carried = {});
  std::shared_ptr<hadrim::HadrimClient> historical_;
  auth::creds::Credentials creds_;
  config::DirectConfig config_;
  TierNumbers tiers_;

  LiveStream stream_;
};

}  // namespace quotarch::client
