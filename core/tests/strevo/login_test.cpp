#include "strevo/io_loop/login.h"

#include <gtest/gtest.h>

#include "fake_stream.h"

namespace quotarch::strevo::io_loop::login {
namespace {

using namespace events;
using vexa::types::enums::RemoveReason;
using Bytes = std::vector<std::uint8_t>;

Bytes frame(std::uint8_t code, Bytes payload = {}) {
  payload.insert(payload.begin(), {static_cast<std::uint8_t>(payload.size()), code});
  return payload;
}

struct Run {
  Result<LoginOutcome> outcome;
  std::vector<StrevoControl> held;
};

Run login_over(std::initializer_list<Bytes> frames, bool close = true) {
  testing::FakeClock clock;
  testing::FakeSource source(clock);
  for (const auto& f : frames) source.bytes(f);
  if (close) source.eof();
  std::vector<StrevoControl> held;
  auto outcome = wait_for_login(source, held, clock);
  return {std::move(outcome), std::move(held)};
}

TEST(StrevoLogin, MetadataEndsTheLoginAndHeldFramesKeepTheirOrder) {
  auto first = login_over({frame(3, {'p', 'r', 'o'})});
  ASSERT_TRUE(first.outcome);
  EXPECT_EQ(std::get<LoggedIn>(*first.outcome).permissions, "pro");
  EXPECT_TRUE(first.held.empty());

  auto held = login_over({frame(10, {0}), frame(4), frame(2, {'i'}), frame(21, {1, 2}),
                          frame(13), frame(31), frame(3, {'a', 0xC3, 'b'})});
  ASSERT_TRUE(held.outcome);
  EXPECT_EQ(std::get<LoggedIn>(*held.outcome).permissions, "a\xEF\xBF\xBD" "b");
  ASSERT_EQ(held.held.size(), 4u) << "INFO and QUOTE are discarded";
  EXPECT_EQ(std::get<control::Ping>(held.held[0]).payload, Bytes{0});
  EXPECT_TRUE(std::holds_alternative<control::Connected>(held.held[1]));
  EXPECT_TRUE(std::holds_alternative<control::ReconnectedServer>(held.held[2]));
  EXPECT_TRUE(std::holds_alternative<control::Restart>(held.held[3]));
}

TEST(StrevoLogin, RefusalsAndFailures) {
  struct Case {
    Bytes payload;
    RemoveReason reason;
  };
  for (const auto& c : {Case{{0, 0}, RemoveReason::InvalidCredentials},
                        Case{{0, 0x0C}, RemoveReason::TooManyRequests},
                        Case{{0, 0x0A}, RemoveReason::Unspecified}, Case{{}, RemoveReason::Unspecified}}) {
    auto r = login_over({frame(12, c.payload)});
    ASSERT_TRUE(r.outcome);
    EXPECT_EQ(std::get<Rejected>(*r.outcome).reason, c.reason);
  }

  auto error = login_over({frame(11, {'n', 'o'})});
  ASSERT_FALSE(error.outcome);
  EXPECT_EQ(error.outcome.error().to_string(),
            "STREVO error (ConnectionRefused): server error during login: no");

  auto closed = login_over({frame(4)});
  ASSERT_FALSE(closed.outcome);
  EXPECT_EQ(closed.outcome.error().to_string(),
            "STREVO error (Disconnected): connection closed during login handshake");

  // A silent server: the read at a frame boundary times out as an I/O error.
  auto silent = login_over({}, false);
  ASSERT_FALSE(silent.outcome);
  EXPECT_TRUE(silent.outcome.error().is<Error::Io>());
}

}  // namespace
}  // namespace quotarch::strevo::io_loop::login
