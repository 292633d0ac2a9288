#include "strevo/client/client.h"

#include <unistd.h>

#include <algorithm>
#include <functional>
#include <limits>
#include <new>
#include <stdexcept>
#include <system_error>

#include "common/deadline.h"
#include "common/fork_gate.h"
#include "common/thread_name.h"
#include "observability/log.h"
#include "strevo/client/joiner.h"
#include "strevo/io_loop/io_loop.h"
#include "strevo/io_loop/login.h"
#include "strevo/protocol/wire.h"
#include "strevo/thread_start.h"

namespace quotarch::strevo {

namespace log = observability::log;
using error::StrevoErrorKind;
using io_loop::SharedState;
using vexa::types::enums::SecType;

namespace {

constexpr std::string_view kTarget = "quotarch::strevo";
constexpr std::size_t kMaxSymbolBytes = 16;

Error disconnected(error::Message text) { return Error::strevo(StrevoErrorKind::Disconnected, std::move(text)); }

std::int64_t clamp_i64(std::uint64_t v) {
  return v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
             ? std::numeric_limits<std::int64_t>::max()
             : static_cast<std::int64_t>(v);
}

Result<void> check_range(std::string_view key, std::uint64_t v, std::int64_t lo, std::int64_t hi) {
  const std::int64_t value = clamp_i64(v);
  if (value < lo || value > hi) return vexa::unexpected(Error::config_out_of_range(error::ours(key), value, lo, hi));
  return {};
}

Result<void> check_size(std::string_view key, std::size_t size) {
  if (auto problem = config::ring_size_problem(size)) return vexa::unexpected(Error::config_invalid(error::ours(key), std::move(*problem)));
  return {};
}

Result<void> check_settings(const StrevoConnectSettings& s) {
  if (auto r = check_size("strevo.ring_size", s.ring_size); !r) return r;
  if (auto r = check_range("strevo.read_timeout_ms", s.read_timeout_ms, 100, 60000); !r) return r;
  if (auto r = check_range("strevo.connect_timeout_ms", s.connect_timeout_ms, 1000, 60000); !r) return r;
  if (auto r = check_range("strevo.login_timeout_ms", s.login_timeout_ms, 1000, 600000); !r) return r;
  return check_range("strevo.ping_interval_ms", s.ping_interval_ms, 100, 300000);
}

// Whether `entries` events could fit this machine's memory at all.
bool fits_the_machine(std::size_t entries) noexcept {
  const long pages = ::sysconf(_SC_PHYS_PAGES), page = ::sysconf(_SC_PAGESIZE);
  if (pages <= 0 || page <= 0) return true;
  const std::uint64_t bytes = static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page);
  return entries <= bytes / sizeof(events::StrevoEvent);
}

// Runs `make`, an allocation of `size` events sized by the setting `key`: a size no memory of
// this machine could hold is that setting's error, and every start meets it before anything
// connects; one that could, refused, is memory running out.
template <class F>
auto allocate_sized(std::string_view key, std::size_t size, F&& make) -> Result<decltype(make())> {
  try {
    return make();
  } catch (const std::bad_array_new_length&) {
  } catch (const std::bad_alloc&) {
    if (fits_the_machine(size)) return vexa::unexpected(Error::out_of_memory());
  } catch (const std::length_error&) {
  }
  return vexa::unexpected(
      Error::config_invalid(error::ours(key), {"ring_size ", size, " is too large to allocate"}));
}

// How long a stop lets "strevo-io" write STOP and end before its sockets are shut down.
constexpr std::chrono::seconds kStopGrace{1};

// Gives "strevo-io" its grace to write STOP and close its socket. A peer that holds it past
// the grace (a write it does not read, a login it does not answer) has the sockets shut down
// under it, which fails the blocked call; then waits up to `after_cut` more. True once closed.
bool await_socket_closed(SharedState& shared, std::chrono::nanoseconds after_cut) {
  if (shared.socket_closed.pause(kStopGrace)) return true;
  shared.cutoff->cut();
  return shared.socket_closed.pause(after_cut);
}

// A stopped client's threads, shared with the helper that joins them, so that a helper that
// cannot be started leaves them here to be let go of.
struct StreamThreads {
  std::optional<std::thread> io;
  std::optional<std::thread> ping;
};

// Joins the ping thread, then the I/O thread (after its socket's grace). The threads raise
// `drained` themselves as they end.
void join_streaming_threads(StreamThreads& t, SharedState& shared) {
  if (t.ping && t.ping->joinable()) t.ping->join();
  if (t.io && t.io->joinable()) {
    (void)await_socket_closed(shared, std::chrono::nanoseconds::zero());
    t.io->join();
  }
}

// Hands the joins to "strevo-shutdown-detach" (strevo/client/joiner.h), or to a thread of their
// own when that one is not running. Without a thread for them, the sockets are shut down now (no
// grace: nobody would end it) and the threads are let go; they end on their own.
void hand_off_joins(std::shared_ptr<StreamThreads> threads, std::shared_ptr<SharedState> shared,
                    const std::string& server) {
  try {
    std::function<void()> job = [threads, shared] { join_streaming_threads(*threads, *shared); };
    if (joiner::hand_off(job)) return;
    common::start_thread([job = std::move(job)] {
      common::name_this_thread("strevo-shutdown-detach");
      job();
    }).detach();
    return;
  } catch (const std::system_error& e) {
    log::warn(kTarget,
              "failed to spawn strevo-shutdown-detach; the stopped connection's sockets are shut down now and its "
              "threads end on their own",
              {{"server", error::ours(server)}, {"error", error::ours(e.what())}});
  } catch (const std::bad_alloc&) {
    log::warn(kTarget,
              "no memory to hand the joins to strevo-shutdown-detach; the stopped connection's sockets are shut down "
              "now and its threads end on their own",
              {{"server", error::ours(server)}});
  }
  shared->cutoff->cut();
  if (threads->ping && threads->ping->joinable()) threads->ping->detach();
  if (threads->io && threads->io->joinable()) threads->io->detach();
}

}  // namespace

