// SmallFifo keeps first-in first-out order across the boundary between the elements held inside
// and those spilled past it, for any interleaving of pushes and pops.

#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <string>

#include "common/small_fifo.h"

namespace quotarch::common {
namespace {

TEST(SmallFifo, KeepsOrderAcrossTheSpill) {
  // Each script: '+' pushes the next number, '-' pops the front (checked against a deque),
  // 'c' clears both.
  const char* const scripts[] = {
      "+-+-+-",        // never more than one
      "+++---",        // exactly full
      "++++++------",  // spills, then drains
      "++++-+-+-+----",
      "+++++--++++----+--",
      "+++++c++++-+----",
  };
  for (const std::string script : scripts) {
    SCOPED_TRACE(script);
    SmallFifo<std::unique_ptr<int>, 3> fifo;  // move-only, as the chunks and replies are
    std::deque<int> expected;
    int next = 0;
    for (char step : script) {
      if (step == '+') {
        fifo.push_back(std::make_unique<int>(next));
        expected.push_back(next++);
      } else if (step == '-') {
        ASSERT_FALSE(fifo.empty());
        EXPECT_EQ(*fifo.front(), expected.front());
        fifo.pop_front();
        expected.pop_front();
      } else {
        fifo.clear();
        expected.clear();
      }
      ASSERT_EQ(fifo.size(), expected.size());
      ASSERT_EQ(fifo.empty(), expected.empty());
    }
  }
}

}  // namespace
}  // namespace quotarch::common
