// The text of a reconnect that refused many entries: the first few named, the rest counted, in
// the Python message and in the error's debug form alike.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "client/live_stream.h"
#include "error/text.h"

namespace quotarch::client {
namespace {

TEST(RefusedList, TheFirstFewAreNamedAndTheRestCounted) {
  std::vector<Error::FailedSubscription> failed;
  for (int i = 0; i < 2000; ++i) {
    failed.emplace_back(strevo::protocol::SubscriptionKind::Quote,
                        strevo::protocol::Contract{error::cat("S", i),
                                                   vexa::types::enums::SecType::Stock, {}, {}, {}});
  }
  const std::string text = LiveStream::failed_list_text(failed);
  EXPECT_TRUE(text.starts_with("per-contract Quote S0 STOCK, per-contract Quote S1 STOCK, ")) << text;
  EXPECT_TRUE(text.ends_with("per-contract Quote S9 STOCK and 1990 more")) << text;
  EXPECT_LT(text.size(), 400u);
  const std::string debug = Error::partial_reconnect(failed).debug_string();
  EXPECT_TRUE(debug.ends_with(", .. 1990 more] }")) << debug;
  EXPECT_LT(debug.size(), 2000u);

  failed.resize(2);
  EXPECT_EQ(LiveStream::failed_list_text(failed), "per-contract Quote S0 STOCK, per-contract Quote S1 STOCK");
}

}  // namespace
}  // namespace quotarch::client
