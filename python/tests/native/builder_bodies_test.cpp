// The builders' list bodies over the rows in even places of the endpoint table (the others:
// builder_bodies_odd_test.cpp); then the body of `CalendarOpenTodayBuilder.list()`, which holds
// only the client handle and `timeout_ms`.

#include "builder_bodies.h"

namespace quotarch::python::client::builder_bodies {
using nlohmann::json;

namespace {

TEST_F(BuilderBodies, EveryRowInAnEvenPlaceSendsItsSetValuesAndOtherwiseTheCoreDefaults) {
  check_share<0>();
}

TEST_F(BuilderBodies, CalendarOpenTodayHoldsTheHandleAndTheTimeout) {
  const Handle handle = client_;
  const long before = handle.use_count();
  // timeout_ms absent or 0: no deadline, a slow answer is waited out; 2500: the call ends
  // after 2500 ms.
  struct Case {
    Value timeout;
    int delay_ms;
    std::string error;
  };
  const Case cases[] = {{Value{}, 300, ""},
                        {std::uint64_t{0}, 300, ""},
                        {std::uint64_t{2500}, 4000, "Request deadline exceeded after 2500 ms"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error.empty() ? "no deadline" : c.error);
    script({{"default", {{"delay_ms_before", c.delay_ms}}}});
    Value state[] = {c.timeout};
    {
      auto body = recipe_calendar_open_today(handle, state);
      EXPECT_GT(handle.use_count(), before);  // its own reference, until it is done
      auto r = runtime::block_on(std::move(body));
      ASSERT_TRUE(r) << r.error().message;
      EXPECT_EQ(*r ? std::string() : r->error().to_string(), c.error);
    }
    EXPECT_EQ(handle.use_count(), before);
    const json calls = decoded_calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0]["method"].get<std::string>(), "GetCalendarOpenToday");
    EXPECT_EQ(calls[0]["params"], json::object());
  }
}

}  // namespace
}  // namespace quotarch::python::client::builder_bodies
