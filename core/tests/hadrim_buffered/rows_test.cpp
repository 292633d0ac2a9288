// The builder rows in even places of the endpoint table, end to end (rows.h; the others:
// rows_odd_test.cpp).

#include "hadrim_buffered/rows.h"

namespace quotarch::hadrim {
namespace {

TEST_F(BufferedRows, EveryRowInAnEvenPlaceReachesItsMethodAndDecodesEveryRowOfItsTable) {
  check_share<0>();
}

}  // namespace
}  // namespace quotarch::hadrim
