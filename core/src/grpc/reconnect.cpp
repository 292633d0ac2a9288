#include "grpc/reconnect.h"

#include "grpc/channel.h"
#include "grpc/reconnect_policy.h"
#include "runtime/task.h"

namespace quotarch::grpc::reconnect {

namespace {

using channel::ChannelError;
using channel::ConnectTarget;
using connection::Handshaken;

// Aborts the driver of a session that is not kept: a driver handle dropped on its own leaves the
// task, and its connection, running.
class AbortUnlessKept {
 public:
  explicit AbortUnlessKept(runtime::JoinHandle<void>* driver) noexcept : driver_(driver) {}
  ~AbortUnlessKept() {
    if (driver_) driver_->abort();
  }
  AbortUnlessKept(const AbortUnlessKept&) = delete;
  AbortUnlessKept& operator=(const AbortUnlessKept&) = delete;
  void keep() noexcept { driver_ = nullptr; }

 private:
  runtime::JoinHandle<void>* driver_;
};

// The HTTP/2 part of an attempt. The handshake is done once the preface is written, but only the
// server's SETTINGS show that a server answers: a listener going down still completes the TCP
// connects in its backlog and then closes them. A connection that ends before the SETTINGS is a
// failed attempt.
template <class Io>
asio::awaitable<vexa::Expected<Handshaken, ChannelError>> handshake_until_settings(
    Io io, connection::Liveness liveness) {
  auto handshaking = channel::handshake_over_io(std::move(io), liveness);
  auto hs = co_await std::move(handshaking);
  if (!hs) co_return vexa::unexpected(std::move(hs).error());
  AbortUnlessKept unless_kept(&hs->driver);  // also when the attempt's bound cancels the wait
  auto waiting = hs->send.server_settings();
  auto settings = co_await std::move(waiting);
  if (!settings) {
    co_return vexa::unexpected(ChannelError(ChannelError::H2Handshake{
        {settings.error().to_string(), " before the server's SETTINGS"}}));
  }
  unless_kept.keep();
  co_return std::move(*hs);
}

// One attempt: the same steps, errors and defaults as the first connect, then the server's
// SETTINGS.
asio::awaitable<vexa::Expected<Handshaken, ChannelError>> open_session(
    std::shared_ptr<const ConnectTarget> target) {
  if (target->tls) {
    auto opening = channel::open_tls(target);
    auto io = co_await std::move(opening);
    if (!io) co_return vexa::unexpected(std::move(io).error());
    auto handshaking = handshake_until_settings(std::move(*io), target->liveness);
    co_return co_await std::move(handshaking);
  }
  auto opening = channel::open_h2c(target);
  auto io = co_await std::move(opening);
  if (!io) co_return vexa::unexpected(std::move(io).error());
  auto handshaking = handshake_until_settings(std::move(*io), target->liveness);
  co_return co_await std::move(handshaking);
}

}  // namespace

void ReconnectHandle::trigger() const {
  if (auto ch = channel_.lock()) ch->trigger_reconnect_from(on_);
}

void trigger_reconnect(channel::Channel& ch) {
  auto self = ch.self_weak().lock();  // empty outside a pool and while being destroyed
  if (!self || ch.retired()) return;
  if (!begin_reconnect(ch.reconnecting())) return;
  ch.store_reconnect_task(runtime::spawn(run_reconnect(std::move(self))));
}

asio::awaitable<void> run_reconnect(std::shared_ptr<channel::Channel> ch) {
  const std::shared_ptr<const ConnectTarget> target = ch->target();
  const Site site{target->host, target->port, target->tls != nullptr,
                  attempt_bound(target->connect_timeout), &ch->reconnecting()};
  channel::Channel* channel = ch.get();
  auto loop = run_reconnect(
      site, [target] { return open_session(target); },
      [channel](Handshaken&& session) {
        channel->install_session(std::move(session.send), std::move(session.driver));
      },
      [channel](error::Message&& text) { channel->record_reconnect_failure(std::move(text)); });
  co_await std::move(loop);
}

std::optional<std::chrono::milliseconds> attempt_bound(const config::Duration& timeout) noexcept {
  using namespace std::chrono;
  if (timeout.is_zero()) return std::nullopt;
  const config::u128 ms = (timeout.as_nanos() + 999'999) / 1'000'000;
  if (ms > static_cast<config::u128>(milliseconds::max().count())) return milliseconds::max();
  return milliseconds(static_cast<milliseconds::rep>(ms));
}

}  // namespace quotarch::grpc::reconnect
