#include "client/quotarch_client.h"

#include <chrono>
#include <utility>

#include "observability/metrics.h"
#include "observability/process_setup.h"
#include "strevo/ring/ring.h"
#include "strevo/wake/wake.h"

namespace quotarch::client {

namespace metrics = observability::metrics;
using strevo::StrevoClient;
using strevo::StrevoConnectSettings;

namespace {

asio::awaitable<Result<std::shared_ptr<QuotarchClient>>> connect_prepared(auth::creds::Credentials creds,
                                                                          config::DirectConfig config) {
  auto historical = co_await hadrim::HadrimClient::connect(creds, config);
  if (!historical) co_return vexa::unexpected(std::move(historical.error()));
  co_return std::make_shared<QuotarchClient>(std::move(*historical), std::move(creds),
                                             std::move(config));
}

}  // namespace

// The process-wide library set-up runs here, on the caller's thread, before the coroutine is
// handed to the runtime: a fork after this returns finds no library mid-way through its set-up.
asio::awaitable<Result<std::shared_ptr<QuotarchClient>>> QuotarchClient::connect(
    auth::creds::Credentials creds, config::DirectConfig config) {
  observability::prepare_process();
  return connect_prepared(std::move(creds), std::move(config));
}

asio::awaitable<Result<std::string>> QuotarchClient::session_uuid() const {
  if (!historical_) co_return vexa::unexpected(Error::config_missing("hadrim"));
  auto snap = historical_->session_token().snapshot();
  auto s = co_await std::move(snap);
  co_return std::move(s.session_id);
}

QuotarchClient::QuotarchClient(std::shared_ptr<hadrim::HadrimClient> historical,
                               auth::creds::Credentials creds, config::DirectConfig config,
                               std::optional<TierNumbers> tiers)
    : historical_(std::move(historical)),
      creds_(std::move(creds)),
      config_(std::move(config)),
      tiers_(tiers ? *tiers : historical_ ? historical_->tiers() : TierNumbers{4, 4, 4, 4}) {}

QuotarchClient::~QuotarchClient() {
  if (stream_.release_waits()) {
    stop_streaming();
    return;
  }
  // The stopped client's joins go to a helper thread; its socket's grace and cut with them.
  auto taken = stream_.stop();
}

template <class Connect>
Result<void> QuotarchClient::start_with(Connect&& connect, LiveStream::Subscriptions carried) {
  auto ticket = stream_.begin_start();
  if (!ticket) return vexa::unexpected(std::move(ticket.error()));
  StrevoConnectSettings settings = LiveStream::carrying(stream_settings(), std::move(carried));
  settings.abort = ticket->abort;
  return stream_.start(*ticket, [&]() -> Result<std::unique_ptr<StrevoClient>> { return connect(std::as_const(settings)); });
}

Result<void> QuotarchClient::start_streaming(StreamCallback callback) {
  return start_with([&](const StrevoConnectSettings& s) { return StrevoClient::connect(s, std::move(callback)); });
}

Result<strevo::EventIterator> QuotarchClient::start_streaming_iter() {
  std::optional<strevo::EventIterator> it;
  auto r = start_with([&](const StrevoConnectSettings& s) -> Result<std::unique_ptr<StrevoClient>> {
    auto pair = StrevoClient::connect_iter(s);
    if (!pair) return vexa::unexpected(std::move(pair.error()));
    it.emplace(std::move(pair->second));
    return std::move(pair->first);
  });
  if (!r) return vexa::unexpected(std::move(r.error()));
  return std::move(*it);
}

Result<std::pair<strevo::EventIterator, std::shared_ptr<strevo::wake::WakeFd>>>
QuotarchClient::start_streaming_iter_with_wake_policy(int wake_fd, std::optional<std::size_t> max_queue_depth,
                                                      strevo::BackpressurePolicy policy) {
  std::optional<strevo::EventIterator> it;
  std::shared_ptr<strevo::wake::WakeFd> wake;
  bool handed = false;
  auto r = start_with([&](const StrevoConnectSettings& s) -> Result<std::unique_ptr<StrevoClient>> {
    handed = true;
    auto t = StrevoClient::connect_iter_with_wake_keep_handle_policy(s, wake_fd, max_queue_depth, policy);
    if (!t) return vexa::unexpected(std::move(t.error()));
    it.emplace(std::move(std::get<1>(*t)));
    wake = std::move(std::get<2>(*t));
    return std::move(std::get<0>(*t));
  });
  if (!handed) strevo::wake::close_fd(wake_fd);
  if (!r) return vexa::unexpected(std::move(r.error()));
  return std::pair{std::move(*it), std::move(wake)};
}

void QuotarchClient::stop_streaming() noexcept {
  // The last release runs the old client's destructor here: it joins the client's threads, the
  // consumer's backlog included, or hands them to "strevo-shutdown-detach" inside a callback.
  stream_.stop().client.reset();
  // Inside a callback (of any stream) nothing more is waited for: a stopped stream's consumer
  // may be in a callback of its own that waits for this one.
  if (strevo::ring::on_consumer_thread()) return;
  // Whoever stopped them (this stop, one racing it, a stop in a callback, a refused start, a
  // reader that held a stopped client a moment longer): no callback of any stopped connection
  // runs once this returns.
  (void)stream_.await_drain(std::chrono::nanoseconds::max());
}

Result<std::optional<LiveStream::Asked>> QuotarchClient::begin_reconnect(StreamCallback callback) {
  metrics::increment_counter(metrics::kStrevoReconnects, {});
  return stream_.ask_reconnect(std::move(callback));
}

Result<void> QuotarchClient::reconnect_streaming(StreamCallback callback) {
  // A live stream's new connection delivers to `callback`; the copy kept here starts a stream
  // when none streams.
  auto asked = begin_reconnect(callback);
  if (!asked) return vexa::unexpected(std::move(asked.error()));
  if (!*asked) {
    // Nothing streams: an ended stream's lists go with the new connection.
    if (auto r = start_with([&](const StrevoConnectSettings& s) { return StrevoClient::connect(s, std::move(callback)); },
                            stream_.subscriptions());
        !r) {
      return r;
    }
    *asked = stream_.carried_request();
    if (!*asked) return {};
  }
  std::vector<strevo::io_loop::Refusal> refused;
  for (;;) {
    auto served = (*asked)->client->await_reconnect((*asked)->request, std::chrono::hours(1), &refused);
    if (!served) return vexa::unexpected(std::move(served.error()));
    if (*served) break;
  }
  if (auto e = LiveStream::refused_on_reconnect(refused)) return vexa::unexpected(std::move(*e));
  return {};
}

Result<void> QuotarchClient::subscribe(const Subscription& sub) {
  auto c = live();
  if (!c) return vexa::unexpected(LiveStream::not_started());
  return c->subscribe(sub);
}

Result<void> QuotarchClient::unsubscribe(const Subscription& sub) {
  auto c = live();
  if (!c) return vexa::unexpected(LiveStream::not_started());
  return c->unsubscribe(sub);
}

Result<void> QuotarchClient::subscribe_many(const std::vector<Subscription>& subs) {
  for (const auto& s : subs) {
    if (auto r = subscribe(s); !r) return r;
  }
  return {};
}

Result<void> QuotarchClient::unsubscribe_many(const std::vector<Subscription>& subs) {
  for (const auto& s : subs) {
    if (auto r = unsubscribe(s); !r) return r;
  }
  return {};
}

Result<std::vector<strevo::io_loop::ContractEntry>> QuotarchClient::active_subscriptions() const {
  auto c = live();
  if (!c) return vexa::unexpected(LiveStream::not_started());
  return c->active_subscriptions();
}

Result<std::vector<strevo::io_loop::FullEntry>> QuotarchClient::active_full_subscriptions() const {
  auto c = live();
  if (!c) return vexa::unexpected(LiveStream::not_started());
  return c->active_full_subscriptions();
}

std::uint64_t QuotarchClient::panic_count() const noexcept {
  auto c = live();
  return c ? c->panic_count() : 0;
}

std::uint64_t QuotarchClient::dropped_event_count() const noexcept {
  auto c = live();
  return c ? c->dropped_count() : 0;
}

std::string_view QuotarchClient::tier_label(std::uint32_t tier) noexcept {
  switch (tier) {
    case 0:
      return "Free";
    case 1:
      return "Value";
    case 2:
      return "Standard";
    case 3:
      return "Pro";
    default:
      return "Unknown";
  }
}

std::array<std::string, 4> QuotarchClient::subscription_info() const {
  std::array<std::string, 4> out;
  for (std::size_t i = 0; i < 4; ++i) out[i] = std::string(tier_label(tiers_[i]));
  return out;
}

}  // namespace quotarch::client
