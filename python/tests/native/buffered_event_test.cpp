// The Python-free half of the streaming events: every core event's buffered copy, the widenings
// and saturations, and the ContractRef values.

#include "streaming/buffered.h"

#include <gtest/gtest.h>

#include <limits>

namespace quotarch::python::streaming {
namespace {

using namespace strevo::events;
using strevo::protocol::Contract;
using vexa::types::enums::RemoveReason;
using vexa::types::enums::SecType;
using vexa::types::enums::StreamResponseType;

// The strike is in thousandths of a dollar, so 5400500 stands for 5400.5, and `true` marks a call.
// Both are checked in ContractRefValues.
const Contract kCall{"SPY", SecType::Option, 20260620, true, 5400500};

// Each row pairs a core event with the variant index expected after conversion. Indexes are
// compared because the alternatives have different types, while one loop has to check them all.
// The list is kept by hand, so a new core event is covered only once it has a row here.
TEST(BufferedEvent, EveryCoreVariantHasItsBufferedVariant) {
  auto contract = std::make_shared<const Contract>(kCall);
  // The order of the rows matters: the checks after the loop pick rows 0, 6 and 14 by position, so
  // new rows belong at the end.
  const std::vector<std::pair<StrevoEvent, std::size_t>> cases = {
      {StrevoData{Quote{contract, 1, 2, 3, 4.5, 5, 6, 7, 8.5, 9, 20240102, 11}}, BufferedEvent(buffered::Quote{}).index()},
      {StrevoData{Trade{contract}}, BufferedEvent(buffered::Trade{}).index()},
      {StrevoData{OpenInterest{contract, 1, 2, 3, 4}}, BufferedEvent(buffered::OpenInterest{}).index()},
      {StrevoData{Ohlcvc{contract}}, BufferedEvent(buffered::Ohlcvc{}).index()},
      {StrevoControl{control::LoginSuccess{"p"}}, BufferedEvent(buffered::LoginSuccess{}).index()},
      {StrevoControl{control::ContractAssigned{7, contract}}, BufferedEvent(buffered::ContractAssigned{}).index()},
      {StrevoControl{control::ReqResponse{1, StreamResponseType::from_code(3).value()}},
       BufferedEvent(buffered::ReqResponse{}).index()},
      {StrevoControl{control::MarketOpen{}}, BufferedEvent(buffered::MarketOpen{}).index()},
      {StrevoControl{control::MarketClose{}}, BufferedEvent(buffered::MarketClose{}).index()},
      {StrevoControl{control::ServerError{"e"}}, BufferedEvent(buffered::ServerError{}).index()},
      {StrevoControl{control::Disconnected{RemoveReason::Unspecified}}, BufferedEvent(buffered::Disconnected{}).index()},
      {StrevoControl{control::Reconnecting{RemoveReason::TimedOut, 1, 2}}, BufferedEvent(buffered::Reconnecting{}).index()},
      {StrevoControl{control::Reconnected{}}, BufferedEvent(buffered::Reconnected{}).index()},
      {StrevoControl{control::Error{"x"}}, BufferedEvent(buffered::Error{}).index()},
      {StrevoControl{control::UnknownFrame{255, {1, 2}}}, BufferedEvent(buffered::UnknownFrame{}).index()},
      {StrevoControl{control::Connected{}}, BufferedEvent(buffered::Connected{}).index()},
      {StrevoControl{control::Ping{{0}}}, BufferedEvent(buffered::Ping{}).index()},
      {StrevoControl{control::ReconnectedServer{}}, BufferedEvent(buffered::ReconnectedServer{}).index()},
      {StrevoControl{control::Restart{}}, BufferedEvent(buffered::Restart{}).index()},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // EXPECT lets the loop go on after a mismatch, and the printed row number tells which
    // conversion failed.
    EXPECT_EQ(strevo_event_to_buffered(cases[i].first).index(), cases[i].second) << "case " << i;
  }
  // std::get throws if the variant holds another type, so a wrong conversion also fails here.
  const auto q = std::get<buffered::Quote>(strevo_event_to_buffered(cases[0].first));
  // The core event shares its contract through a pointer, while the buffered quote compares
  // directly as a Contract value.
  EXPECT_EQ(q.contract, kCall) << "an owned copy";
  // The two prices differ from each other and from their neighbours in the initialiser, so swapped
  // or shifted fields would show.
  EXPECT_EQ((std::vector<double>{q.bid, q.ask}), (std::vector<double>{4.5, 8.5}));
  EXPECT_EQ(q.received_at_ns, 11u);
  EXPECT_EQ(std::get<buffered::ReqResponse>(strevo_event_to_buffered(cases[6].first)).result, 3);
  // 255 is the largest one-byte code; had it passed through a signed byte it would read as -1.
  EXPECT_EQ(std::get<buffered::UnknownFrame>(strevo_event_to_buffered(cases[14].first)).code, 255);
}

TEST(BufferedEvent, ReasonsKeepTheirSignAndAttemptsSaturate) {
  const auto d = strevo_event_to_buffered(StrevoControl{control::Disconnected{RemoveReason::Unspecified}});
  EXPECT_EQ(std::get<buffered::Disconnected>(d).reason, -1);
  // The largest unsigned attempt, 4294967295, must stop at 2147483647, where a plain cast to 32
  // bits would give -1. The 7 shows that values in range are untouched. Only the first element
  // spells out the pair type; `{7, 7}` takes it from there.
  for (const auto& [attempt, want] : {std::pair<std::uint32_t, std::int32_t>{std::numeric_limits<std::uint32_t>::max(),
                                                                              2147483647},
                                      {7, 7}}) {
    const auto r = strevo_event_to_buffered(StrevoControl{control::Reconnecting{RemoveReason::TimedOut, attempt, 9}});
    EXPECT_EQ(std::get<buffered::Reconnecting>(r).attempt, want);
    // The reason is stored as its number, and TimedOut is 4.
    EXPECT_EQ(std::get<buffered::Reconnecting>(r).reason, 4);
  }
}

TEST(BufferedEvent, ContractRefValues) {
  const auto opt = ContractRefValue::from_core(kCall);
  EXPECT_EQ(opt.sec_type, "OPTION");
  EXPECT_EQ(opt.right, std::optional<std::string_view>("C"));
  // 5400500 / 1000 is 5400.5, which a double holds exactly, so comparing for equality is sound.
  EXPECT_EQ(opt.strike_dollars, std::optional<double>(5400.5));
  EXPECT_EQ(opt.strike, std::optional<std::int32_t>(5400500));
  const auto stock = ContractRefValue::from_core(Contract{"AAPL", SecType::Stock, {}, {}, {}});
  EXPECT_EQ(stock.sec_type, "STOCK");
  // A contract without option fields must leave all four empty, not filled with zeros that could
  // pass for real values.
  EXPECT_FALSE(stock.expiration || stock.right || stock.strike_dollars || stock.strike);
  EXPECT_EQ(ContractRefValue::from_core(Contract{"X", SecType::Unknown, {}, {}, {}}).sec_type, "UNKNOWN");
  // The right is an optional bool, so a present `false` has to read as a put and not as missing.
  // The expiration and strike are left out to show that the right does not depend on them.
  EXPECT_EQ(ContractRefValue::from_core(Contract{"X", SecType::Option, {}, false, {}}).right,
            std::optional<std::string_view>("P"));
  // Codes outside the table read as unknown instead of indexing past it.
  EXPECT_EQ(ContractRefValue::sec_type_text(7), "UNKNOWN");
  EXPECT_EQ(ContractRefValue::sec_type_text(-2), "UNKNOWN");
}

}  // namespace
}  // namespace quotarch::python::streaming
