// The builder rows in odd places of the endpoint table, end to end (rows.h).

#include "hadrim_buffered/rows.h"

namespace quotarch::hadrim {
namespace {

using BufferedRowsOdd = BufferedRows;

TEST_F(BufferedRowsOdd, EveryRowInAnOddPlaceReachesItsMethodAndDecodesEveryRowOfItsTable) {
  check_share<1>();
}

}  // namespace
}  // namespace quotarch::hadrim
