// The request bodies of the client methods without Python: the recipes that turn converted
// arguments into core requests, against the login and historical stand-ins (a request dropped
// before it first runs sends nothing and gives back its client handle; the two readings of
// `timeout_ms`), and the date check of the fallback-routed methods.

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "client/args.h"
#include "client/yyyymmdd.h"
#include "connected_stand_ins.h"

namespace quotarch::python::client {
namespace {

using nlohmann::json;

class ClientBodies : public testing::ConnectedStandIns {
 protected:

  // The values of option_history_quote: three texts, nine absent options, then timeout_ms.
  static std::vector<Value> quote_values(Value timeout = {}) {
    std::vector<Value> v{std::string("SPY"), std::string("20240119"), std::string("20240102")};
    v.resize(12);
    v.push_back(std::move(timeout));
    return v;
  }

};

TEST_F(ClientBodies, DroppedBeforeItsFirstResumeSendsNothingAndGivesBackTheHandle) {
  std::shared_ptr<const hadrim::HadrimClient> handle = client_;
  const long before = handle.use_count();
  {
    auto v = quote_values();
    auto request = recipe_option_history_quote(handle, v.data());
    EXPECT_GT(handle.use_count(), before);  // the request holds its own reference
  }
  EXPECT_EQ(handle.use_count(), before);
  {
    std::vector<Value> none(1);
    auto list = recipe_option_list_symbols(handle, none.data());
  }
  EXPECT_EQ(handle.use_count(), before);
  EXPECT_TRUE(take_calls().empty());
}

TEST_F(ClientBodies, TimeoutZeroIsNoDeadlineAndOtherValuesBoundTheCall) {
  // 0 is no deadline, and 2^64 - 1 ms saturates to none (never an already expired one): both
  // wait out a slow answer.
  script({{"default", {{"delay_ms_before", 300}}}});
  for (const std::uint64_t ms : {std::uint64_t{0}, std::numeric_limits<std::uint64_t>::max()}) {
    SCOPED_TRACE(ms);
    auto v = quote_values(ms);
    auto r = run(recipe_option_history_quote(client_, v.data()));
    ASSERT_TRUE(r) << r.error().to_string();
  }
  script({{"default", {{"delay_ms_before", 4000}}}});
  auto late = quote_values(std::uint64_t{2500});
  auto r = run(recipe_option_history_quote(client_, late.data()));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "Request deadline exceeded after 2500 ms");
  // On a list request any given value is a real bound, 0 included.
  std::vector<Value> zero{std::uint64_t{0}};
  auto listed = run(recipe_option_list_symbols(client_, zero.data()));
  ASSERT_FALSE(listed);
  EXPECT_NE(listed.error().get_if<Error::Timeout>(), nullptr) << listed.error().to_string();
}

TEST(FallbackDates, Yyyymmdd) {
  struct Case {
    std::string_view value;
    bool ok;
  };
  const Case cases[] = {
      {"20240102", true},   {"+20240102", true},  {"020240102", true}, {"20241399", true},
      {"10000000", true},   {"99999999", true},   {"2024-01-02", false}, {"2024010", false},
      {"202401021", false}, {"", false},          {"+", false},        {"-20240102", false},
      {"+-2024010", false}, {"2147483648", false}, {" 20240102", false}, {"20240102\n", false},
      {"9999999", false},   {"100000000", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    const auto fault = yyyymmdd_fault("start_date", c.value);
    EXPECT_EQ(!fault, c.ok);
  }
  EXPECT_EQ(*yyyymmdd_fault("start_date", "2024-01-02"),
            "start_date: expected YYYYMMDD, got \"2024-01-02\"");
  EXPECT_EQ(*yyyymmdd_fault("end_date", "a\"b\\c\x01"),
            "end_date: expected YYYYMMDD, got \"a\\\"b\\\\c\\u{1}\"");
}

}  // namespace
}  // namespace quotarch::python::client
