#pragma once

// The historical client: logged in, with every channel to the historical server open and each
// paired with a decode handle, a request semaphore with one permit per channel, and the shared
// session token. Built once by `connect`, then shared read-only (through std::shared_ptr) by
// every request, builder and stream of its owner; whatever outlives the caller's handle keeps
// the client alive. Releasing the last holder closes the channels, then stops the decode threads.

#include <asio/awaitable.hpp>
#include <asio/ssl/context.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "auth/creds/credentials.h"
#include "auth/galdor/reply.h"
#include "auth/session/session_token.h"
#include "config/config.h"
#include "error/error.h"
#include "grpc/channel.h"
#include "grpc/pool.h"
#include "hadrim/endpoints/parsed_endpoints_generated.h"
#include "hadrim/fallback.h"
#include "hadrim/sizing.h"
#include "proto/beta_endpoints.h"
#include "runtime/semaphore.h"

namespace quotarch::hadrim {

using grpc::channel::Channel;
using ChannelPool = grpc::pool::BasicChannelPool<Channel>;

// Opens `pool_size` channels to host:port one after the other, TLS (one configuration shared by
// all of them) or cleartext HTTP/2, each bounded by hadrim.connect_timeout_secs, then starts the
// decode pipeline and pairs every channel with a handle of it. On any failure everything opened
// so far is closed. Step 6 of the connect.
asio::awaitable<Result<ChannelPool>> open_channel_pool(std::string host, std::uint16_t port,
                                                       bool tls, std::size_t pool_size,
                                                       const config::DirectConfig& config);

class HadrimClient : public std::enable_shared_from_this<HadrimClient> {
 public:
  // Runs the metrics hook, logs in, sizes the pool from the configuration and the account's
  // tiers, opens the channels and the decode pipeline, and returns the shared client. Every
  // failure is returned as it came (the login's, a channel's with "channel {i}: ..." for a
  // transport failure, the connect timeout as a DeadlineExceeded status); nothing stays open
  // after a failure. Clear text to a host that is not a loopback address is refused first
  // (Config/InvalidValue on "hadrim.tls"). Runs on the shared runtime; `creds` must outlive the
  // wait. The call itself (on the caller's thread, before the returned coroutine runs) does the
  // process-wide library set-up, so a C++ caller's first client makes it before the runtime's
  // threads exist.
  static asio::awaitable<Result<std::shared_ptr<HadrimClient>>> connect(
      const auth::creds::Credentials& creds, config::DirectConfig config);

  HadrimClient(const HadrimClient&) = delete;
  HadrimClient& operator=(const HadrimClient&) = delete;

  // The least-loaded channel for the next call and its in-flight claim; keep the claim until
  // the call's response stream ends. Lock-free, never fails. The channel reference stays valid
  // while the client lives.
  ChannelPool::Pick channel() const { return channel_pool_.next(); }
  // Where a request is best started: the connection strand of the channel its first attempt is
  // about to pick, so that the request, its connection and the decode of a small answer share
  // one thread (a request started elsewhere reaches its connection by posts, as ever).
  asio::any_io_executor request_executor() const { return channel_pool_.peek()->executor(); }

  const auth::session::SessionToken& session_token() const noexcept { return session_token_; }
  const ChannelPool& channel_pool() const noexcept { return channel_pool_; }
  const config::DirectConfig& config() const noexcept { return config_; }
  // One entry, "client" -> "terminal"; copied into every request's header.
  const proto::StringMap& metadata() const noexcept { return metadata_; }
  const std::string& client_type() const noexcept { return client_type_; }
  // One permit per channel; a request holds one for its whole run.
  runtime::Semaphore& request_semaphore() const noexcept { return *request_semaphore_; }
  // The REST clients of the fallback, made on first use.
  fallback::RestClientCache& rest_clients() const noexcept { return *rest_clients_; }
  // The shared REST client of `base_url` (compared byte for byte), built on first use; a
  // failed build stores nothing and returns the converted RestError.
  Result<fallback::SharedRestClient> rest_client_for(std::string_view base_url) const;
  // The account's tiers (stock, options, indices, interest rate), 4 where unknown.
  const TierNumbers& tiers() const noexcept { return tiers_; }
  std::size_t pool_size() const noexcept { return channel_pool_.channels().size(); }
  // Ends every channel reconnect under way at once; a call that later finds its connection
  // lost starts a new one. Never blocks.
  void stop_reconnects() const;

  // The request builders: one per endpoint with tick records, taking its required parameters
  // in order, and the list requests, one per list endpoint. A builder (and every request made
  // from it) and a list request share this client.
#include "hadrim/endpoints/client_methods_generated.inc"

 private:
  static asio::awaitable<Result<std::shared_ptr<HadrimClient>>> connect_prepared(
      const auth::creds::Credentials& creds, config::DirectConfig config);
  struct Parts;
  explicit HadrimClient(Parts parts);

  // Members go last-declared first, so these are declared in reverse of their release order:
  // the session token goes first, then the channel pool, the configuration, the metadata, the
  // client type, the semaphore and last the REST clients.
  TierNumbers tiers_;
  std::unique_ptr<fallback::RestClientCache> rest_clients_;
  std::shared_ptr<runtime::Semaphore> request_semaphore_;
  std::string client_type_;
  proto::StringMap metadata_;
  config::DirectConfig config_;
  ChannelPool channel_pool_;
  auth::session::SessionToken session_token_;
};

}  // namespace quotarch::hadrim