StrevoConnectSettings StrevoConnectSettings::from_config(const config::DirectConfig& c,
                                                         const auth::creds::Credentials& credentials) {
  StrevoConnectSettings s;
  s.reconnect_policy = c.reconnect_policy;
  s.credentials = &credentials;
  s.hosts = c.strevo.hosts;
  s.ring_size = c.strevo.ring_size;
  s.reconnect_wait_ms = c.reconnect_wait_ms;
  s.reconnect_wait_rate_limited_ms = c.reconnect_wait_rate_limited_ms;
  s.connect_timeout_ms = c.strevo.connect_timeout_ms;
  s.read_timeout_ms = c.strevo.timeout_ms;
  s.ping_interval_ms = c.strevo.ping_interval_ms;
  s.login_timeout_ms = c.strevo.login_timeout_ms;
  s.flush_each_command = c.strevo.flush_each_command;
  s.derive_ohlcvc = c.strevo.derive_ohlcvc;
  return s;
}

// --- EventIterator

TryNextResult EventIterator::try_next() {
  if (auto e = queue_->try_pop()) return {std::move(*e)};
  if (!ended()) return {TryNextResult::Empty{}};
  if (auto e = queue_->try_pop()) return {std::move(*e)};
  return {TryNextResult::Closed{}};
}

NextTimeoutResult EventIterator::next_timeout(std::chrono::nanoseconds timeout) {
  // A push, the consumer's end and close() wake a sleeping reader; a flag raised some other way
  // is seen within this long.
  constexpr std::chrono::nanoseconds kFlagLook = std::chrono::milliseconds(50);
  const auto deadline = common::deadline_from_now(timeout);
  common::WaitWord& readers = queue_->readers();
  for (;;) {
    if (auto e = queue_->try_pop()) return {std::move(*e)};
    if (ended()) {
      if (auto e = queue_->try_pop()) return {std::move(*e)};
      return {NextTimeoutResult::Closed{}};
    }
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return {NextTimeoutResult::Timeout{}};
    const std::uint32_t token = readers.prepare();
    if (queue_->size() > 0 || ended()) {
      readers.cancel();
      continue;
    }
    readers.wait(token, std::min<std::chrono::nanoseconds>(deadline - now, kFlagLook));
  }
}

