#include "hadrim/ordered_records.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <future>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "support/test_time.h"

namespace quotarch::hadrim::stream::detail {
namespace {

using namespace std::chrono_literals;

struct Row {
  std::int64_t v;
};
struct ReadsNothing {
  template <class... A>
  bool operator()(A&&...) const {
    return false;
  }
};
using Records = OrderedRecords<Row, ReadsNothing>;

// Placements dropped before their turn, in any order and more of them than were ever dropped
// before, pass their turns on (without memory of their own): the next chunk still gets its turn.
TEST(OrderedRecords, PlacementsDroppedInAnyOrderPassTheirTurnsOn) {
  const std::vector<std::uint8_t> junk{0xFF, 0xFF, 0xFF};  // no table shape: the table path
  for (const unsigned seed : {1u, 2u, 3u}) {
    auto records = std::make_shared<Records>();
    std::vector<std::shared_ptr<Records::ChunkPlacement>> made;
    for (int i = 0; i < 300; ++i) made.push_back(records->next_placement());
    std::vector<std::size_t> middle(made.size() - 2);
    for (std::size_t i = 0; i < middle.size(); ++i) middle[i] = i + 1;
    std::shuffle(middle.begin(), middle.end(), std::mt19937(seed));
    auto last = std::async(std::launch::async, [&] {
      std::vector<std::string> headers;
      return made.back()->convert(junk, headers);
    });
    for (const std::size_t i : middle) made[i].reset();
    std::vector<std::string> headers;
    EXPECT_FALSE(made.front()->convert(junk, headers));
    if (last.wait_for(tests::support::scaled(20s)) != std::future_status::ready) {
      ADD_FAILURE() << "the last chunk never had its turn (seed " << seed << ")";
      std::_Exit(1);  // its thread waits for ever
    }
    EXPECT_FALSE(last.get());
  }
}

}  // namespace
}  // namespace quotarch::hadrim::stream::detail
