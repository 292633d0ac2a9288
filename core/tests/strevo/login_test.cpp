/*
 * Drives wait_for_login with hand-built frames on a fake clock, so a 30 s bound is reached without
 * real waiting. A login ends as logged in, as rejected with a reason, or as an error. Control
 * frames that arrive before the end go into a vector the caller owns, and the tests check it
 * beside the outcome. The last test feeds logins that keep receiving bytes yet never finish.
 */
#include "strevo/io_loop/login.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "fake_stream.h"
#include "observability/testing.h"

namespace quotarch::strevo::io_loop::login {
namespace {

using namespace events;
using vexa::types::enums::RemoveReason;
using Bytes = std::vector<std::uint8_t>;

// A frame is a length byte, a code byte and the payload. The length counts the payload alone, so
// frame(4) is {0, 4}, and one byte holds it, so a payload must stay within 255 bytes.
Bytes frame(std::uint8_t code, Bytes payload = {}) {
  payload.insert(payload.begin(), {static_cast<std::uint8_t>(payload.size()), code});
  return payload;
}

struct Run {
  Result<LoginOutcome> outcome;
  std::vector<StrevoControl> held;
};

// With `close` false the script just runs out, which the login sees as a read timeout and not as a
// closed connection.
Run login_over(std::initializer_list<Bytes> frames, bool close = true) {
  testing::FakeClock clock;
  testing::FakeSource source(clock);
  for (const auto& f : frames) source.bytes(f);
  if (close) source.eof();
  std::vector<StrevoControl> held;
  auto outcome = wait_for_login(source, held, LoginBounds{}, clock);
  return {std::move(outcome), std::move(held)};
}

// A server that answers the credentials with PING frames and nothing else, one a millisecond.
class PingFlood final : public framing::ByteSource {
 public:
  explicit PingFlood(testing::FakeClock& clock) : clock_(clock) {}
  framing::IoRead read_some(std::span<std::uint8_t> into) override {
    // Time moves only at the start of a frame, so a frame costs 1 ms however many reads it is
    // split into; the exact frame counts expected below depend on that.
    if (at_ == 0) clock_.advance(std::chrono::milliseconds(1));
    const std::size_t n = std::min(into.size(), ping_.size() - at_);
    std::memcpy(into.data(), ping_.data() + at_, n);
    at_ = (at_ + n) % ping_.size();
    return {n, {}};
  }

 private:
  const Bytes ping_ = frame(10, Bytes(200, 0x5A));
  testing::FakeClock& clock_;
  std::size_t at_ = 0;
};

// A failed ASSERT leaves only this helper, and the caller's later checks still run.
void expect_past_bound(const Result<LoginOutcome>& outcome, std::string_view frames) {
  ASSERT_FALSE(outcome);
  const auto* strevo = outcome.error().get_if<Error::Strevo>();
  ASSERT_NE(strevo, nullptr) << outcome.error().to_string();
  EXPECT_EQ(strevo->kind, error::StrevoErrorKind::Timeout);
  EXPECT_EQ(outcome.error().to_string(),
            "STREVO error (Timeout): login did not complete within 30000 ms "
            "(strevo.login_timeout_ms): no METADATA after " + std::string(frames) + " frame(s)");
}

TEST(StrevoLogin, MetadataEndsTheLoginAndHeldFramesKeepTheirOrder) {
  auto first = login_over({frame(3, {'p', 'r', 'o'})});
  ASSERT_TRUE(first.outcome);
  EXPECT_EQ(std::get<LoggedIn>(*first.outcome).permissions, "pro");
  EXPECT_TRUE(first.held.empty());

  auto held = login_over({frame(10, {0}), frame(4), frame(2, {'i'}), frame(21, {1, 2}),
                          frame(13), frame(31), frame(3, {'a', 0xC3, 'b'})});
  ASSERT_TRUE(held.outcome);
  // 0xC3 opens a two-byte UTF-8 sequence that 'b' cannot complete, so it alone becomes U+FFFD. The
  // literal is split because 'b' is a hex digit and would be read as part of \xBD.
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
  // A refusal is a value and not an error. A code without a reason of its own and an empty payload
  // both give Unspecified.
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

namespace quotarch::strevo::io_loop::login {
namespace {

using namespace std::chrono_literals;

// Hostile servers: each keeps the login going without ever stalling for the stall rule's 10 s;
// the total bound ends every one of them, and memory stays flat.
TEST(StrevoLogin, TheTotalBoundEndsALoginThatNeverStalls) {
  {  // PINGs as fast as they come: at most kMaxHeldEvents are held, the rest dropped with one warning
    observability::testing::LogCapture logs(observability::log::Level::Warn);
    testing::FakeClock clock;
    const auto start = clock.now();
    PingFlood flood(clock);
    std::vector<StrevoControl> held;
    auto outcome = wait_for_login(flood, held, LoginBounds{}, clock);
    // The 30000th PING brings the clock to the bound before it is counted, so 29999 are; less the
    // 1024 held, that leaves the 28975 dropped.
    expect_past_bound(outcome, "29999");
    EXPECT_EQ(held.size(), kMaxHeldEvents);
    EXPECT_LE(clock.now() - start, 30001ms);
    const auto warnings = logs.events();
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].message, "dropped 28975 control frame(s) received during login beyond the 1024 held");
  }
  {  // METADATA one byte every 9 s
    testing::FakeClock clock;
    const auto start = clock.now();
    testing::FakeSource source(clock);
    // The 22 bytes would take 198 s. No frame is complete at 30 s, hence the count of 0, and the
    // fourth byte is due at 36 s, hence the 40 s limit.
    for (std::uint8_t b : frame(3, Bytes(20, 'p'))) source.after(9s).bytes({b});
    std::vector<StrevoControl> held;
    expect_past_bound(wait_for_login(source, held, LoginBounds{}, clock), "0");
    EXPECT_LT(clock.now() - start, 40s);
  }
  {  // a whole PING every 9 s, never METADATA; the read timeout is lowered to what is left
    testing::FakeClock clock;
    testing::FakeSource source(clock);
    for (int i = 0; i < 100; ++i) source.after(9s).bytes(frame(10, {0}));
    std::vector<StrevoControl> held;
    std::vector<std::chrono::milliseconds> caps;
    // After the PINGs at 9, 18 and 27 s there are 21, 12 and 3 s left; only the last is below the
    // 10 s read timeout, so the first call carries 3 s.
    LoginBounds bounds{30s, 10s, [&](std::chrono::milliseconds left) { caps.push_back(left); }};
    expect_past_bound(wait_for_login(source, held, bounds, clock), "3");
    EXPECT_EQ(held.size(), 3u);
    ASSERT_FALSE(caps.empty());
    EXPECT_EQ(caps.front(), 3s) << "lowered once less than the read timeout was left";
    EXPECT_LE(caps.back(), caps.front());
  }
}

}  // namespace
}  // namespace quotarch::strevo::io_loop::login