// --- connect

Result<std::unique_ptr<StrevoClient>> StrevoClient::connect(const StrevoConnectSettings& settings,
                                                            EventCallback callback) {
  return connect_with_delivery(settings, delivery::Callback{std::move(callback)});
}

Result<std::pair<std::unique_ptr<StrevoClient>, EventIterator>> StrevoClient::connect_iter(
    const StrevoConnectSettings& settings) {
  if (auto r = check_size("strevo.ring_size", settings.ring_size); !r) return vexa::unexpected(std::move(r.error()));
  auto queue = allocate_sized("strevo.ring_size", settings.ring_size,
                              [&] { return std::make_shared<EventQueue>(settings.ring_size); });
  if (!queue) return vexa::unexpected(std::move(queue.error()));
  auto closed = std::make_shared<std::atomic<bool>>(false);
  auto finished = std::make_shared<std::atomic<bool>>(false);
  auto client = connect_with_delivery(
      settings, delivery::Queue{nullptr, *queue, finished, BackpressurePolicy::DropNewest, closed, nullptr});
  if (!client) return vexa::unexpected(std::move(client.error()));
  auto cause = (*client)->end_cause_cell();
  return std::pair{std::move(*client), EventIterator(std::move(*queue), closed, finished, std::move(cause))};
}

Result<std::tuple<std::unique_ptr<StrevoClient>, EventIterator, std::shared_ptr<wake::WakeFd>>>
StrevoClient::connect_iter_with_wake_keep_handle_policy(const StrevoConnectSettings& settings, int wake_fd,
                                                        std::optional<std::size_t> max_queue_depth,
                                                        BackpressurePolicy policy) {
  const auto depth_ok = max_queue_depth ? check_size("strevo.max_queue_depth", *max_queue_depth)
                                        : check_size("strevo.ring_size", settings.ring_size);
  if (!depth_ok) {
    wake::close_fd(wake_fd);
    return vexa::unexpected(std::move(depth_ok.error()));
  }
  const std::size_t depth = max_queue_depth.value_or(settings.ring_size);
  auto queue = allocate_sized(max_queue_depth ? "strevo.max_queue_depth" : "strevo.ring_size", depth,
                              [&] { return std::make_shared<EventQueue>(depth); });
  if (!queue) {
    wake::close_fd(wake_fd);
    return vexa::unexpected(std::move(queue.error()));
  }
  auto closed = std::make_shared<std::atomic<bool>>(false);
  auto finished = std::make_shared<std::atomic<bool>>(false);
  auto wake = std::make_shared<wake::WakeFd>(wake_fd);  // closes the descriptor with its last holder
  auto client = connect_with_delivery(settings, delivery::Queue{wake, *queue, finished, policy, closed, nullptr});
  if (!client) return vexa::unexpected(std::move(client.error()));
  auto cause = (*client)->end_cause_cell();
  return std::tuple{std::move(*client), EventIterator(std::move(*queue), closed, finished, std::move(cause)),
                    std::move(wake)};
}

Result<std::unique_ptr<StrevoClient>> StrevoClient::connect_with_delivery(const StrevoConnectSettings& settings,
                                                                          Delivery delivery) {
  if (auto r = check_settings(settings); !r) return vexa::unexpected(std::move(r.error()));
  if (!settings.credentials) {
    return vexa::unexpected(Error::config_missing("strevo.credentials"));
  }
  auto ring = allocate_sized("strevo.ring_size", settings.ring_size, [&] { return ring::allocate_ring(settings.ring_size); });
  if (!ring) return vexa::unexpected(std::move(ring.error()));
  // The login's bound covers the connect and the TLS handshake too.
  const std::chrono::milliseconds login_timeout(settings.login_timeout_ms);
  const auto deadline = io_loop::login::login_deadline(login_timeout);
  auto conn = connection::connect_to_servers(settings.hosts, std::chrono::milliseconds(settings.connect_timeout_ms),
                                             std::chrono::milliseconds(settings.read_timeout_ms), settings.abort,
                                             deadline);
  if (!conn) {
    return vexa::unexpected(io_loop::login::bounded_connect_error(std::move(conn.error()), login_timeout, deadline));
  }
  return connect_with_stream(std::move(conn->first), std::move(conn->second), settings, std::move(delivery),
                             std::move(*ring), deadline);
}

