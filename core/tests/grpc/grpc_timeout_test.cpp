// The "grpc-timeout" value: the finest unit under 10^8 at every unit boundary, the hour cap and
// no header for a zero deadline; and the millisecond count of a deadline.

#include "grpc/grpc_timeout.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace quotarch::grpc::channel {
namespace {

using config::Duration;

TEST(GrpcTimeout, UnitBoundaries) {
  constexpr std::uint64_t kMax = ~std::uint64_t{0};
  const struct {
    Duration d;
    std::optional<std::string> value;
  } cases[] = {
      {Duration{0, 0}, std::nullopt},
      {Duration{0, 1}, "1n"},
      {Duration{0, 99'999'999}, "99999999n"},
      {Duration{0, 100'000'000}, "100000u"},
      {Duration::from_millis(50), "50000000n"},
      {Duration::from_millis(250), "250000u"},
      {Duration{0, 100'000'999}, "100000u"},  // truncated, not rounded
      {Duration{1, 0}, "1000000u"},
      {Duration{1, 500'000'000}, "1500000u"},
      {Duration{99, 999'999'999}, "99999999u"},
      {Duration{100, 0}, "100000m"},
      {Duration{99'999, 999'999'999}, "99999999m"},
      {Duration{100'000, 0}, "100000S"},
      {Duration{99'999'999, 999'999'999}, "99999999S"},
      {Duration{100'000'000, 0}, "1666666M"},
      {Duration{5'999'999'999, 0}, "99999999M"},
      {Duration{6'000'000'000, 0}, "1666666H"},
      {Duration{359'999'996'400, 0}, "99999999H"},
      {Duration{359'999'999'999'999, 0}, "99999999H"},
      {Duration{kMax, 999'999'999}, "99999999H"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.d.secs);
    SCOPED_TRACE(c.d.nanos);
    EXPECT_EQ(encode_grpc_timeout(c.d), c.value);
  }
}

TEST(GrpcTimeout, DurationMillisTruncatesAndSaturates) {
  EXPECT_EQ(duration_ms(Duration{1, 500'999'999}), 1500u);
  EXPECT_EQ(duration_ms(Duration{0, 999'999}), 0u);
  EXPECT_EQ(duration_ms(Duration{~std::uint64_t{0}, 0}), ~std::uint64_t{0});
}

}  // namespace
}  // namespace quotarch::grpc::channel
