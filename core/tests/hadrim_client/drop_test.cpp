// Dropping a historical client while its caller still holds what it made: a half-read response
// stream, a reader of records over another stream, and a builder's request. The drop returns
// (and joins its threads) without waiting for them; the streams end with an error at their next
// read instead of hanging.

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "hadrim/client.h"
#include "hadrim/decode/cell/decode_generated.h"
#include "hadrim/query_info.h"
#include "hadrim/stream.h"
#include "proto/beta_kestrium.h"
#include "runtime/task.h"
#include "support/hadrim_stand_ins.h"
#include "support/test_time.h"

namespace quotarch::hadrim {
namespace {

using nlohmann::json;
using tests::support::scaled;

class HadrimClientDrop : public testing::StandIns {};

// One call of option quotes on the client's least-loaded channel, its response head in.
grpc::channel::Channel::Call open_call(const HadrimClient& client) {
  const auto session = runtime::block_on(client.session_token().snapshot());
  EXPECT_TRUE(session);
  proto::OptionHistoryQuoteRequest request;
  request.query_info =
      build_query_info(client.metadata(), client.client_type(), session->session_id);
  request.params.emplace();
  request.params->contract = proto::ContractSpec{"SPY", "20250117", "*", "both"};
  request.params->date = "20240102";
  auto pick = client.channel();
  auto call = runtime::block_on(
      proto::beta_kestrium::get_option_history_quote(pick.channel, std::move(request)));
  EXPECT_TRUE(call);
  return call ? std::move(*call)
              : vexa::unexpected(grpc::channel::ChannelError(
                    grpc::channel::ChannelError::ConnectionClosed{}));
}

TEST_F(HadrimClientDrop, ReturnsWhileItsCallerHoldsAStreamAReaderAndARequest) {
  // Far more than the stream's flow-control window (a few messages served over and over): a
  // stream read once cannot hold it all.
  script({{"default", {{"rows", 1000}, {"chunk_rows", 100}, {"repeat", 100}}}});
  const auto bound = scaled(std::chrono::seconds(5));
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    auto client = connect(config_for(2));
    ASSERT_NE(client, nullptr);
    const std::size_t max = client->config().hadrim.max_message_size;

    auto held = open_call(*client);
    ASSERT_TRUE(held);
    auto first = runtime::block_on(held->next()).value();
    ASSERT_TRUE(first && *first) << "the first chunk";

    auto other = open_call(*client);
    ASSERT_TRUE(other);
    std::optional<asio::awaitable<Result<stream::Converted<vexa::types::tick::QuoteTick>>>> reader;
    reader.emplace(stream::collect_records<vexa::types::tick::QuoteTick>(
        std::move(*other), max, &decode::cell::decode_generated::parse_quote_ticks));

    std::optional<asio::awaitable<Result<endpoints::Records<vexa::types::tick::QuoteTick>>>>
        request;
    request.emplace(client->option_history_quote("SPY", "20250117", "20240102").into_future());

    // The caller lets go of its handle: the request still shares the client, so the request's
    // drop is the client's last, while the streams are still held.
    client.reset();
    auto dropping = std::async(std::launch::async, [&] { request.reset(); });
    if (dropping.wait_for(bound) != std::future_status::ready) {
      ADD_FAILURE() << "the client's drop waits for what its caller holds";
      std::quick_exit(1);  // a hung destructor cannot be unwound
    }

    // The held stream goes on with what it holds, then ends with an error, never a clean end.
    auto rest = runtime::block_on(stream::collect_stream(std::move(*held), max)).value();
    ASSERT_FALSE(rest) << "a stream that outlived its client read to its end";
    auto read = runtime::block_on(std::move(*reader)).value();
    ASSERT_FALSE(read) << "a reader that outlived its client read to its end";
    for (const Error* e : {&rest.error(), &read.error()}) {
      const auto* transport = e->get_if<Error::Transport>();
      ASSERT_NE(transport, nullptr) << e->to_string();
      EXPECT_EQ(transport->kind, error::TransportErrorKind::ConnectionClosed) << e->to_string();
    }
  }
}

}  // namespace
}  // namespace quotarch::hadrim