Result<std::unique_ptr<StrevoClient>> StrevoClient::connect_with_stream(
    std::unique_ptr<connection::TlsStream> stream, std::string server, const StrevoConnectSettings& settings,
    Delivery delivery, std::shared_ptr<ring::RingShared> ring, std::chrono::steady_clock::time_point login_deadline) {
  auto session = io_loop::login::log_in(*stream, server, *settings.credentials,
                                        std::chrono::milliseconds(settings.login_timeout_ms),
                                        std::chrono::milliseconds(settings.read_timeout_ms), login_deadline);
  const bool aborted = settings.abort && settings.abort->is_cut();
  if (!session || aborted) {
    stream->close();
    return vexa::unexpected(aborted ? connection::connect_cancelled() : std::move(session.error()));
  }
  auto shared = std::make_shared<SharedState>();
  const bool carrying = !settings.carried_contracts.empty() || !settings.carried_full.empty();
  {
    std::scoped_lock l(shared->contract_subscriptions.mu, shared->full_subscriptions.mu);
    for (const auto& e : settings.carried_contracts) shared->contract_subscriptions.push_back(e);
    for (const auto& e : settings.carried_full) shared->full_subscriptions.push_back(e);
  }
  // What is carried is sent as a re-subscription; its answers serve this request.
  const std::uint64_t carried_request = carrying ? shared->reconnects.ask() : 0;
  if (auto* q = std::get_if<delivery::Queue>(&delivery)) {
    q->stopping = std::shared_ptr<const std::atomic<bool>>(shared, &shared->stop_requested);
  }
  stream->attach_cutoff(shared->cutoff);
  auto [sender, receiver] = io_loop::command_channel();
  ring::ConsumerShared counters{
      std::shared_ptr<ring::ThreadIdCell>(shared, &shared->consumer_thread_id),
      std::shared_ptr<std::atomic<std::uint64_t>>(shared, &shared->callback_panics),
      std::shared_ptr<std::atomic<std::uint64_t>>(shared, &shared->dropped_events),
      std::shared_ptr<ring::CallbackSwitches>(shared, &shared->callback_switches)};
  auto producer = ring::build_consumer_producer(std::move(delivery), std::move(counters), std::move(ring));
  if (!producer) {
    stream->close();
    return vexa::unexpected(std::move(producer.error()));
  }
  io_loop::IoLoopArgs args{
      .stream = std::move(stream),
      .commands = std::move(receiver),
      .producer = std::move(*producer),
      .held = std::move(session->held),
      .permissions = std::move(session->permissions),
      .server = server,
      .credentials = *settings.credentials,
      .hosts = settings.hosts,
      .policy = settings.reconnect_policy,
      .reconnect_wait_ms = settings.reconnect_wait_ms,
      .reconnect_wait_rate_limited_ms = settings.reconnect_wait_rate_limited_ms,
      .read_timeout = std::chrono::milliseconds(settings.read_timeout_ms),
      .connect_timeout = std::chrono::milliseconds(settings.connect_timeout_ms),
      .login_timeout = std::chrono::milliseconds(settings.login_timeout_ms),
      .flush_each_command = settings.flush_each_command,
      .derive_ohlcvc = settings.derive_ohlcvc,
      .resubscribe_at_start = carrying,
      .shared = shared,
  };
  auto client = spawn_io_and_assemble(std::move(args), std::move(sender), std::move(server),
                                      std::chrono::milliseconds(settings.ping_interval_ms));
  if (client) (*client)->carried_request_ = carried_request;
  return client;
}

