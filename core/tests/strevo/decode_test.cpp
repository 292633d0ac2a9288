#include "strevo/decode/decode.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <limits>
#include <mutex>
#include <string>
#include <thread>

#include "fake_stream.h"
#include "fit_rows.h"
#include "observability/testing.h"
#include "strevo/protocol/be.h"
#include "strevo/protocol/wire.h"
#include "support/test_time.h"

namespace quotarch::strevo::decode {
namespace {

using namespace events;
using testing::fit_row;
using vexa::types::enums::SecType;
using Bytes = std::vector<std::uint8_t>;
namespace obs = observability::testing;

struct Decoder {
  std::atomic<bool> authenticated{true};
  std::atomic<bool> shutdown{false};
  testing::FakeClock clock;
  DecodeContext ctx{authenticated, shutdown, true};
  Decoder() { ctx.clock = &clock; }

  DecodedFrame frame(std::uint8_t code, const Bytes& payload) {
    return decode_frame(code, payload, 42, ctx);
  }
  void announce(std::int32_t id, std::string symbol) {
    Bytes p;
    protocol::put_be32(p, id);
    Contract c{std::move(symbol), SecType::Stock, {}, {}, {}};
    c.encode_unchecked_into(p);
    ASSERT_EQ(frame(20, p).count, 1);
  }
  using Contract = protocol::Contract;
};

// Copies, the contract shared, so that a frame decoded in the same expression may go away.
template <class T>
T data(const DecodedFrame& f, int i = 0) {
  const auto* t = std::get_if<Tick>(&f.events[i]);
  EXPECT_NE(t, nullptr) << "event " << i << " is not data (index " << f.events[i].index() << ")";
  return std::get<T>(to_data(*t));
}

template <class T>
T control_of(const DecodedFrame& f) {
  EXPECT_EQ(f.count, 1);
  const auto* c = std::get_if<StrevoControl>(&f.events[0]);
  EXPECT_NE(c, nullptr) << "index " << f.events[0].index();
  return std::get<T>(*c);
}

bool skipped(const DecodedFrame& f) {
  return f.count == 1 && std::holds_alternative<Skipped>(f.events[0]);
}

TEST(StrevoDelta, RowsAddToThePreviousRowOfTheirPair) {
  delta::DeltaState st;
  auto row = [&](std::uint8_t code, const Bytes& payload) {
    auto t = st.decode_tick(code, payload);
    return t ? std::vector<int>(t->values.begin(), t->values.end()) : std::vector<int>{};
  };
  auto first = st.decode_tick(23, fit_row({7, 1000, 50, 20240102}));
  ASSERT_TRUE(first);
  EXPECT_EQ(first->contract_id, 7);
  EXPECT_EQ(first->n_data, 3u);
  EXPECT_EQ(std::vector<int>(first->values.begin(), first->values.end()), (std::vector<int>{1000, 50, 20240102}));

  // Omitted trailing values repeat; a row with only the id repeats the whole previous row.
  EXPECT_EQ(row(23, fit_row({7, 5})), (std::vector<int>{1005, 50, 20240102}));
  EXPECT_EQ(row(23, fit_row({7})), (std::vector<int>{1005, 50, 20240102}));
  EXPECT_EQ(row(23, fit_row({7, -5, -50})), (std::vector<int>{1000, 0, 20240102}));

  // Another code or another id is another pair; additions wrap at the 32-bit limits. A first
  // row leaves the values it does not carry at 0.
  EXPECT_EQ(row(21, fit_row({7, 2147483647})), (std::vector<int>{2147483647, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(row(21, fit_row({7, 1}))[0], std::numeric_limits<std::int32_t>::min());
  EXPECT_EQ(row(23, fit_row({8, 3})), (std::vector<int>{3, 0, 0}));
  EXPECT_EQ(row(23, fit_row({7, 1})), (std::vector<int>{1001, 0, 20240102}));

  // Ids past the dense range, and negative ones, keep their pairs as well.
  for (const std::int32_t id : {std::int32_t{1} << 20, -3, std::numeric_limits<std::int32_t>::max()}) {
    EXPECT_EQ(row(23, fit_row({id, 10, 20, 30})), (std::vector<int>{10, 20, 30}));
    EXPECT_EQ(row(23, fit_row({id, 1})), (std::vector<int>{11, 20, 30})) << id;
  }

  // After clear every pair starts absolute again.
  st.clear();
  EXPECT_EQ(row(23, fit_row({7, 5}))[0], 5);
  EXPECT_EQ(row(23, fit_row({-3, 5}))[0], 5);

  // A marker row yields nothing and sets the flag; an empty payload yields nothing.
  EXPECT_FALSE(st.decode_tick(23, Bytes{0xCE, 0x12, 0xD0}));
  EXPECT_TRUE(st.marker());
  EXPECT_FALSE(st.decode_tick(23, Bytes{}));
  EXPECT_FALSE(st.marker());
}

TEST(StrevoDecode, QuotePriceTypesAndContracts) {
  obs::MetricsCapture metrics;
  Decoder d;
  d.announce(1, "AAPL");
  auto q = d.frame(21, fit_row({1, 34200000, 10, 3, 15025, 0, 20, 4, 15030, 0, 8, 20240102}));
  ASSERT_EQ(q.count, 1);
  const auto& quote = data<Quote>(q);
  EXPECT_EQ(quote.contract->symbol, "AAPL");
  EXPECT_EQ(quote.ms_of_day, 34200000);
  EXPECT_EQ(quote.bid_size, 10);
  EXPECT_DOUBLE_EQ(quote.bid, 150.25);
  EXPECT_DOUBLE_EQ(quote.ask, 150.30);
  EXPECT_EQ(quote.ask_exchange, 4);
  EXPECT_EQ(quote.date, 20240102);
  EXPECT_EQ(quote.received_at_ns, 42u);

  // Same pair: the price type moves by delta too (8 + 2 = 10, then 10 - 10 = 0).
  auto t10 = d.frame(21, fit_row({1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2}));
  EXPECT_DOUBLE_EQ(data<Quote>(t10).bid, 15025.0);
  auto t0 = d.frame(21, fit_row({1, 0, 0, 0, 0, 0, 0, 0, 0, 0, -10}));
  EXPECT_EQ(data<Quote>(t0).bid, 0.0);

  const auto invalid_before = invalid_price_type_count();
  auto t20 = d.frame(21, fit_row({1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 20}));
  EXPECT_TRUE(skipped(t20));
  EXPECT_EQ(invalid_price_type_count(), invalid_before + 1);
  EXPECT_EQ(metrics.recorder().counter("quotarch.strevo.invalid_price_type", {{"kind", "quote"}}), 1u);
  EXPECT_EQ(metrics.recorder().counter("quotarch.strevo.decode_failures", {{"kind", "quote"}}), 1u);
  EXPECT_EQ(metrics.recorder().counter("quotarch.strevo.events", {{"kind", "quote"}}), 3u);

  // An empty payload is a decode failure that still takes a slot; a marker row takes none.
  EXPECT_TRUE(skipped(d.frame(23, Bytes{})));
  EXPECT_EQ(d.frame(23, Bytes{0xCE, 0xD0}).count, 0);
  EXPECT_EQ(metrics.recorder().counter("quotarch.strevo.decode_failures", {{"kind", "open_interest"}}), 1u);
}

TEST(StrevoDecode, UnknownIdsCarryPlaceholdersAndStopSilencesMisses) {
  Decoder d;
  const auto misses_before = contract_miss_count();
  auto oi = d.frame(23, fit_row({9, 1, 2, 3}));
  EXPECT_EQ(data<OpenInterest>(oi).contract->symbol, "__pending:9");
  EXPECT_EQ(data<OpenInterest>(oi).contract->sec_type, SecType::Unknown);
  EXPECT_EQ(contract_miss_count(), misses_before + 1);

  d.announce(9, "MSFT");
  EXPECT_EQ(data<OpenInterest>(d.frame(23, fit_row({9}))).contract->symbol, "MSFT");
  EXPECT_EQ(contract_miss_count(), misses_before + 1);

  control_of<control::MarketClose>(d.frame(32, Bytes{0}));
  auto after_stop = d.frame(23, fit_row({9, 5, 6, 7}));
  const auto& row = data<OpenInterest>(after_stop);
  EXPECT_EQ(row.contract->symbol, "__pending:9");
  EXPECT_EQ(row.open_interest, 6) << "the row after STOP is absolute";
  d.clock.advance(std::chrono::milliseconds(4999));
  d.frame(23, fit_row({9}));
  EXPECT_EQ(contract_miss_count(), misses_before + 1) << "silent for 5 s after STOP";
  d.clock.advance(std::chrono::milliseconds(1));
  d.frame(23, fit_row({9}));
  EXPECT_EQ(contract_miss_count(), misses_before + 2);
}

TEST(StrevoDecode, TradeForms) {
  obs::LogCapture logs(observability::log::Level::Warn);
  Decoder d;
  d.announce(3, "SPY");
  // Long form: every field.
  auto lt = d.frame(22, fit_row({3, 1000, 77, 1, 2, 3, 4, 5, 100, 12, 47000, 6, 7, 8, 9, 8, 20240102}));
  const auto& t = data<Trade>(lt);
  EXPECT_EQ(t.sequence, 77);
  EXPECT_EQ(t.ext_condition4, 4);
  EXPECT_EQ(t.condition, 5);
  EXPECT_EQ(t.size, 100);
  EXPECT_EQ(t.exchange, 12);
  EXPECT_DOUBLE_EQ(t.price, 470.0);
  EXPECT_EQ(t.records_back, 9);
  EXPECT_EQ(t.date, 20240102);

  // Short form: 8 values; a later row with more values keeps the short form of the first row.
  auto st = d.frame(22, fit_row({4, 2000, 5, 300, 14, 12345, 57, 7, 20240103}));
  const auto& s = data<Trade>(st);
  EXPECT_EQ(s.ms_of_day, 2000);
  EXPECT_EQ(s.sequence, 5);
  EXPECT_EQ(s.size, 300);
  EXPECT_EQ(s.condition, 14);
  EXPECT_DOUBLE_EQ(s.price, 12.345);
  EXPECT_EQ(s.exchange, 57);
  EXPECT_EQ(s.date, 20240103);
  EXPECT_EQ(s.ext_condition1 + s.condition_flags + s.price_flags + s.volume_type + s.records_back, 0);
  auto st2 = d.frame(22, fit_row({4, 1, 1, 1, 0, 5, 0, 0, 0, 99, 99}));
  EXPECT_EQ(data<Trade>(st2).size, 301);
  EXPECT_DOUBLE_EQ(data<Trade>(st2).price, 12.350);
  EXPECT_EQ(data<Trade>(st2).records_back, 0);
  for (const auto& e : logs.events()) {
    EXPECT_NE(e.message, "unexpected trade field count (expected 8 or 16)");
  }

  // Any other first-row count warns on every row and picks the form by the count.
  d.frame(22, fit_row({5, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
  d.frame(22, fit_row({5}));
  int warnings = 0;
  for (const auto& e : logs.events()) {
    if (e.message == "unexpected trade field count (expected 8 or 16)") {
      ++warnings;
      EXPECT_EQ(e.field("n_data")->value, "10");
    }
  }
  EXPECT_EQ(warnings, 2);
}

TEST(StrevoDecode, DerivedBars) {
  Decoder d;
  d.announce(3, "SPY");
  // No bar yet: a trade gives only itself.
  EXPECT_EQ(d.frame(22, fit_row({3, 1, 1, 10, 0, 300, 1, 10, 20240102})).count, 1);

  // A server bar at type 10: open 100, high 110, low 90, close 105, volume 1000, count 50.
  auto bar = d.frame(24, fit_row({3, 1000, 100, 110, 90, 105, 1000, 50, 10, 20240102}));
  const auto& b = data<Ohlcvc>(bar);
  EXPECT_DOUBLE_EQ(b.high, 110.0);
  EXPECT_EQ(b.volume, 1000);

  // A trade at type 8, price 8000 (80.00), as a delta of the first trade row: divided by 100
  // before folding into the type-10 bar.
  auto tr = d.frame(22, fit_row({3, 2000, 1, 5, 0, 7700, 0, -2, 0}));
  ASSERT_EQ(tr.count, 2);
  EXPECT_DOUBLE_EQ(data<Trade>(tr, 0).price, 80.0);
  const auto& bar3 = data<Ohlcvc>(tr, 1);
  EXPECT_EQ(bar3.contract->symbol, "SPY");
  EXPECT_EQ(bar3.ms_of_day, 2001);
  EXPECT_DOUBLE_EQ(bar3.open, 100.0);
  EXPECT_DOUBLE_EQ(bar3.high, 110.0);
  EXPECT_DOUBLE_EQ(bar3.low, 80.0);
  EXPECT_DOUBLE_EQ(bar3.close, 80.0);
  EXPECT_EQ(bar3.volume, 1015);
  EXPECT_EQ(bar3.count, 51);
  EXPECT_EQ(bar3.date, 20240102);
  EXPECT_EQ(bar3.received_at_ns, 42u);
  // A contract without a bar gets no derived one.
  EXPECT_EQ(d.frame(22, fit_row({7, 2000, 2, 5, 0, 8000, 1, 8, 20240102})).count, 1);

  // With derivation off a server bar still resets the accumulator, but trades add no bar.
  Decoder off;
  off.ctx.derive_ohlcvc = false;
  off.frame(24, fit_row({3, 1000, 100, 110, 90, 105, 1000, 50, 10, 20240102}));
  EXPECT_EQ(off.frame(22, fit_row({3, 1, 1, 10, 0, 100, 1, 10, 20240102})).count, 1);
  off.ctx.derive_ohlcvc = true;
  auto on = off.frame(22, fit_row({3, 1}));
  ASSERT_EQ(on.count, 2);
  EXPECT_EQ(data<Ohlcvc>(on, 1).count, 51) << "the bar was reset by the server bar, not by trades";
}

TEST(StrevoDecode, ProcessTradeConversions) {
  struct Case {
    std::int32_t bar_type, trade_type, price, folded;
  };
  const Case cases[] = {
      {10, 8, 12345, 123},                       // k = 2: divide
      {10, -5, 12345, 0},                        // k > 9: zero
      {8, 10, 5, 500},                           // k = -2: multiply
      {0, 10, 5, 5},                             // -k = 10: unchanged
      {0, 9, 3, 2147483647},                     // 3e9 saturates
      {0, 9, -3, -2147483647 - 1},
  };
  for (const auto& c : cases) {
    accumulator::OhlcvcAccumulator a{0, 0, 0, 0, 0, 0, c.bar_type, 1, 1, true};
    a.process_trade(5, c.price, 1, c.trade_type, 2);
    EXPECT_EQ(a.close, c.folded) << c.bar_type << " " << c.trade_type << " " << c.price;
    EXPECT_EQ(a.price_type, c.bar_type);
    EXPECT_EQ(a.date, 1);
  }
}

TEST(StrevoDecode, ControlFrames) {
  Decoder d;
  d.authenticated = false;
  EXPECT_EQ(control_of<control::LoginSuccess>(d.frame(3, Bytes{'o', 0xFF, 'k'})).permissions,
            "o\xEF\xBF\xBDk");
  EXPECT_TRUE(d.authenticated);

  EXPECT_EQ(control_of<control::ServerError>(d.frame(11, Bytes{'a', '\t', 'b', '\n'})).message,
            "a\tb\n");
  EXPECT_EQ(d.frame(11, Bytes{'a', 0x01}).count, 0);
  EXPECT_EQ(d.frame(11, Bytes{0x1F}).count, 0);

  EXPECT_EQ(control_of<control::Ping>(d.frame(10, Bytes{0})).payload, Bytes{0});
  control_of<control::Connected>(d.frame(4, {}));
  control_of<control::ReconnectedServer>(d.frame(13, {}));
  control_of<control::MarketOpen>(d.frame(30, {}));
  control_of<control::Restart>(d.frame(31, {}));
  for (std::uint8_t code : {0, 1, 2, 51, 52, 53}) {
    const auto& u = control_of<control::UnknownFrame>(d.frame(code, Bytes{9, 8}));
    EXPECT_EQ(u.code, code);
    EXPECT_EQ(u.payload, (Bytes{9, 8}));
  }
}

TEST(StrevoDecode, DisconnectReasons) {
  obs::MetricsCapture metrics;
  struct Case {
    Bytes payload;
    RemoveReason reason;
    bool permanent;
  };
  const Case cases[] = {
      {{0x00, 0x0C}, RemoveReason::TooManyRequests, false},
      {{0x00, 0x0A}, RemoveReason::Unspecified, false},
      {{0x00}, RemoveReason::Unspecified, false},
      {{0x01, 0x00}, RemoveReason::Unspecified, false},
      {{0x00, 0x06}, RemoveReason::AccountAlreadyConnected, true},
      {{0x00, 0x00, 0xFF}, RemoveReason::InvalidCredentials, true},
  };
  for (const auto& c : cases) {
    Decoder d;
    const auto& e = control_of<control::Disconnected>(d.frame(12, c.payload));
    EXPECT_EQ(e.reason, c.reason);
    EXPECT_FALSE(d.authenticated);
    EXPECT_EQ(d.shutdown.load(), c.permanent) << e.reason.name();
  }
  EXPECT_EQ(metrics.recorder().counter("quotarch.strevo.disconnects", {{"reason", "TooManyRequests"}}), 1u);
  EXPECT_EQ(metrics.recorder().counter("quotarch.strevo.disconnects", {{"reason", "Unspecified"}}), 3u);
}

TEST(StrevoDecode, RequestResponsesAndContracts) {
  Decoder d;
  const auto& ok = control_of<control::ReqResponse>(d.frame(40, Bytes{0, 0, 0, 5, 0, 0, 0, 2}));
  EXPECT_EQ(ok.req_id, 5);
  EXPECT_EQ(ok.result, StreamResponseType::MaxStreamsReached);
  struct Case {
    Bytes payload;
    const char* message;
  };
  const Case bad[] = {
      {{0, 0, 0, 5, 0, 0, 0},
       "failed to parse REQ_RESPONSE: STREVO error (ProtocolError): REQ_RESPONSE payload too "
       "short: 7 bytes, expected 8"},
      {{0, 0, 0, 5, 0, 0, 0, 4},
       "failed to parse REQ_RESPONSE: STREVO error (ProtocolError): unknown REQ_RESPONSE code: 4"},
      {{0, 0, 0, 5, 0xFF, 0xFF, 0xFF, 0xFF},
       "failed to parse REQ_RESPONSE: STREVO error (ProtocolError): unknown REQ_RESPONSE code: -1"},
  };
  for (const auto& c : bad) {
    EXPECT_EQ(control_of<control::Error>(d.frame(40, c.payload)).message, c.message);
  }
  EXPECT_EQ(control_of<control::Error>(d.frame(20, Bytes{0, 0, 0, 1, 4, 1, 'A', 7})).message,
            "failed to parse CONTRACT message: STREVO error (ProtocolError): failed to parse "
            "contract: unknown sec_type code: 7");
  EXPECT_EQ(d.ctx.contracts.size(), 0u);

  Bytes p{0, 0, 0, 2};
  auto spy = protocol::Contract::option("SPY", "20240119", "470.5", "C").value();
  spy.encode_unchecked_into(p);
  const auto& assigned = control_of<control::ContractAssigned>(d.frame(20, p));
  EXPECT_EQ(assigned.id, 2);
  EXPECT_EQ(*assigned.contract, spy);
  ASSERT_NE(d.ctx.contracts.find(2), nullptr);
  EXPECT_EQ(d.ctx.contracts.find(2)->get(), assigned.contract.get()) << "shared, not copied";
}

TEST(StrevoDecode, ReceivedAtBeforeTheEpochIsZero) {
  const auto before = clock_failure_count();
  EXPECT_EQ(received_at_ns(std::chrono::system_clock::time_point(std::chrono::seconds(-1))), 0u);
  EXPECT_EQ(clock_failure_count(), before + 1);
  EXPECT_EQ(received_at_ns(std::chrono::system_clock::time_point(std::chrono::nanoseconds(1500000001))),
            1500000001u);
}

// Ticks on the ring point at the table's contract instead of holding a reference. A STOP that
// empties the table, and a new announcement of the same id, keep the contract of the ticks still
// waiting for the consumer until it has passed them, and free it after.
TEST(StrevoDecode, PublishedTicksKeepTheirContractUntilConsumed) {
  Decoder d;
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  std::vector<std::string> symbols;
  auto producer = ring::build_consumer_producer(
      Delivery{delivery::Callback{[&](const StrevoEvent& e) {
        std::unique_lock l(mu);
        cv.wait(l, [&] { return open; });
        if (const auto* data = std::get_if<StrevoData>(&e)) {
          symbols.push_back(std::get<OpenInterest>(*data).contract->symbol);
        }
        cv.notify_all();
      }}},
      ring::ConsumerShared{std::make_shared<ring::ThreadIdCell>(), std::make_shared<std::atomic<std::uint64_t>>(0),
                           std::make_shared<std::atomic<std::uint64_t>>(0)},
      64);
  ASSERT_TRUE(producer);
  d.ctx.contracts.watch((*producer)->position());
  auto publish = [&](DecodedFrame f) {
    for (std::uint8_t i = 0; i < f.count; ++i) ASSERT_TRUE((*producer)->try_publish(f.events[i]));
  };

  d.announce(1, "AAPL");
  const std::weak_ptr<const protocol::Contract> aapl = *d.ctx.contracts.find(1);
  publish(d.frame(23, fit_row({1, 1, 2, 3})));
  publish(d.frame(32, Bytes{0}));  // STOP: the table is emptied
  d.announce(1, "MSFT");
  publish(d.frame(23, fit_row({1, 1, 2, 3})));
  d.announce(1, "IBM");  // announced again: the MSFT tick still waits
  publish(d.frame(23, fit_row({1, 1})));
  publish(d.frame(23, fit_row({7, 1, 2, 3})));  // no contract: a placeholder the tick owns
  EXPECT_FALSE(aapl.expired()) << "a tick still waiting points at it";
  {
    std::unique_lock l(mu);
    open = true;
    cv.notify_all();
    ASSERT_TRUE(cv.wait_for(l, std::chrono::minutes(1), [&] { return symbols.size() == 4; }));
  }
  EXPECT_EQ(symbols, (std::vector<std::string>{"AAPL", "MSFT", "IBM", "__pending:7"}));
  // The consumer has passed them: the next tick frees what was retired.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (!aapl.expired() && std::chrono::steady_clock::now() < deadline) {
    d.frame(23, fit_row({1}));
    std::this_thread::yield();
  }
  EXPECT_TRUE(aapl.expired());
  EXPECT_EQ(d.ctx.contracts.find(1)->get()->symbol, "IBM");
  producer->reset();
}

// Ticks written straight into ring slots are published later, all at once: a contract retired
// in between (announced again) is kept for them too, although the consumer has passed every
// event published before, until it has passed them.
TEST(StrevoDecode, TicksWrittenIntoTheRingKeepTheirContractUntilPublishedAndConsumed) {
  Decoder d;
  std::mutex mu;
  std::vector<std::string> symbols;
  auto producer = ring::build_consumer_producer(
      Delivery{delivery::Callback{[&](const StrevoEvent& e) {
        if (const auto* data = std::get_if<StrevoData>(&e)) {
          const auto& c = std::get<OpenInterest>(*data).contract;
          std::lock_guard l(mu);
          symbols.push_back(c ? c->symbol : "(none)");
        }
      }}},
      ring::ConsumerShared{std::make_shared<ring::ThreadIdCell>(), std::make_shared<std::atomic<std::uint64_t>>(0),
                           std::make_shared<std::atomic<std::uint64_t>>(0)},
      64);
  ASSERT_TRUE(producer);
  ring::Producer& out = **producer;
  d.ctx.contracts.watch(out.position());
  const auto seen = [&](std::size_t n) {
    return tests::support::eventually([&] {
      std::lock_guard l(mu);
      return symbols.size() == n;
    });
  };

  d.announce(1, "AAPL");
  decode_tick_frame(23, fit_row({1, 1, 2, 3}), 42, d.ctx, out);
  out.publish();
  ASSERT_TRUE(seen(1));  // the consumer has passed everything published
  decode_tick_frame(23, fit_row({1, 1}), 42, d.ctx, out);  // written, not published
  d.announce(1, "MSFT");
  decode_tick_frame(23, fit_row({1, 1}), 42, d.ctx, out);  // frees only what the consumer passed
  out.publish();
  ASSERT_TRUE(seen(3));
  std::lock_guard l(mu);
  EXPECT_EQ(symbols, (std::vector<std::string>{"AAPL", "AAPL", "MSFT"}));
}

// Every field of a tick but its contract, in order.
std::vector<double> fields_of(const StrevoData& data) {
  return std::visit(
      [](const auto& e) -> std::vector<double> {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, Quote>) {
          return {0,        double(e.ms_of_day),     double(e.bid_size), double(e.bid_exchange), e.bid,
                  double(e.bid_condition), double(e.ask_size), double(e.ask_exchange), e.ask,
                  double(e.ask_condition), double(e.date)};
        } else if constexpr (std::is_same_v<T, Trade>) {
          return {1, double(e.ms_of_day), double(e.sequence), double(e.ext_condition1), double(e.ext_condition2),
                  double(e.ext_condition3), double(e.ext_condition4), double(e.condition), double(e.size),
                  double(e.exchange), e.price, double(e.condition_flags), double(e.price_flags),
                  double(e.volume_type), double(e.records_back), double(e.date)};
        } else if constexpr (std::is_same_v<T, OpenInterest>) {
          return {2, double(e.ms_of_day), double(e.open_interest), double(e.date)};
        } else {
          return {3,      double(e.ms_of_day), e.open, e.high, e.low, e.close, double(e.volume), double(e.count),
                  double(e.date)};
        }
      },
      data);
}

// Ids past the dense range keep their pairs in tables of their own: the same rows decode to the
// same events as for a dense id (first rows, deltas, rows that leave values out, both trade
// forms, derived bars), and after a START or RESTART the next row of every pair is absolute.
TEST(StrevoDecode, IdsPastTheDenseRangeDecodeAsDenseOnes) {
  // Rows without their id; codes 30 and 31 are a START and a RESTART.
  struct Row {
    std::uint8_t code;
    std::vector<std::int64_t> values;
  };
  const std::vector<Row> rows = {
      {21, {34200000, 10, 3, 15025, 0, 20, 4, 15030, 0, 8, 20240102}},
      {22, {34200000, 1, 300, 14, 12345, 57, 8, 20240102}},  // the short form
      {23, {34200000, 500, 20240102}},
      {24, {34200000, 100, 110, 90, 105, 1000, 50, 10, 20240102}},
      {21, {1, 0, 0, 5, 0, -1, 0, 5}},
      {22, {7, 1, 10, 0, -45}},  // and its derived bar
      {23, {9, -20}},
      {23, {}},
      {24, {60000, 2, 1, -3, 4, 100, 1}},
      {22, {1, 1, 5, 0, 100, 0, 0, 0, 99}},
      {21, {}},
      {30, {}},
      {23, {1, 2}},
      {22, {34201000, 9, 1, 2, 3, 4, 5, 100, 12, 2000, 6, 7, 8, 9, 10, 20240103}},  // the long form
      {22, {5, 1}},
      {31, {}},
      {24, {1, 2, 3, 4, 5, 6, 7, 8, 9}},
      {21, {2}},
  };
  auto decode = [&](std::int32_t id) {
    Decoder d;
    std::vector<std::vector<double>> out;
    for (const Row& r : rows) {
      std::vector<std::int64_t> values{id};
      values.insert(values.end(), r.values.begin(), r.values.end());
      const auto f = d.frame(r.code, delta::is_tick_code(r.code) ? testing::fit_row(values) : Bytes{});
      for (std::uint8_t i = 0; delta::is_tick_code(r.code) && i < f.count; ++i) {
        const auto* t = std::get_if<Tick>(&f.events[i]);
        if (t == nullptr) {
          ADD_FAILURE() << "row " << out.size() << " of id " << id << " is not a tick";
          continue;
        }
        EXPECT_EQ(t->contract()->symbol, "__pending:" + std::to_string(id));
        out.push_back(fields_of(t->data));
      }
    }
    return out;
  };
  const auto want = decode(5);
  ASSERT_EQ(want.size(), rows.size()) << "two derived bars in place of the START and the RESTART";
  EXPECT_EQ(want[13], (std::vector<double>{2, 1, 2, 0})) << "absolute after the START";
  for (const std::int32_t id : {std::int32_t{delta::DeltaState::kDenseIds}, std::int32_t{1} << 20, -3,
                                std::numeric_limits<std::int32_t>::max(), std::numeric_limits<std::int32_t>::min()}) {
    EXPECT_EQ(decode(id), want) << id;
  }
}

// A START, RESTART or STOP, and the clears of a re-login (the delta state first) and of the
// loop's end (the contract table first), give back what the tables hold: rows, bars, entries
// and, once the consumer has passed the ticks that point at them, the contracts' holders.
TEST(StrevoDecode, ClearsGiveTheTablesMemoryBack) {
  auto producer = ring::build_consumer_producer(
      Delivery{delivery::Callback{[](const StrevoEvent&) {}}},
      ring::ConsumerShared{std::make_shared<ring::ThreadIdCell>(), std::make_shared<std::atomic<std::uint64_t>>(0),
                           std::make_shared<std::atomic<std::uint64_t>>(0)},
      1024);
  ASSERT_TRUE(producer);
  Decoder d;
  d.ctx.contracts.watch((*producer)->position());
  auto publish = [&](DecodedFrame f) {
    for (std::uint8_t i = 0; i < f.count; ++i) ASSERT_TRUE((*producer)->try_publish(f.events[i]));
  };
  auto fill = [&] {
    for (const std::int32_t id : {3, 70000, 131072, 1 << 24, -9}) {
      d.announce(id, "A" + std::to_string(id % 1000));
      publish(d.frame(21, fit_row({id, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11})));
      publish(d.frame(22, fit_row({id, 1, 2, 3, 4, 5, 6, 7, 8})));
      publish(d.frame(24, fit_row({id, 1, 2, 3, 4, 5, 6, 7, 8, 9})));
      publish(d.frame(22, fit_row({id, 1})));
      publish(d.frame(23, fit_row({id + 1, 1, 2, 3})));  // not announced: a placeholder
    }
    EXPECT_GT(d.ctx.delta.held_bytes(), 0u);
    EXPECT_GT(d.ctx.contracts.holders(), 0u);
  };
  const auto ring = (*producer)->position();
  auto wait_consumed = [&] {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (ring.consumed_through() + 1 < ring.next_to_publish() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_EQ(ring.consumed_through() + 1, ring.next_to_publish());
  };
  for (const std::uint8_t code : {30, 31, 32}) {
    fill();
    publish(d.frame(code, Bytes{}));
    EXPECT_EQ(d.ctx.delta.held_bytes(), 0u) << int(code);
    EXPECT_EQ(d.ctx.contracts.size(), 0u);
    EXPECT_EQ(d.ctx.contracts.find(131072), nullptr);
    wait_consumed();
    publish(d.frame(10, Bytes{0}));  // any frame frees what the consumer has passed
    EXPECT_EQ(d.ctx.contracts.holders(), 0u) << int(code);
    EXPECT_EQ(d.ctx.contracts.retired(), 0u);
  }
  for (const bool delta_first : {true, false}) {
    fill();
    wait_consumed();
    if (delta_first) d.ctx.delta.clear();
    d.ctx.contracts.clear();
    if (!delta_first) d.ctx.delta.clear();
    EXPECT_EQ(d.ctx.delta.held_bytes(), 0u) << delta_first;
    EXPECT_EQ(d.ctx.contracts.holders(), 0u) << delta_first;
  }
  producer->reset();
}

// While the consumer is held in a callback the ring fills and later events are dropped: the
// holders that new announcements and the placeholder cache retire meanwhile are freed at once
// unless an event on the ring points at them, and the ticks the consumer gets carry their own
// contracts.
TEST(StrevoDecode, RetiredHoldersStayBoundedWhileTheConsumerIsHeld) {
  constexpr std::size_t kRing = 64;
  std::mutex mu;
  std::condition_variable cv;
  bool held = true;
  std::vector<std::string> got;
  auto producer = ring::build_consumer_producer(
      Delivery{delivery::Callback{[&](const StrevoEvent& e) {
        std::unique_lock l(mu);
        cv.wait(l, [&] { return !held; });
        if (const auto* data = std::get_if<StrevoData>(&e)) got.push_back(std::get<OpenInterest>(*data).contract->symbol);
      }}},
      ring::ConsumerShared{std::make_shared<ring::ThreadIdCell>(), std::make_shared<std::atomic<std::uint64_t>>(0),
                           std::make_shared<std::atomic<std::uint64_t>>(0)},
      kRing);
  ASSERT_TRUE(producer);
  Decoder d;
  d.ctx.contracts.watch((*producer)->position());
  std::vector<std::string> published;
  std::size_t peak_retired = 0, peak_holders = 0;
  auto tick = [&](std::int32_t id) {
    auto f = d.frame(23, fit_row({id, 1, 2, 3}));
    std::string symbol = std::get<Tick>(f.events[0]).contract()->symbol;
    if ((*producer)->try_publish(f.events[0])) published.push_back(std::move(symbol));
    peak_retired = std::max(peak_retired, d.ctx.contracts.retired());
    peak_holders = std::max(peak_holders, d.ctx.contracts.holders());
  };
  // Announced ids announced again, and distinct ids never announced, past the dense range too.
  constexpr int kIds = 1000;
  for (int round = 0; round < 40; ++round) {
    for (int i = 0; i < kIds; ++i) {
      const std::int32_t id = i % 2 == 0 ? i : (1 << 20) + i;
      d.announce(id, "S" + std::to_string(round));
      tick(id);
    }
  }
  for (std::int32_t id = 1 << 21; id < (1 << 21) + 50000; ++id) tick(id);
  EXPECT_LE(peak_retired, kRing + 1);
  EXPECT_LE(peak_holders, kIds + (1u << 14) + 2 * kRing) << "the announced contracts, the cached placeholders, "
                                                              "what the ring holds";
  {
    std::lock_guard l(mu);
    held = false;
  }
  cv.notify_all();
  producer->reset();
  EXPECT_EQ(got, published);
}

}  // namespace
}  // namespace quotarch::strevo::decode
