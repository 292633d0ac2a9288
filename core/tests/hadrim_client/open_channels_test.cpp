// Opening the channels of a connect one after the other: the timeout text, the rewritten
// message of a failed channel, and the release of the channels opened before it.

#include "hadrim/open_channels.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "runtime/task.h"
#include "runtime/time.h"

namespace quotarch::hadrim {
namespace {

using namespace std::chrono_literals;

// Counts how many are alive.
struct FakeChannel {
  explicit FakeChannel(int& alive) : alive(alive) { ++alive; }
  ~FakeChannel() { --alive; }
  int& alive;
};
using Opened = vexa::Expected<std::unique_ptr<FakeChannel>, Error>;

Result<std::vector<std::unique_ptr<FakeChannel>>> open(std::size_t count, ChannelTarget target,
                                                       std::size_t secs, auto opener) {
  return runtime::block_on(open_channels<FakeChannel>(count, target, secs, opener)).value();
}

TEST(OpenChannels, OpensInOrderAndStopsAtTheFirstFailure) {
  int alive = 0;
  std::vector<std::size_t> order;
  auto ok = open(4, {"localhost", 443, true}, 10, [&](std::size_t i) -> asio::awaitable<Opened> {
    order.push_back(i);
    co_return std::make_unique<FakeChannel>(alive);
  });
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->size(), 4u);
  EXPECT_EQ(order, (std::vector<std::size_t>{0, 1, 2, 3}));
  ok->clear();

  struct Case {
    Error error;
    std::string expected;  // the display text of the result
  };
  const Case cases[] = {
      {Error::transport(error::TransportErrorKind::Tcp, "connection refused"),
       Error::transport(error::TransportErrorKind::Tcp, "channel 2: connection refused")
           .to_string()},
      {Error::grpc(error::GrpcStatusKind::Unavailable, "not now"),
       Error::grpc(error::GrpcStatusKind::Unavailable, "not now").to_string()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    int opened_before_failure = -1;
    auto r = open(4, {"localhost", 443, true}, 10, [&](std::size_t i) -> asio::awaitable<Opened> {
      if (i == 2) {
        opened_before_failure = alive;
        co_return vexa::unexpected(c.error);
      }
      co_return std::make_unique<FakeChannel>(alive);
    });
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), c.expected);
    EXPECT_EQ(opened_before_failure, 2);
    EXPECT_EQ(alive, 0);  // channels 0 and 1 were closed
  }
}

TEST(OpenChannels, EachOpeningIsBoundedByTheConnectTimeout) {
  int alive = 0;
  int calls = 0;
  // One opening sleeps past the bound; another, like a socket operation, answers the
  // cancellation with an error value of its own. Both are the timeout. A zero timeout is over
  // before anything is opened.
  auto slow = [&](std::size_t i) -> asio::awaitable<Opened> {
    ++calls;
    if (i == 1) co_await runtime::sleep_for(1h);
    co_return std::make_unique<FakeChannel>(alive);
  };
  auto aborted = [&](std::size_t i) -> asio::awaitable<Opened> {
    ++calls;
    if (i == 1) {
      try {
        co_await runtime::sleep_for(1h);
      } catch (const std::exception&) {
        co_return vexa::unexpected(
            Error::transport(error::TransportErrorKind::Tls, "Operation aborted."));
      }
    }
    co_return std::make_unique<FakeChannel>(alive);
  };
  using Opener = std::function<asio::awaitable<Opened>(std::size_t)>;
  struct Case {
    bool tls;
    std::size_t secs;
    Opener opener;
    int calls;
  };
  const Case cases[] = {{true, 1, slow, 2}, {false, 1, aborted, 2}, {true, 0, slow, 0}};
  for (const auto& c : cases) {
    calls = 0;
    auto r = open(3, {"127.0.0.1", 8443, c.tls}, c.secs, c.opener);
    ASSERT_FALSE(r);
    // A time-out to the caller (DeadlineExceeded), not a configuration error.
    const auto* status = r.error().get_if<Error::Grpc>();
    ASSERT_NE(status, nullptr) << r.error().to_string();
    EXPECT_EQ(status->kind, error::GrpcStatusKind::DeadlineExceeded);
    EXPECT_EQ(status->message, std::string(c.tls ? "tls" : "h2c") +
                                    " connect to 127.0.0.1:8443 timed out after " +
                                    std::to_string(c.secs) + "s");
    EXPECT_EQ(calls, c.calls);
    EXPECT_EQ(alive, 0);
  }
}

TEST(OpenChannels, DeadlineFromWholeSeconds) {
  EXPECT_EQ(connect_deadline(10), std::chrono::milliseconds(10000));
  EXPECT_EQ(connect_deadline(0), std::chrono::milliseconds(0));
  EXPECT_EQ(connect_deadline(std::numeric_limits<std::size_t>::max()),
            std::chrono::milliseconds::max());
}

}  // namespace
}  // namespace quotarch::hadrim