Result<std::unique_ptr<StrevoClient>> StrevoClient::spawn_io_and_assemble(io_loop::IoLoopArgs args,
                                                                          io_loop::CommandSender sender,
                                                                          std::string server,
                                                                          std::chrono::milliseconds ping_interval) {
  auto shared = args.shared;
  std::unique_ptr<StrevoClient> client(new StrevoClient());
  client->shared_ = shared;
  client->server_addr_ = std::move(server);
  joiner::start();  // now, so that this stream's stop need start no thread
  // Both threads count down as they end; the last raises `drained`.
  shared->threads_running.store(2, std::memory_order_release);
  // The I/O thread goes on into its loop once both threads are started: the start returns as
  // soon after as it did when starting a thread did not wait for it.
  std::optional<common::HeldThread> io;
  try {
    auto boxed = std::make_unique<io_loop::IoLoopArgs>(std::move(args));
    io.emplace(common::start_thread_held([a = std::move(boxed), shared]() mutable {
      common::name_this_thread("strevo-io");
      io_loop::io_loop(std::move(*a));
      a.reset();
      shared->io_ended.raise();
      shared->thread_ended();
    }));
    client->io_handle_.emplace(io->take());
  } catch (const std::system_error& e) {
    client->shared_ = nullptr;  // nothing runs: nothing to stop
    return vexa::unexpected(thread_start_error(e, "failed to spawn strevo-io thread: "));
  }
  client->cmd_tx_ = sender;
  try {
    client->ping_handle_.emplace(common::start_thread([tx = std::move(sender), shared, ping_interval]() mutable {
      common::name_this_thread("strevo-ping");
      io_loop::ping_loop(std::move(tx), shared, ping_interval);
      shared->thread_ended();
    }));
  } catch (const std::system_error& e) {
    // The I/O thread runs: the client's release stops it, off this thread (its consumer may
    // be in a callback that waits for whoever started it).
    io->go();
    shared->thread_ended();
    client->join_off_thread();
    return vexa::unexpected(thread_start_error(e, "failed to spawn strevo-ping thread: "));
  }
  return client;
}

// --- operations

Result<void> StrevoClient::check_connected() const {
  const bool shut = shared_->shutdown.raised();
  // While an owner's reconnect waits for its re-login, a change goes out with the new connection.
  if (!shut && (shared_->authenticated.load(std::memory_order_acquire) || shared_->reconnects.pending())) return {};
  // A stream that ended on its own says why, in one text whichever way it ended (a give-up
  // leaves the shutdown flag down, a final refusal raises it): the pull iterator's.
  if (auto cause = shared_->end_cause.get()) return vexa::unexpected(disconnected(error::ours(cause->ended())));
  return vexa::unexpected(disconnected(shut ? error::Message("client is shut down") : error::Message("not authenticated")));
}

// The stream's end (a stop, or one on its own) as the error of a call.
Error StrevoClient::ended_error() const {
  if (auto cause = shared_->end_cause.get()) return disconnected(error::ours(cause->ended()));
  return disconnected("client is shut down");
}

Result<std::uint64_t> StrevoClient::request_reconnect(EventCallback callback) {
  if (shared_->shutdown.raised() || shared_->end_cause.get()) return vexa::unexpected(ended_error());
  shared_->dropped_events.store(0, std::memory_order_relaxed);
  shared_->callback_panics.store(0, std::memory_order_relaxed);
  const std::uint64_t n = shared_->reconnects.ask(std::move(callback));
  if (auto r = send_cmd(io_loop::command::Reconnect{n}); !r) return vexa::unexpected(std::move(r.error()));
  return n;
}

Result<bool> StrevoClient::await_reconnect(std::uint64_t n, std::chrono::nanoseconds d,
                                           std::vector<io_loop::Refusal>* refused) {
  using Outcome = io_loop::ReconnectRequests::Outcome;
  switch (shared_->reconnects.await(n, d, refused)) {
    case Outcome::Served:
      return true;
    case Outcome::Waiting:
      return false;
    case Outcome::Ended:
      break;
  }
  return vexa::unexpected(ended_error());
}

