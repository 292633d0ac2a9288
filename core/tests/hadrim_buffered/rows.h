#pragma once

// Every builder row of the endpoint table, end to end: the request made from its required
// parameters reaches the historical stand-in on the row's method, with a request message that
// the stand-in parses as that method's request and the current session, and the stand-in's
// table of the method's kind, sent in several zstd chunks, comes back as one record per row.
// The rows are checked in two units, those in even places of the table in rows_test.cpp and the
// others in rows_odd_test.cpp, so that each unit instantiates half of the requests.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "support/hadrim_stand_ins.h"
#include "proto/beta_endpoints.h"

namespace quotarch::hadrim {
namespace {

using nlohmann::json;
namespace kestrium = proto::beta_kestrium;

constexpr std::size_t kRows = 2100;  // three chunks of at most 1000 rows

// A required parameter, as the row's client method takes it: a text chosen by its name, or
// two symbols.
struct Required {
  std::string_view name;
  operator std::string_view() const {
    if (name == "symbol") return "SPY";
    if (name == "expiration") return "20250117";
    if (name == "end_date") return "20240105";
    if (name == "time_of_day") return "09:30:00";
    if (name == "request_type") return "quote";
    if (name == "year") return "2024";
    return "20240102";  // date, start_date
  }
  operator endpoints::SymbolInput() const { return {"SPY", "QQQ"}; }
};

template <class F, class... A>
auto make(const std::shared_ptr<HadrimClient>& client, F f, A... a) {
  return f(client, a...);
}

const kestrium::EndpointInfo& info(kestrium::EndpointId id) {
  for (const auto& e : kestrium::kEndpoints) {
    if (e.id == id) return e;
  }
  ADD_FAILURE() << "no row for endpoint " << static_cast<int>(id);
  return kestrium::kEndpoints.front();
}

struct Row {
  std::string_view endpoint;
  std::string_view method;
  // Sends the row's request; "<n> records" or the error's text.
  std::function<std::string(const std::shared_ptr<HadrimClient>&)> run;
};

// A request's answer as the rows compare it. One coroutine per tick type and one blocking join
// for all rows keep this unit's compile small.
template <class Tick>
asio::awaitable<std::string> described(asio::awaitable<Result<Records<Tick>>> request) {
  auto r = co_await std::move(request);
  if (!r) co_return r.error().to_string();
  co_return std::to_string(r->size()) + " records";
}

std::string run_described(asio::awaitable<std::string> request) {
  auto r = runtime::block_on(std::move(request));
  if (!r) return "join: " + r.error().message.str();
  return std::move(*r);
}

template <class Builder, class Make>
Row row(Make make_builder) {
  return Row{Builder::kEndpoint, info(Builder::kId).method,
             [make_builder](const std::shared_ptr<HadrimClient>& client) {
               return run_described(
                   described<typename Builder::Tick>(make_builder(client).into_future()));
             }};
}

// The rows of one share of the table: 0 the even places, 1 the odd ones. Only they instantiate
// their request.
inline constexpr std::size_t kShares = 2;

template <bool Mine, class Builder, class Make>
void add_row(std::vector<Row>& out, Make make_builder) {
  if constexpr (Mine) out.push_back(row<Builder>(make_builder));
}

#define QUOTARCH_COUNT_ROW(endpoint, Builder) +1
inline constexpr std::size_t kAllRows = 0 QUOTARCH_HADRIM_BUILDERS(QUOTARCH_COUNT_ROW);
#undef QUOTARCH_COUNT_ROW

template <std::size_t Share>
std::vector<Row> rows() {
  std::vector<Row> out;
  constexpr std::size_t first = __COUNTER__ + 1;
#define QUOTARCH_REQUIRED_ARG(name, type) , Required{#name}
#define QUOTARCH_ROW(endpoint, Builder)                                                        \
  add_row<(__COUNTER__ - first) % kShares == Share, endpoints::Builder>(                     \
      out, [](const auto& client) {                                                          \
        return make(                                                                         \
            client, [](const auto& c, auto... a) { return c->endpoint(a...); }               \
            QUOTARCH_HADRIM_REQUIRED_##endpoint(QUOTARCH_REQUIRED_ARG));                     \
      });
  QUOTARCH_HADRIM_BUILDERS(QUOTARCH_ROW)
#undef QUOTARCH_ROW
#undef QUOTARCH_REQUIRED_ARG
  return out;
}

class BufferedRows : public testing::StandIns {
 protected:
  template <std::size_t Share>
  void check_share() {
    auto client = connect(config_for(2));
    ASSERT_NE(client, nullptr);
    const std::string session = run(client->session_token().snapshot()).session_id;
    script({{"default", {{"rows", kRows}, {"chunk_rows", 1000}}}});
    const std::vector<Row> mine = rows<Share>();
    EXPECT_EQ(kAllRows, 53u);
    EXPECT_EQ(mine.size(), (kAllRows + kShares - 1 - Share) / kShares);
    for (const Row& r : mine) {
      SCOPED_TRACE(std::string(r.endpoint));
      take_calls();
      EXPECT_EQ(r.run(client), std::to_string(kRows) + " records");
      const json calls = take_calls();
      ASSERT_EQ(calls.size(), 1u);
      EXPECT_EQ(calls[0]["method"], r.method);
      EXPECT_EQ(calls[0]["status"], "OK");
      EXPECT_EQ(calls[0]["messages_sent"], 3);
      EXPECT_EQ(calls[0]["session_id"], session);
    }
  }
};

}  // namespace
}  // namespace quotarch::hadrim
