// The builders' list bodies over the rows in odd places of the endpoint table (builder_bodies.h).

#include "builder_bodies.h"

namespace quotarch::python::client::builder_bodies {
namespace {

TEST_F(BuilderBodies, EveryRowInAnOddPlaceSendsItsSetValuesAndOtherwiseTheCoreDefaults) {
  check_share<1>();
}

}  // namespace
}  // namespace quotarch::python::client::builder_bodies
