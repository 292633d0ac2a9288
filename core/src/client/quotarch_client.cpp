#include "client/quotarch_client.h"

#include <chrono>
#include <utility>

#include "observability/log.h"
#include "observability/metrics.h"
#include "strevo/wake/wake.h"

namespace quotarch::client {

namespace log = observability::log;
namespace metrics = observability::metrics;
using error::StrevoErrorKind;
using strevo::StrevoClient;
using strevo::StrevoConnectSettings;
using strevo::protocol::Contract;
using strevo::protocol::FullStreamKind;
using strevo::protocol::SubscriptionKind;

namespace {

constexpr std::string_view kTarget = "quotarch::client";
// How long a start waits for the sockets of stopped connections: past their stop grace and the
// cut of a peer that holds them.
constexpr std::chrono::seconds kOldSocketWait{10};

Error already_streaming() { return Error::strevo(StrevoErrorKind::ConnectionRefused, "streaming already started"); }
Error raced_ahead() {
  return Error::strevo(StrevoErrorKind::Disconnected, "stop_streaming() raced ahead of start_streaming(); start refused");
}
Error not_started() {
  return Error::strevo(StrevoErrorKind::Disconnected, "streaming not started -- call start_streaming() first");
}

std::shared_ptr<const StreamingSlot> slot_of(StreamingSlot::Tag tag, std::shared_ptr<StrevoClient> live = nullptr) {
  return std::make_shared<const StreamingSlot>(StreamingSlot{tag, std::move(live)});
}

}  // namespace

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
asio::awaitable<Result<std::shared_ptr<QuotarchClient>>> QuotarchClient::connect(
    auth::creds::Credentials creds, config::DirectConfig config) {
  auto historical = co_await hadrim::HadrimClient::connect(creds, config);
  if (!historical) co_return vexa::unexpected(std::move(historical.error()));
  co_return std::make_shared<QuotarchClient>(std::move(*historical), std::move(creds),
                                             std::move(config));
}

asio::awaitable<Result<std::string>> QuotarchClient::session_uuid() const {
  if (!historical_) co_return vexa::unexpected(Error::config_missing("hadrim"));
  auto snap = historical_->session_token().snapshot();
  auto s = co_await std::move(snap);
  co_return std::move(s.session_id);
}
#pragma GCC diagnostic pop

QuotarchClient::QuotarchClient(std::shared_ptr<hadrim::HadrimClient> historical,
                               auth::creds::Credentials creds, config::DirectConfig config,
                               std::optional<TierNumbers> tiers)
    : historical_(std::move(historical)),
      creds_(std::move(creds)),
      config_(std::move(config)),
      tiers_(tiers ? *tiers : historical_ ? historical_->tiers() : TierNumbers{4, 4, 4, 4}),
      streaming_(slot_of(StreamingSlot::Tag::Idle)) {}

QuotarchClient::~QuotarchClient() { stop_streaming(); }

std::shared_ptr<StrevoClient> QuotarchClient::live() const {
  const SlotPtr cur = streaming_.load(std::memory_order_acquire);
  return cur->tag == StreamingSlot::Tag::Live ? cur->live : nullptr;
}

bool QuotarchClient::is_streaming() const noexcept {
  return streaming_.load(std::memory_order_acquire)->tag == StreamingSlot::Tag::Live;
}

Result<void> QuotarchClient::install_live(std::shared_ptr<StrevoClient> client, std::uint64_t expected) {
  const SlotPtr value = slot_of(StreamingSlot::Tag::Live, std::move(client));
  SlotPtr cur = streaming_.load(std::memory_order_acquire);
  for (;;) {
    const bool take = cur->tag != StreamingSlot::Tag::Live && generation_.load(std::memory_order_acquire) == expected;
    if (streaming_.compare_exchange_weak(cur, take ? value : cur, std::memory_order_acq_rel,
                                         std::memory_order_acquire)) {
      break;
    }
  }
  if (cur->tag == StreamingSlot::Tag::Live) return vexa::unexpected(already_streaming());
  if (streaming_.load(std::memory_order_acquire) == value) return {};
  return vexa::unexpected(raced_ahead());
}

// The refused client (`value`'s) is released by the caller when `install_live` fails: its
// destructor shuts it down and joins its threads.
template <class Connect>
Result<std::shared_ptr<StrevoClient>> QuotarchClient::start_with(Connect&& connect) {
  // The cutoff before the generation: a stop that this start's generation missed has not yet
  // swapped the cutoff either, so it cuts this connect.
  auto abort = connecting_.load(std::memory_order_acquire);
  const std::uint64_t expected = generation_.load(std::memory_order_acquire);
  // A server that allows one connection per account refuses a login that overlaps the last one
  // for good: log in only once every stopped connection's socket is closed (a stop made on the
  // consumer thread leaves that to "strevo-shutdown-detach"). A stop ends this wait too.
  if (!retired_.await_closed(kOldSocketWait, abort.get())) {
    if (abort->is_cut()) return vexa::unexpected(raced_ahead());
    log::warn(kTarget, "a stopped streaming connection still has its socket open; logging in anyway");
  }
  StrevoConnectSettings settings = StrevoConnectSettings::from_config(config_, creds_);
  settings.abort = std::move(abort);
  auto connected = connect(std::as_const(settings));
  if (!connected) {
    if (generation_.load(std::memory_order_acquire) != expected) return vexa::unexpected(raced_ahead());
    return vexa::unexpected(std::move(connected.error()));
  }
  std::shared_ptr<StrevoClient> client = std::move(*connected);
  if (auto r = install_live(client, expected); !r) return vexa::unexpected(std::move(r.error()));
  return client;
}

Result<void> QuotarchClient::start_streaming(StreamCallback callback) {
  if (is_streaming()) return vexa::unexpected(already_streaming());
  auto r = start_with([&](const StrevoConnectSettings& s) { return StrevoClient::connect(s, std::move(callback)); });
  if (!r) return vexa::unexpected(std::move(r.error()));
  return {};
}

Result<strevo::EventIterator> QuotarchClient::start_streaming_iter() {
  if (is_streaming()) return vexa::unexpected(already_streaming());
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
  if (is_streaming()) {
    strevo::wake::close_fd(wake_fd);
    return vexa::unexpected(already_streaming());
  }
  std::optional<strevo::EventIterator> it;
  std::shared_ptr<strevo::wake::WakeFd> wake;
  auto r = start_with([&](const StrevoConnectSettings& s) -> Result<std::unique_ptr<StrevoClient>> {
    auto t = StrevoClient::connect_iter_with_wake_keep_handle_policy(s, wake_fd, max_queue_depth, policy);
    if (!t) return vexa::unexpected(std::move(t.error()));
    it.emplace(std::move(std::get<1>(*t)));
    wake = std::move(std::get<2>(*t));
    return std::move(std::get<0>(*t));
  });
  if (!r) return vexa::unexpected(std::move(r.error()));
  return std::pair{std::move(*it), std::move(wake)};
}

std::shared_ptr<StrevoClient> QuotarchClient::retire_live() noexcept {
  generation_.fetch_add(1, std::memory_order_acq_rel);
  connecting_.exchange(std::make_shared<strevo::connection::SocketCutoff>(), std::memory_order_acq_rel)->cut();
  SlotPtr prev;
  {
    // The swap and the entry in the retired list as one step: a stop that finds the slot
    // already Stopped finds the connection another stop took out of it in the list too.
    std::lock_guard l(retire_mu_);
    prev = streaming_.exchange(slot_of(StreamingSlot::Tag::Stopped), std::memory_order_acq_rel);
    if (prev->tag != StreamingSlot::Tag::Live || !prev->live) return nullptr;
    retired_.add(prev->live->drained(), prev->live->socket_closed(), prev->live->consumer_thread(),
                 prev->live->io_thread());
  }
  prev->live->shutdown();
  return prev->live;
}

void QuotarchClient::stop_streaming() noexcept {
  std::shared_ptr<StrevoClient> old = retire_live();
  // The last release runs the old client's destructor here: it joins the client's threads, the
  // consumer's backlog included, or hands them to "strevo-shutdown-detach" on one of them.
  old.reset();
  // On a retired connection's own thread nothing may wait for a drain: its own comes only
  // after the callback on it has returned.
  if (retired_.on_retired_thread()) return;
  // Whoever retired them (this stop, one racing it, a stop in a callback, a Python stop that
  // left its drain, a reader that held a stopped client a moment longer): no callback of any
  // stopped connection runs once this returns.
  (void)retired_.await_drain(std::chrono::nanoseconds::max());
}

void QuotarchClient::stop_streaming_leaving_drain() noexcept {
  std::shared_ptr<StrevoClient> old = retire_live();
  if (!old) return;
  if (!old->close_socket()) {
    log::warn(kTarget, "stopped streaming connection still has its socket open", {{"server", old->server_addr()}});
  }
  release_detached(std::move(old));
}

Result<void> QuotarchClient::reconnect_streaming(StreamCallback callback) {
  return reconnect_with(std::move(callback), false);
}

Result<void> QuotarchClient::reconnect_streaming_leaving_drain(StreamCallback callback) {
  return reconnect_with(std::move(callback), true);
}

Result<void> QuotarchClient::reconnect_with(StreamCallback callback, bool leave_drain) {
  metrics::increment_counter(metrics::kStrevoReconnects, {});
  std::vector<strevo::io_loop::ContractEntry> contracts;
  std::vector<strevo::io_loop::FullEntry> full;
  if (auto c = live()) {
    contracts = c->active_subscriptions();
    full = c->active_full_subscriptions();
  }
  if (leave_drain) {
    stop_streaming_leaving_drain();
  } else {
    stop_streaming();
  }
  if (is_streaming()) return vexa::unexpected(already_streaming());
  auto r = start_with([&](const StrevoConnectSettings& s) { return StrevoClient::connect(s, std::move(callback)); });
  if (!r) return vexa::unexpected(std::move(r.error()));
  return restore_subscriptions(contracts, full);
}

Result<void> QuotarchClient::restore_subscriptions(const std::vector<strevo::io_loop::ContractEntry>& contracts,
                                                   const std::vector<strevo::io_loop::FullEntry>& full) {
  std::vector<Error::FailedSubscription> failed;
  for (const auto& [kind, contract] : contracts) {
    if (auto r = subscribe(Subscription::PerContract{contract, kind}); !r) {
      log::warn(kTarget, "failed to re-subscribe after reconnect",
                {{"kind", strevo::protocol::debug_name(kind)},
                 {"contract", strevo::protocol::to_string(contract)},
                 {"error", r.error().to_string()}});
      failed.emplace_back(kind, contract);
    }
  }
  for (const auto& [kind, sec_type] : full) {
    const FullStreamKind fk = kind == SubscriptionKind::Trade ? FullStreamKind::Trades : FullStreamKind::OpenInterest;
    if (auto r = subscribe(Subscription::full(sec_type, fk)); !r) {
      log::warn(kTarget, "failed to re-subscribe full-type after reconnect",
                {{"kind", strevo::protocol::debug_name(kind)},
                 {"sec_type", sec_type.name()},
                 {"error", r.error().to_string()}});
      failed.emplace_back(kind, Contract{"", sec_type, {}, {}, {}});
    }
  }
  if (failed.empty()) return {};
  return vexa::unexpected(Error::partial_reconnect(std::move(failed)));
}

Result<void> QuotarchClient::subscribe(const Subscription& sub) {
  auto c = live();
  if (!c) return vexa::unexpected(not_started());
  return c->subscribe(sub);
}

Result<void> QuotarchClient::unsubscribe(const Subscription& sub) {
  auto c = live();
  if (!c) return vexa::unexpected(not_started());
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
  if (!c) return vexa::unexpected(not_started());
  return c->active_subscriptions();
}

Result<std::vector<strevo::io_loop::FullEntry>> QuotarchClient::active_full_subscriptions() const {
  auto c = live();
  if (!c) return vexa::unexpected(not_started());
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