Result<void> StrevoClient::send_cmd(io_loop::IoCommand cmd) {
  std::lock_guard l(cmd_mu_);
  if (!cmd_tx_.send(std::move(cmd))) return vexa::unexpected(disconnected("I/O thread has exited"));
  return {};
}

template <class T>
Result<void> StrevoClient::change_list(io_loop::GuardedList<T>& list, io_loop::command::List which, std::uint8_t code,
                                       std::vector<std::uint8_t> payload, std::int32_t req_id, const T& entry,
                                       bool remove) {
  // The frame is queued and the list changed in one hold of the list's lock: a re-subscription
  // that copies the list then knows which queued frames it covers, and the answer to a
  // subscribe finds the entry it added by the change's number (shared.h).
  std::lock_guard l(list.mu);
  const std::uint64_t change = list.next_change();
  if (auto r = send_cmd(io_loop::command::WriteFrame{code, std::move(payload), which, change, req_id}); !r) return r;
  if (remove) {
    list.remove_all(entry);
  } else {
    list.push_back(entry, change);
  }
  return {};
}

Result<void> StrevoClient::subscribe(const protocol::Subscription& sub) {
  if (const auto* p = sub.per_contract()) return send_per_contract(p->kind, p->contract, false);
  const auto* f = sub.full_stream();
  return send_full_stream(f->kind, f->sec_type, false);
}

Result<void> StrevoClient::unsubscribe(const protocol::Subscription& sub) {
  if (const auto* p = sub.per_contract()) return send_per_contract(p->kind, p->contract, true);
  const auto* f = sub.full_stream();
  return send_full_stream(f->kind, f->sec_type, true);
}

Result<void> StrevoClient::send_per_contract(SubscriptionKind kind, const Contract& contract, bool remove) {
  if (contract.symbol.empty()) return vexa::unexpected(Error::config_missing("contract.symbol"));
  if (contract.symbol.size() > kMaxSymbolBytes) {
    // The payload builder owns the symbol-too-long text.
    auto p = protocol::wire::build_subscribe_payload(0, contract);
    if (!p) return vexa::unexpected(std::move(p.error()));
  }
  if (auto r = check_connected(); !r) return r;
  const std::int32_t req_id = protocol::wire::next_request_id(shared_->next_req_id);
  auto payload = protocol::wire::build_subscribe_payload(req_id, contract);
  if (!payload) return vexa::unexpected(std::move(payload.error()));
  const auto code = static_cast<std::uint8_t>((remove ? 51 : 21) + static_cast<int>(kind));
  if (auto r = change_list(shared_->contract_subscriptions, io_loop::command::List::Contracts, code,
                           std::move(*payload), req_id, io_loop::ContractEntry{kind, contract}, remove);
      !r) {
    return r;
  }
  if (log::enabled(kTarget, log::Level::Debug)) {
    const std::string shown = protocol::to_string(contract);
    log::debug(kTarget, remove ? log::Text("sent unsubscribe") : log::Text("sent subscription"),
               {{"req_id", req_id}, {"kind", error::ours(protocol::debug_name(kind))}, {"contract", error::ours(shown)}});
  }
  return {};
}

Result<void> StrevoClient::send_full_stream(protocol::FullStreamKind kind, SecType sec_type, bool remove) {
  if (auto r = check_connected(); !r) return r;
  if (sec_type != SecType::Stock && sec_type != SecType::Option) {
    return vexa::unexpected(Error(Error::Config{
        error::ConfigErrorKind{error::ConfigErrorKind::InvalidValue{
            "Subscription::full",
            {"full-stream subscriptions are supported only for Stock and Option; ", error::ours(sec_type.name()),
             " has no full broadcast upstream — subscribe per-contract instead (for example "
             "Contract::index(\"VIX\").trade())"}}},
        "unsupported full-stream security type"}));
  }
  const std::int32_t req_id = protocol::wire::next_request_id(shared_->next_req_id);
  const bool trades = kind == protocol::FullStreamKind::Trades;
  const auto code = static_cast<std::uint8_t>((remove ? 52 : 22) + (trades ? 0 : 1));
  const io_loop::FullEntry entry{trades ? SubscriptionKind::Trade : SubscriptionKind::OpenInterest, sec_type};
  if (auto r = change_list(shared_->full_subscriptions, io_loop::command::List::FullStreams, code,
                           protocol::wire::build_full_stream_payload(req_id, sec_type), req_id, entry, remove);
      !r) {
    return r;
  }
  log::debug(kTarget, "sent full-stream subscription frame",
             {{"req_id", req_id}, {"sec_type", error::ours(sec_type.name())}, {"unsubscribe", remove}});
  return {};
}

