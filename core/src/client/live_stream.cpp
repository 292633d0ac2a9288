#include "client/live_stream.h"

#include <new>
#include <optional>
#include <utility>

#include "error/text.h"
#include "observability/log.h"

namespace quotarch::client {

namespace log = observability::log;
using error::StrevoErrorKind;
using strevo::StrevoClient;

namespace {

constexpr std::string_view kLogTarget = "quotarch::client";
constexpr std::string_view kAlready = "streaming already started";
// How long a start waits for the sockets of stopped connections: past their stop grace and the
// cut of a peer that holds them.
constexpr std::chrono::seconds kOldSocketWait{10};

}  // namespace

Error LiveStream::not_started() {
  return Error::strevo(StrevoErrorKind::Disconnected, "streaming not started -- call start_streaming() first");
}

Error LiveStream::already_streaming() { return Error::strevo(StrevoErrorKind::ConnectionRefused, error::ours(kAlready)); }

Error LiveStream::raced_ahead() {
  return Error::strevo(StrevoErrorKind::Disconnected, "stop_streaming() raced ahead of start_streaming(); start refused");
}

bool LiveStream::is_already_streaming(const Error& e) {
  const auto* s = e.get_if<Error::Strevo>();
  return s && s->kind == StrevoErrorKind::ConnectionRefused && s->message == kAlready;
}

void LiveStream::retire(const std::shared_ptr<StrevoClient>& c) {
  retired_.add(c->drained(), c->socket_closed());
  if (!release_waits()) c->join_off_thread();
}

void LiveStream::release(std::shared_ptr<StrevoClient> c) const {
  if (!c) return;
  // Without waiting releases, the client's destructor hands its joins to a thread of its own.
  if (!release_waits()) c->join_off_thread();
  c.reset();
}

Result<LiveStream::Ticket> LiveStream::begin_start() {
  (void)retired_.prune();
  Taken ended;
  Ticket t;
  bool refused = false;
  {
    std::lock_guard l(mu_);
    if (phase_ == Phase::Live && live_ && live_->end_cause()) {
      // Ended on its own: retired as a stop would, so that this start may go on.
      retire(live_);
      ended = Taken{std::move(live_), std::move(keep_)};
      phase_ = Phase::Ended;
    }
    refused = phase_ == Phase::Live || phase_ == Phase::Connecting;
    if (!refused) {
      phase_ = Phase::Connecting;
      t = Ticket{generation_, connecting_};
    }
  }
  // Nothing is shut down or let go under the lock: a shutdown logs, a release may run a
  // destructor of the caller's.
  if (ended.client) ended.client->shutdown();
  release(std::move(ended.client));
  if (refused) return vexa::unexpected(already_streaming());
  return t;
}

Result<void> LiveStream::start(const Ticket& t, const Connect& connect, std::shared_ptr<void> keep) {
  auto over = [&] { return t.abort->is_cut(); };
  auto settle_failed = [&] {
    std::lock_guard l(mu_);
    if (generation_ == t.generation && phase_ == Phase::Connecting) phase_ = Phase::Stopped;
  };
  // A server that allows one connection per account refuses a login that overlaps the last one
  // for good: log in only once every stopped connection's socket is closed. A stop ends this
  // wait too.
  if (!retired_.await_closed(kOldSocketWait, t.abort.get())) {
    if (over()) {
      settle_failed();
      return vexa::unexpected(raced_ahead());
    }
    log::warn(kLogTarget, "a stopped streaming connection still has its socket open; logging in anyway");
  }
  // A connect that throws (memory ran out on the way) fails this start as any failed connect
  // does: the phase is settled, so the next start is not refused as already started.
  std::optional<decltype(connect())> attempt;
  try {
    attempt.emplace(connect());
  } catch (const std::bad_alloc&) {
    settle_failed();
    if (over()) return vexa::unexpected(raced_ahead());
    return vexa::unexpected(Error::out_of_memory());
  } catch (...) {
    settle_failed();
    throw;
  }
  auto& connected = *attempt;
  if (!connected) {
    settle_failed();
    if (over()) return vexa::unexpected(raced_ahead());
    return vexa::unexpected(std::move(connected.error()));
  }
  std::shared_ptr<StrevoClient> client = std::move(*connected);
  {
    std::lock_guard l(mu_);
    if (generation_ == t.generation && phase_ == Phase::Connecting && !over()) {
      if (!release_waits()) client->join_off_thread();
      live_ = std::move(client);
      keep_ = std::move(keep);
      phase_ = Phase::Live;
      return {};
    }
    // A stop ran since begin_start (it cannot have seen this client): retired here, so that
    // the next start waits for its socket and await_drain for its threads.
    retire(client);
  }
  client->shutdown();
  release(std::move(client));
  keep.reset();
  return vexa::unexpected(raced_ahead());
}

LiveStream::Taken LiveStream::stop() noexcept {
  Taken taken;
  {
    std::lock_guard l(mu_);
    ++generation_;
    std::exchange(connecting_, std::make_shared<strevo::connection::SocketCutoff>())->cut();
    if (live_) {
      retire(live_);
    } else {
      (void)retired_.prune();
    }
    taken.client = std::move(live_);
    taken.keep = std::move(keep_);
    phase_ = Phase::Stopped;
  }
  if (taken.client) taken.client->shutdown();
  return taken;
}

LiveStream::Phase LiveStream::phase() const {
  std::lock_guard l(mu_);
  if (phase_ == Phase::Live && live_ && live_->end_cause()) return Phase::Ended;
  return phase_;
}

std::shared_ptr<StrevoClient> LiveStream::live() const {
  std::lock_guard l(mu_);
  return live_;
}

bool LiveStream::is_streaming() const { return phase() == Phase::Live; }

std::shared_ptr<void> LiveStream::kept() const {
  std::lock_guard l(mu_);
  return keep_;
}

std::optional<strevo::io_loop::EndCause::Value> LiveStream::end_cause() const {
  auto c = live();
  if (!c) return std::nullopt;
  return c->end_cause();
}

LiveStream::Subscriptions LiveStream::subscriptions() const {
  auto c = live();
  if (!c) return {};
  return {c->active_subscriptions(), c->active_full_subscriptions()};
}

strevo::StrevoConnectSettings LiveStream::carrying(strevo::StrevoConnectSettings settings, Subscriptions saved) {
  settings.carried_contracts = std::move(saved.contracts);
  settings.carried_full = std::move(saved.full);
  return settings;
}

Result<std::optional<LiveStream::Asked>> LiveStream::ask_reconnect(strevo::EventCallback callback) const {
  auto c = live();
  if (!c || c->end_cause()) return std::nullopt;
  auto n = c->request_reconnect(std::move(callback));
  if (n) return Asked{std::move(c), *n};
  // Ended on its own since: started anew as one found ended.
  if (c->end_cause()) return std::nullopt;
  return vexa::unexpected(std::move(n.error()));
}

std::optional<LiveStream::Asked> LiveStream::carried_request() const {
  auto c = live();
  if (!c || c->carried_request() == 0) return std::nullopt;
  const std::uint64_t n = c->carried_request();
  return Asked{std::move(c), n};
}

std::optional<Error> LiveStream::refused_on_reconnect(const std::vector<strevo::io_loop::Refusal>& refused) {
  if (refused.empty()) return std::nullopt;
  std::vector<Error::FailedSubscription> failed;
  failed.reserve(refused.size());
  for (const auto& r : refused) {
    if (const auto* c = std::get_if<strevo::io_loop::ContractEntry>(&r.entry)) {
      failed.emplace_back(c->first, c->second);
    } else {
      const auto& f = std::get<strevo::io_loop::FullEntry>(r.entry);
      failed.emplace_back(f.first, strevo::protocol::Contract{"", f.second, {}, {}, {}});
    }
  }
  return Error::partial_reconnect(std::move(failed));
}

std::string LiveStream::failed_text(const Error::FailedSubscription& f) {
  const auto kind = strevo::protocol::debug_name(f.first);
  if (f.second.symbol.empty()) return "full-stream " + std::string(kind) + " " + std::string(f.second.sec_type.name());
  return "per-contract " + std::string(kind) + " " + strevo::protocol::to_string(f.second);
}

std::string LiveStream::failed_list_text(const std::vector<Error::FailedSubscription>& failed) {
  std::string names;
  for (std::size_t i = 0; i < failed.size() && i < kNamedFailures; ++i) {
    if (i > 0) names += ", ";
    names += failed_text(failed[i]);
  }
  if (failed.size() > kNamedFailures) {
    names += error::cat(" and ", failed.size() - kNamedFailures, " more");
  }
  return names;
}

}  // namespace quotarch::client
