#pragma once

// Opening the channels of a connect: strictly one after the other, each raced against the
// connect timeout, nothing retried. On the first failure the channels opened so far are released
// (which closes them) and the failure is returned.

#include <asio/awaitable.hpp>
#include <chrono>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "error/error.h"
#include "runtime/time.h"

namespace quotarch::hadrim {

// Where the channels go, for the timeout text.
struct ChannelTarget {
  std::string_view host;
  std::uint16_t port = 0;
  bool tls = false;
};

// The bound on one opening: `secs` seconds, saturating; a bound past the clock's end never
// expires, so it is the same as none.
std::chrono::milliseconds connect_deadline(std::size_t secs) noexcept;

// The bound hadrim.connect_timeout_secs ran out: a DeadlineExceeded status (a time-out to the
// caller), "tls connect to {host}:{port} timed out after {secs}s" (or "h2c connect to ...").
Error connect_timeout_error(const ChannelTarget& target, std::size_t secs);

// A failed opening of channel `index`: a Transport error gets the message "channel {i}: {msg}",
// any other error is returned unchanged.
Error channel_failure(std::size_t index, Error converted);

namespace detail {
template <class E>
Error to_core_error(E&& e) {
  if constexpr (std::same_as<std::remove_cvref_t<E>, Error>) {
    return std::forward<E>(e);
  } else {
    return Error::from(std::forward<E>(e));
  }
}
}  // namespace detail

// Opens `count` channels with `open(i)`, an awaitable of vexa::Expected<std::unique_ptr<Ch>, E>
// whose error converts with Error::from.
template <class Ch, class Open>
asio::awaitable<Result<std::vector<std::unique_ptr<Ch>>>> open_channels(std::size_t count,
                                                                        ChannelTarget target,
                                                                        std::size_t timeout_secs,
                                                                        Open open) {
  std::vector<std::unique_ptr<Ch>> channels;
  channels.reserve(count);
  // A zero timeout is over before the first channel could open: report it as such rather than
  // let a fast local connect race the timer.
  if (timeout_secs == 0 && count > 0) {
    co_return vexa::unexpected(connect_timeout_error(target, timeout_secs));
  }
  const auto deadline = connect_deadline(timeout_secs);
  for (std::size_t i = 0; i < count; ++i) {
    auto opening = runtime::run_attempt_with_optional_deadline(deadline, open(i));
    auto opened = co_await std::move(opening);
    if (!opened) co_return vexa::unexpected(connect_timeout_error(target, timeout_secs));
    if (!*opened) {
      co_return vexa::unexpected(
          channel_failure(i, detail::to_core_error(std::move(opened->error()))));
    }
    channels.push_back(std::move(**opened));
  }
  co_return channels;
}

}  // namespace quotarch::hadrim