std::vector<io_loop::ContractEntry> StrevoClient::active_subscriptions() const {
  return shared_->contract_subscriptions.copy();
}
std::vector<io_loop::FullEntry> StrevoClient::active_full_subscriptions() const {
  return shared_->full_subscriptions.copy();
}
bool StrevoClient::is_authenticated() const noexcept { return shared_->authenticated.load(std::memory_order_acquire); }
std::uint64_t StrevoClient::dropped_count() const noexcept { return shared_->dropped_events.load(std::memory_order_relaxed); }
std::uint64_t StrevoClient::panic_count() const noexcept { return shared_->callback_panics.load(std::memory_order_relaxed); }
std::shared_ptr<const std::atomic<bool>> StrevoClient::drained() const noexcept {
  return std::shared_ptr<const std::atomic<bool>>(shared_, &shared_->drained);
}

std::shared_ptr<io_loop::ShutdownSignal> StrevoClient::socket_closed() const noexcept {
  return std::shared_ptr<io_loop::ShutdownSignal>(shared_, &shared_->socket_closed);
}

bool StrevoClient::on_own_thread() const noexcept {
  const auto me = std::this_thread::get_id();
  const auto consumer = shared_->consumer_thread_id.get();
  return (consumer != std::thread::id() && consumer == me) || (io_handle_ && io_handle_->get_id() == me);
}

bool StrevoClient::close_socket(std::chrono::nanoseconds limit) {
  shutdown();
  // No I/O thread, no socket; and the I/O thread closes its own on the way out.
  if (!io_handle_ || io_handle_->get_id() == std::this_thread::get_id()) return !io_handle_;
  return await_socket_closed(*shared_, limit);
}

void StrevoClient::cut_socket() { shared_->cutoff->cut(); }

void StrevoClient::shutdown() {
  // Asked for even when the I/O loop has ended the stream by itself: a Block queue stops waiting.
  shared_->stop_requested.store(true, std::memory_order_release);
  if (shared_->shutdown.raise()) return;
  log::info(kTarget, "shutting down STREVO client", {{"server", error::ours(server_addr_)}});
  (void)send_cmd(io_loop::command::Shutdown{});
  {
    std::lock_guard l(shared_->contract_subscriptions.mu);
    shared_->contract_subscriptions.clear();
  }
  {
    std::lock_guard l(shared_->full_subscriptions.mu);
    shared_->full_subscriptions.clear();
  }
  shared_->authenticated.store(false, std::memory_order_release);
  log::debug(kTarget, "STREVO shutdown signal sent");
}

StrevoClient::~StrevoClient() {
  if (!shared_) return;
  shared_->stop_requested.store(true, std::memory_order_release);
  shared_->shutdown.raise();
  (void)send_cmd(io_loop::command::Shutdown{});
  const bool off_thread =
      join_off_thread_.load(std::memory_order_acquire) || on_own_thread() || ring::on_consumer_thread();
  auto threads = std::make_shared<StreamThreads>(StreamThreads{std::move(io_handle_), std::move(ping_handle_)});
  io_handle_.reset();
  ping_handle_.reset();
  if (off_thread) {
    hand_off_joins(std::move(threads), shared_, server_addr_);
    return;
  }
  join_streaming_threads(*threads, *shared_);
}

}  // namespace quotarch::strevo
