/*
 * Opens a client in stages: configuration checks, login, channel pool, decoder pool, then the
 * client object itself. The first stage to fail ends the sequence, and its error is returned in
 * the result. The number of connections is settled only after login, since it depends on the login
 * reply as well as the configuration, and that one number then sizes the channel pool, the
 * decoders and the request semaphore.
 */
#include "hadrim/client.h"

#include <algorithm>
#include <chrono>
#include <string_view>
#include <utility>
#include <vector>

#include "auth/galdor/login.h"
#include "grpc/decoder_pool.h"
#include "hadrim/open_channels.h"
#include "hadrim/tls_config.h"
#include "observability/exporter.h"
#include "observability/log.h"
#include "observability/process_setup.h"

namespace quotarch::hadrim {

namespace log = observability::log;

namespace {

constexpr std::string_view kTarget = "quotarch::hadrim::client";

// Liveness checking needs both settings: a zero in either one gives a zero silence interval and a
// default timeout. For example, a silence of 30000 with a timeout of 0 gives {0, default}, not a
// 30 second interval.
grpc::connection::Liveness liveness_of(const config::HadrimConfig& hadrim) {
  using std::chrono::milliseconds;
  // The setting is unsigned and the chrono count is signed, so the value is capped before the
  // cast. The largest 64-bit setting becomes milliseconds::max() instead of turning into -1.
  const auto ms = [](std::uint64_t v) {
    return milliseconds(static_cast<milliseconds::rep>(
        std::min<std::uint64_t>(v, static_cast<std::uint64_t>(milliseconds::max().count()))));
  };
  if (hadrim.silence_ping_ms == 0 || hadrim.ping_timeout_ms == 0) return {milliseconds(0), {}};
  return {ms(hadrim.silence_ping_ms), ms(hadrim.ping_timeout_ms)};
}

}  // namespace

asio::awaitable<Result<ChannelPool>> open_channel_pool(std::string host, std::uint16_t port,
                                                       bool tls, std::size_t pool_size,
                                                       const config::DirectConfig& config) {
  const std::size_t timeout_secs = config.hadrim.connect_timeout_secs;
  const std::size_t max_message_size = config.hadrim.max_message_size;
  // Kept by every channel for its reconnects, which are bounded the same way.
  const config::Duration connect_timeout = config::Duration::from_secs(timeout_secs);
  const grpc::connection::Liveness liveness = liveness_of(config.hadrim);

  // Stays null for cleartext, and the connect lambda below picks the transport by that. With TLS,
  // one context is built up front and shared by the channels, so a failure to build it returns
  // before any connection is tried.
  std::shared_ptr<asio::ssl::context> tls_config;
  if (tls) {
    auto built = build_tls_config();
    if (!built) co_return vexa::unexpected(std::move(built.error()));
    tls_config = std::move(*built);
  }

  // The lambda is not a coroutine: it returns the channel's own awaitable. Its captures are
  // references into this coroutine's frame, which stays alive while open_channels is awaited.
  auto channels = co_await open_channels<Channel>(
      pool_size, ChannelTarget{host, port, tls}, timeout_secs,
      [&](std::size_t) -> asio::awaitable<Channel::Opened> {
        if (tls_config) {
          return Channel::connect_tls_with_max_message_size(
              host, port, tls_config, max_message_size, connect_timeout, liveness);
        }
        return Channel::connect_h2c_with_max_message_size(host, port, max_message_size,
                                                          connect_timeout, liveness);
      });
  if (!channels) co_return vexa::unexpected(std::move(channels.error()));
  // Needs the complete set of channels, so it runs after the last has opened and before they move
  // into the pool.
  Channel::share_reconnect_failures(*channels);

  const DecoderSizes sizes = decoder_sizes(config, pool_size);
  auto decoders = grpc::decoder_pool::DecoderPool::new_two_stage(
      sizes.stage1_threads, sizes.ring_size, sizes.stage2_threads, sizes.queue_depth);
  if (!decoders) {
    channels->clear();  // closed before the error is returned
    co_return vexa::unexpected(Error::from(decoders.error()));
  }
  log::debug(kTarget, "HADRIM two-stage decode pipeline initialised",
             {{"stage1_threads", decoders->thread_count()},
              {"stage2_threads", sizes.stage2_threads},
              {"decoder_ring_size", sizes.ring_size},
              {"queue_depth", sizes.queue_depth}});
  co_return ChannelPool::from_channels_with_decoders(std::move(*channels), std::move(*decoders));
}

// Carries the results of the connect stages into the constructor, which moves the larger ones out.
struct HadrimClient::Parts {
  auth::session::SessionToken session_token;
  ChannelPool channel_pool;
  config::DirectConfig config;
  TierNumbers tiers;
  std::size_t pool_size;
};

// Members are initialised in the order the class declares them, not the order written here, so
// client_type_ must stay declared ahead of config_. The semaphore gets one permit per pool
// channel: a pool size of 4 admits 4 requests at once.
HadrimClient::HadrimClient(Parts parts)
    : tiers_(parts.tiers),
      rest_clients_(std::make_unique<fallback::RestClientCache>()),
      request_semaphore_(std::make_shared<runtime::Semaphore>(parts.pool_size)),
      client_type_(parts.config.auth.client_type),  // before the configuration moves in
      metadata_{{"client", "terminal"}},
      config_(std::move(parts.config)),
      channel_pool_(std::move(parts.channel_pool)),
      session_token_(std::move(parts.session_token)) {}

// Not a coroutine itself, so the process setup runs at the call, before the returned awaitable is
// awaited. `creds` is held by reference across the suspensions and must outlive the awaitable.
asio::awaitable<Result<std::shared_ptr<HadrimClient>>> HadrimClient::connect(
    const auth::creds::Credentials& creds, config::DirectConfig config) {
  observability::prepare_process();
  return connect_prepared(creds, std::move(config));
}

asio::awaitable<Result<std::shared_ptr<HadrimClient>>> HadrimClient::connect_prepared(
    const auth::creds::Credentials& creds, config::DirectConfig config) {
  // Both checks on the configuration come before the login, so a refused one returns without the
  // credentials having been sent.
  if (auto cleartext = config::check_hadrim_cleartext(config.hadrim); !cleartext) {
    co_return vexa::unexpected(std::move(cleartext.error()));
  }
  if (auto hook = observability::try_install_exporter(config); !hook) {
    co_return vexa::unexpected(std::move(hook.error()));
  }

  log::info(kTarget, "authenticating with Galdor API");
  log::trace(kTarget, "Galdor auth URL",
             {{"galdor_url", error::ours(config.auth.galdor_url)}});
  auto reply = co_await auth::galdor::authenticate_at(config.auth.galdor_url, creds);
  if (!reply) co_return vexa::unexpected(std::move(reply.error()));

  // Empty both when the reply has no user and when the user has no stock tier; it is used only for
  // the log line.
  const std::optional<std::int32_t> stock_tier =
      reply->user ? reply->user->stock_subscription : std::nullopt;
  if (stock_tier) {
    log::debug(kTarget, "session established (session_id redacted)",
               {{"stock_tier", *stock_tier}});
  } else {
    log::debug(kTarget, "session established (session_id redacted)");
  }

  const std::string host = config.hadrim.host;
  const std::uint16_t port = config.hadrim.port;
  const bool tls = config.hadrim.tls;
  log::debug(kTarget, "connecting to HADRIM gRPC",
             {{"host", error::ours(host)}, {"port", port}, {"tls", tls}});

  const std::size_t pool_size = effective_pool_size(config, *reply);
  auto pool = co_await open_channel_pool(host, port, tls, pool_size, config);
  if (!pool) co_return vexa::unexpected(std::move(pool.error()));
  const error::Message text{"HADRIM gRPC channel pool connected (", pool_size, " h2 connections)"};
  log::info(kTarget, text, {{"pool_size", pool_size}});

  log::debug(kTarget, "request semaphore initialized",
             {{"hadrim_concurrent_requests", pool_size},
              {"auto_detected", config.hadrim.concurrent_requests == 0}});

  // Read from the reply before the session id is moved out of it below. The token likewise takes
  // the URL from `config` before that is moved into the client.
  const TierNumbers tiers = tier_numbers(*reply);
  auto token = auth::session::SessionToken::create(std::move(reply->session_id),
                                                   config.auth.galdor_url, creds);
  co_return std::shared_ptr<HadrimClient>(new HadrimClient(Parts{
      std::move(token), std::move(*pool), std::move(config), tiers, pool_size}));
}

void HadrimClient::stop_reconnects() const {
  for (const auto& ch : channel_pool_.channels()) ch->stop_reconnect();
}

Result<fallback::SharedRestClient> HadrimClient::rest_client_for(std::string_view base_url) const {
  return fallback::get_or_init_rest_client(*rest_clients_, base_url, &rest::RestClient::create);
}

}  // namespace quotarch::hadrim
