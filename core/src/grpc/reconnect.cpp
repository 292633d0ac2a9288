#include "grpc/reconnect.h"

#include "grpc/channel.h"
#include "grpc/reconnect_policy.h"
#include "runtime/task.h"

namespace quotarch::grpc::reconnect {

namespace {

using channel::ChannelError;
using channel::ConnectTarget;
using connection::Handshaken;

// One attempt: the same steps, errors and defaults as the first connect.
asio::awaitable<vexa::Expected<Handshaken, ChannelError>> open_session(
    std::shared_ptr<const ConnectTarget> target) {
  if (target->tls) {
    auto opening = channel::open_tls(target);
    auto io = co_await std::move(opening);
    if (!io) co_return vexa::unexpected(std::move(io).error());
    auto handshaking = channel::handshake_over_io(std::move(*io));
    co_return co_await std::move(handshaking);
  }
  auto opening = channel::open_h2c(target);
  auto io = co_await std::move(opening);
  if (!io) co_return vexa::unexpected(std::move(io).error());
  auto handshaking = channel::handshake_over_io(std::move(*io));
  co_return co_await std::move(handshaking);
}

}  // namespace

void ReconnectHandle::trigger() const {
  if (auto ch = channel_.lock()) ch->trigger_reconnect();
}

void trigger_reconnect(channel::Channel& ch) {
  auto self = ch.self_weak().lock();  // empty outside a pool and while being destroyed
  if (!self) return;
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
      });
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
