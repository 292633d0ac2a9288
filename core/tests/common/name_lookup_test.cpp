#include "common/name_lookup.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

#include "flatfiles/stand_in.h"
#include "strevo/connection/connection.h"
#include "support/slow_resolver.h"
#include "support/test_time.h"

namespace quotarch::common {
namespace {

using namespace std::chrono_literals;
using tests::support::slow_resolver_exits;

void look_up_plainly(const char* name) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (::getaddrinfo(name, "80", &hints, &res) == 0) ::freeaddrinfo(res);
}

void look_up_ours(const char* name) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  ASSERT_EQ(lookup_names(name, "80", &hints, &res), 0);
  ::freeaddrinfo(res);
}

// A thread that looked a name up ends holding no resolver state (the C library's exit would give
// it back under the resolver's global lock, outside every fork-gate section), whichever way it
// looked up; a look-up made plainly, the control, leaves it.
TEST(NameLookup, AThreadThatLookedUpEndsHoldingNoResolverState) {
  constexpr const char* kName = "slow0.resolver.test";
  struct Case {
    const char* what;
    std::function<void()> run;  // ends one thread that looked the name up
    bool holds;
  };
  const Case cases[] = {
      {"plain getaddrinfo", [&] { std::thread([&] { look_up_plainly(kName); }).join(); }, true},
      {"ours, twice on one thread",
       [&] {
         std::thread([&] {
           look_up_ours(kName);
           EXPECT_FALSE(thread_holds_resolver_state());
           look_up_ours(kName);  // the state is taken afresh
         }).join();
       },
       false},
      {"the event library's resolver",
       [&] {
         std::thread([&] {
           asio::io_context io;
           asio::ip::tcp::resolver resolver(io);
           std::error_code ec;
           {
             const LookupSection section;
             (void)resolver.resolve(kName, "80", ec);
           }
           EXPECT_FALSE(ec) << ec.message();
         }).join();
       },
       false},
      // The live stream's resolution under a deadline, on a detached thread of its own.
      {"a live connect's",
       [&] {
         const std::vector<config::StrevoEndpoint> hosts{{kName, flatfiles::testing::dead_port()}};
         const auto begun = slow_resolver_exits().ended;
         (void)strevo::connection::connect_to_servers(hosts, 2000ms, 2000ms, nullptr,
                                                      std::chrono::steady_clock::now() + 60s);
         EXPECT_TRUE(tests::support::eventually(
             [&] { return slow_resolver_exits().ended > begun; }, 30s));
       },
       false},
  };
  for (const Case& c : cases) {
    const auto before = slow_resolver_exits();
    c.run();
    const auto after = slow_resolver_exits();
    EXPECT_EQ(after.ended - before.ended, 1) << c.what;
    EXPECT_EQ(after.ended_holding - before.ended_holding, c.holds ? 1 : 0) << c.what;
  }
}

}  // namespace
}  // namespace quotarch::common
