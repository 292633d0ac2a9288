// Every call stub against the historical stand-in: each reaches its own method with its own
// request type, sends no deadline, and hands back a stream that reads to its end.

#include "proto/beta_kestrium.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "hadrim/stream.h"
#include "runtime/task.h"
#include "support/python_peer.h"

namespace quotarch::proto::beta_kestrium {
namespace {

using tests::support::PythonPeer;

template <class Req>
Req request_with_session() {
  Req r;
  r.query_info.emplace();
  r.query_info->session = QuerySession{"11111111-2222-4333-8444-555555555555"};
  r.params.emplace();
  return r;
}

// Calls every stub once, in table order, reading each stream to its end; returns the row
// counts, or the first failure's text.
asio::awaitable<std::vector<std::string>> call_every_stub(std::shared_ptr<Channel> channel) {
  std::vector<std::string> out;
#define QUOTARCH_CALL_STUB(stub, Method, Request)                                           \
  {                                                                                         \
    auto call = co_await stub(channel, request_with_session<Request>());                    \
    if (!call) {                                                                            \
      out.push_back(#Method ": " + call.error().to_string().str());                               \
    } else {                                                                                \
      auto table = co_await hadrim::stream::collect_stream(std::move(*call), 4u << 20);      \
      out.push_back(table ? #Method : #Method ": " + table.error().to_string());             \
    }                                                                                       \
  }
  QUOTARCH_BETA_STUBS(QUOTARCH_CALL_STUB)
#undef QUOTARCH_CALL_STUB
  co_return out;
}

TEST(CallStubs, EveryStubCallsItsOwnMethodWithoutADeadline) {
  auto peer = PythonPeer::start({.script = "hadrim/server.py"});
  ASSERT_TRUE(peer) << peer.error();
  auto opened = runtime::block_on(
      Channel::connect_h2c_with_max_message_size("127.0.0.1", (*peer)->port(), 4u << 20));
  ASSERT_TRUE(opened);
  ASSERT_TRUE(*opened) << opened->error().to_string();
  auto channel = Channel::into_shared(std::move(**opened));

  auto results = runtime::block_on(call_every_stub(channel));
  ASSERT_TRUE(results);
  std::vector<std::string> expected;
  for (const auto& e : kEndpoints) {  // each method once, where its first endpoint stands
    if (std::find(expected.begin(), expected.end(), e.method) == expected.end()) {
      expected.emplace_back(e.method);
    }
  }
  ASSERT_EQ(expected.size(), kMethodCount);
  EXPECT_EQ(*results, expected);

  auto recorded = (*peer)->command("calls");
  ASSERT_TRUE(recorded) << recorded.error();
  std::vector<std::string> methods;
  for (const auto& call : *recorded) {
    methods.push_back(call["method"]);
    EXPECT_TRUE(call["time_remaining"].is_null()) << call["method"] << " sent grpc-timeout";
    EXPECT_EQ(call["session_id"], "11111111-2222-4333-8444-555555555555") << call["method"];
  }
  EXPECT_EQ(methods, expected);
  EXPECT_EQ(channel->in_flight(), 0u);
}

}  // namespace
}  // namespace quotarch::proto::beta_kestrium
