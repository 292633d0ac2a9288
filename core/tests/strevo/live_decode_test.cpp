// Ticks and corrupt frames read over the socket from the stand-in: every kind's decoded rows
// equal the absolute rows the stand-in encoded, and the corrupt presets reach the callback as
// the dispatcher maps them.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <type_traits>

#include "fit_rows.h"
#include "live_fixture.h"
#include "strevo/protocol/wire.h"

namespace quotarch::strevo {
namespace {

using namespace live;

using protocol::Contract;
using vexa::types::enums::SecType;
using vexa::types::enums::StreamResponseType;
using Json = nlohmann::json;

// The scaled price of a wire value under the stand-in's price types (0, 8 or 10).
double scaled(const Json& raw, const Json& price_type) {
  const int pt = price_type.get<int>();
  const double v = raw.get<double>();
  if (pt == 0) return 0.0;
  if (pt == 8) return v / 100.0;
  EXPECT_EQ(pt, 10);
  return v;
}

template <class T>
std::vector<T> data_of(const std::vector<StrevoEvent>& evs, std::int32_t id) {
  std::vector<T> out;
  for (const auto& e : evs) {
    if (const auto* d = std::get_if<StrevoData>(&e)) {
      if (const auto* t = std::get_if<T>(d); t && t->contract && t->contract->symbol == "__pending:" + std::to_string(id)) {
        out.push_back(*t);
      }
    }
  }
  return out;
}

TEST_F(StrevoLive, SeededSequencesOfEveryKindDecodeToTheStandInsRows) {
  Sink sink;
  auto client = StrevoClient::connect(settings, sink.callback());
  ASSERT_TRUE(client) << client.error().to_string();
  ASSERT_TRUE(sink.wait_for([](const std::vector<StrevoEvent>& evs) { return !evs.empty(); }));

  // One contract id per sequence, none announced: a contract miss never drops a tick, and the
  // placeholder names the id. Trades use ids of their own, away from the bars' accumulators.
  struct Seq {
    int code;
    std::int32_t id;
    Json options;
  };
  const Seq seqs[] = {
      {21, 101, {{"seed", 1}, {"count", 40}, {"shortcut", true}}},
      {22, 102, {{"seed", 2}, {"count", 40}, {"shortcut", true}}},
      {22, 103, {{"seed", 3}, {"count", 40}, {"short_trades", true}}},
      {23, 104, {{"seed", 4}, {"count", 40}}},
      {24, 105, {{"seed", 5}, {"count", 40}, {"marker", true}}},
  };
  std::vector<Json> expected;
  std::size_t total = 0;
  for (const auto& s : seqs) {
    Json cmd = s.options;
    cmd["code"] = s.code;
    cmd["contract_id"] = s.id;
    auto r = peer->command("sequence", cmd);
    ASSERT_TRUE(r) << r.error();
    expected.push_back((*r)["rows"]);
    total += expected.back().size();
  }
  ASSERT_TRUE(sink.wait_for([&](const std::vector<StrevoEvent>& evs) {
    std::size_t n = 0;
    for (const auto& e : evs) n += std::holds_alternative<StrevoData>(e);
    return n >= total;
  }));
  const auto evs = sink.snapshot();

  const auto quotes = data_of<Quote>(evs, 101);
  const Json& q = expected[0];
  ASSERT_EQ(quotes.size(), q.size());
  for (std::size_t i = 0; i < q.size(); ++i) {
    const auto& r = q[i];
    const auto& e = quotes[i];
    EXPECT_EQ((std::vector<std::int32_t>{e.ms_of_day, e.bid_size, e.bid_exchange, e.bid_condition, e.ask_size,
                                         e.ask_exchange, e.ask_condition, e.date}),
              (std::vector<std::int32_t>{r[0], r[1], r[2], r[4], r[5], r[6], r[8], r[10]}))
        << "quote " << i;
    EXPECT_EQ(e.bid, scaled(r[3], r[9])) << i;
    EXPECT_EQ(e.ask, scaled(r[7], r[9])) << i;
  }

  const auto longs = data_of<Trade>(evs, 102);
  const Json& l = expected[1];
  ASSERT_EQ(longs.size(), l.size());
  for (std::size_t i = 0; i < l.size(); ++i) {
    const auto& r = l[i];
    const auto& e = longs[i];
    EXPECT_EQ((std::vector<std::int32_t>{e.ms_of_day, e.sequence, e.ext_condition1, e.ext_condition2,
                                         e.ext_condition3, e.ext_condition4, e.condition, e.size, e.exchange,
                                         e.condition_flags, e.price_flags, e.volume_type, e.records_back, e.date}),
              (std::vector<std::int32_t>{r[0], r[1], r[2], r[3], r[4], r[5], r[6], r[7], r[8], r[10], r[11], r[12],
                                         r[13], r[15]}))
        << "trade " << i;
    EXPECT_EQ(e.price, scaled(r[9], r[14])) << i;
  }

  const auto shorts = data_of<Trade>(evs, 103);
  const Json& s = expected[2];
  ASSERT_EQ(shorts.size(), s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto& r = s[i];
    const auto& e = shorts[i];
    EXPECT_EQ((std::vector<std::int32_t>{e.ms_of_day, e.sequence, e.size, e.condition, e.exchange, e.date,
                                         e.ext_condition1, e.condition_flags, e.records_back}),
              (std::vector<std::int32_t>{r[0], r[1], r[2], r[3], r[5], r[7], 0, 0, 0}))
        << "short trade " << i;
    EXPECT_EQ(e.price, scaled(r[4], r[6])) << i;
  }

  const auto interest = data_of<OpenInterest>(evs, 104);
  const Json& o = expected[3];
  ASSERT_EQ(interest.size(), o.size());
  for (std::size_t i = 0; i < o.size(); ++i) {
    EXPECT_EQ((std::vector<std::int32_t>{interest[i].ms_of_day, interest[i].open_interest, interest[i].date}),
              (std::vector<std::int32_t>{o[i][0], o[i][1], o[i][2]}))
        << "open interest " << i;
  }

  const auto bars = data_of<Ohlcvc>(evs, 105);
  const Json& b = expected[4];
  ASSERT_EQ(bars.size(), b.size()) << "the marker row yields nothing";
  for (std::size_t i = 0; i < b.size(); ++i) {
    const auto& r = b[i];
    const auto& e = bars[i];
    EXPECT_EQ(e.ms_of_day, r[0].get<std::int32_t>()) << i;
    EXPECT_EQ((std::vector<double>{e.open, e.high, e.low, e.close}),
              (std::vector<double>{scaled(r[1], r[7]), scaled(r[2], r[7]), scaled(r[3], r[7]), scaled(r[4], r[7])}))
        << "bar " << i;
    EXPECT_EQ(e.volume, r[5].get<std::int64_t>()) << i;
    EXPECT_EQ(e.count, r[6].get<std::int64_t>()) << i;
    EXPECT_EQ(e.date, r[8].get<std::int32_t>()) << i;
  }
}

// One event as text, its received_at_ns left out: the kind, every field and the contract.
std::string describe(const StrevoEvent& e) {
  std::ostringstream o;
  const auto named = [&](const ContractRef& c) {
    if (c) {
      o << " [" << c->symbol << ' ' << c->sec_type.name() << "]";
    } else {
      o << " [none]";
    }
  };
  if (const auto* d = std::get_if<StrevoData>(&e)) {
    std::visit(
        [&](const auto& t) {
          using T = std::decay_t<decltype(t)>;
          if constexpr (std::is_same_v<T, Quote>) {
            o << "quote " << t.ms_of_day << ' ' << t.bid_size << ' ' << t.bid_exchange << ' ' << t.bid << ' '
              << t.bid_condition << ' ' << t.ask_size << ' ' << t.ask_exchange << ' ' << t.ask << ' '
              << t.ask_condition << ' ' << t.date;
          } else if constexpr (std::is_same_v<T, Trade>) {
            o << "trade " << t.ms_of_day << ' ' << t.sequence << ' ' << t.condition << ' ' << t.size << ' '
              << t.exchange << ' ' << t.price << ' ' << t.date;
          } else if constexpr (std::is_same_v<T, OpenInterest>) {
            o << "open_interest " << t.ms_of_day << ' ' << t.open_interest << ' ' << t.date;
          } else {
            o << "ohlcvc " << t.ms_of_day << ' ' << t.open << ' ' << t.high << ' ' << t.low << ' ' << t.close << ' '
              << t.volume << ' ' << t.count << ' ' << t.date;
          }
          named(t.contract);
        },
        *d);
    return o.str();
  }
  const auto& c = std::get<StrevoControl>(e);
  o << "control " << c.index();
  if (const auto* a = std::get_if<control::ContractAssigned>(&c)) {
    o << ' ' << a->id;
    named(a->contract);
  } else if (const auto* p = std::get_if<control::Ping>(&c)) {
    o << " ping of " << p->payload.size();
  }
  return o.str();
}

std::uint64_t received_at(const StrevoEvent& e) {
  return std::visit([](const auto& t) { return t.received_at_ns; }, std::get<StrevoData>(e));
}

// The frames of one socket read are decoded in one pass, in place, and published together; a
// frame the read ends inside is finished from the next read. Rounds of the same frames (each
// from START, so each decodes alike), split between two TLS records, hence two socket reads, at
// every byte: every round's events equal those of the round sent whole, in order, contracts
// included (one re-announced between ticks of its id), and every tick carries the time of the
// read that completed its frame.
TEST_F(StrevoLive, FramesSplitAtEveryByteOfASocketReadDecodeAlike) {
  using testing::fit_row;
  struct Frame {
    std::uint8_t code;
    std::vector<std::uint8_t> payload;
    int ticks;  // the tick events it yields
  };
  const auto announce = [](std::int32_t id, const Contract& c) {
    auto p = protocol::wire::build_subscribe_payload(id, c);  // the same layout: the id, the contract
    EXPECT_TRUE(p);
    return p.value_or(std::vector<std::uint8_t>{});
  };
  const std::vector<Frame> frames = {
      {30, {}, 0},                                                             // START
      {20, announce(7, Contract{"AAPL", SecType::Stock}), 0},                  // CONTRACT
      {23, fit_row({9, 34200000, 500, 20240102}), 1},                          // an id never announced
      {23, fit_row({7, 34200000, 100, 20240102}), 1},
      {23, fit_row({7, 1, 1}), 1},
      {21, fit_row({7, 34200005, 10, 3, 12345, 1, 20, 4, 12350, 2, 8, 20240102}), 1},
      {60, {1, 2}, 0},                                                         // an unknown code: skipped
      {24, fit_row({7, 34200010, 120, 125, 118, 121, 1000, 10, 10, 20240102}), 1},
      {22, fit_row({7, 34200020, 5, 300, 0, 126, 4, 10, 20240102}), 2},        // short form, and its bar
      {20, announce(7, Contract{"MSFT", SecType::Stock}), 0},                  // announced again
      {23, fit_row({7, 1, 1}), 1},
      {10, {0}, 0},                                                            // PING
      {22, fit_row({7, 1, 1}), 2},
  };
  std::vector<std::uint8_t> round;
  std::vector<std::pair<std::size_t, int>> tick_frames;  // each tick frame's end and its ticks
  for (const auto& f : frames) {
    round.push_back(static_cast<std::uint8_t>(f.payload.size()));
    round.push_back(f.code);
    round.insert(round.end(), f.payload.begin(), f.payload.end());
    if (f.ticks != 0) tick_frames.emplace_back(round.size(), f.ticks);
  }
  const auto hex = [&](std::size_t from, std::size_t to) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (std::size_t i = from; i < to; ++i) {
      out += digits[round[i] >> 4];
      out += digits[round[i] & 15];
    }
    return out;
  };

  settings.ring_size = 65536;
  ASSERT_TRUE(peer->command("configure", {{"ping", nullptr}}));  // only the rounds' frames come
  Sink sink;
  auto client = StrevoClient::connect(settings, sink.callback());
  ASSERT_TRUE(client) << client.error().to_string();
  // Round 0 whole, then round k split after its first k bytes.
  std::size_t rounds = 0;
  for (std::size_t k = 0; k < round.size(); ++k, ++rounds) {
    for (const auto& [from, to] : {std::pair{std::size_t{0}, k}, std::pair{k, round.size()}}) {
      if (from == to) continue;
      ASSERT_TRUE(peer->command("send", {{"frames", Json::array()}, {"raw", hex(from, to)}})) << k;
    }
  }
  const auto is_open = [](const StrevoEvent& e) {
    const auto* c = std::get_if<StrevoControl>(&e);
    return c != nullptr && std::holds_alternative<control::MarketOpen>(*c);
  };
  // Each round's events, from its MarketOpen on.
  std::vector<std::vector<StrevoEvent>> by_round;
  ASSERT_TRUE(sink.wait_for([&](const std::vector<StrevoEvent>& evs) {
    by_round.clear();
    for (const auto& e : evs) {
      if (is_open(e)) by_round.emplace_back();
      if (!by_round.empty()) by_round.back().push_back(e);
    }
    return by_round.size() == rounds && by_round.back().size() >= by_round.front().size();
  }, 30s)) << by_round.size() << " of " << rounds << " rounds";
  EXPECT_EQ((*client)->dropped_count(), 0u);

  std::vector<std::string> whole;
  for (const auto& e : by_round[0]) whole.push_back(describe(e));
  const std::vector<std::string> expected = {
      "control 3",
      "control 1 7 [AAPL Stock]",
      "open_interest 34200000 500 20240102 [__pending:9 Unknown]",
      "open_interest 34200000 100 20240102 [AAPL Stock]",
      "open_interest 34200001 101 20240102 [AAPL Stock]",
      "quote 34200005 10 3 123.45 1 20 4 123.5 2 20240102 [AAPL Stock]",
      "ohlcvc 34200010 120 125 118 121 1000 10 20240102 [AAPL Stock]",
      "trade 34200020 5 0 300 4 126 20240102 [AAPL Stock]",
      "ohlcvc 34200020 120 126 118 126 1300 11 20240102 [AAPL Stock]",
      "control 1 7 [MSFT Stock]",
      "open_interest 34200002 102 20240102 [MSFT Stock]",
      "control 12 ping of 1",
      "trade 34200021 6 0 300 4 126 20240102 [MSFT Stock]",
      "ohlcvc 34200021 120 126 118 126 1600 12 20240102 [MSFT Stock]",
  };
  EXPECT_EQ(whole, expected);

  for (std::size_t k = 1; k < rounds; ++k) {
    std::vector<std::string> got;
    for (const auto& e : by_round[k]) got.push_back(describe(e));
    ASSERT_EQ(got, whole) << "split after byte " << k;
    // The ticks of frames that end within the first read carry its time, the others the
    // second read's.
    std::vector<std::uint64_t> times, first, second;
    for (const auto& e : by_round[k]) {
      if (std::holds_alternative<StrevoData>(e)) times.push_back(received_at(e));
    }
    std::size_t t = 0;
    for (const auto& [end, ticks] : tick_frames) {
      for (int i = 0; i < ticks; ++i) (end <= k ? first : second).push_back(times.at(t++));
    }
    for (const auto* part : {&first, &second}) {
      for (const auto v : *part) EXPECT_EQ(v, part->front()) << "split after byte " << k;
    }
    if (!first.empty() && !second.empty()) {
      EXPECT_LE(first.front(), second.front()) << k;
    }
  }
}

TEST_F(StrevoLive, CloseAfterCredentialsFailsTheConnect) {
  ASSERT_TRUE(peer->command("configure", {{"login", {{"mode", "close"}}}}));
  auto r = StrevoClient::connect(settings, [](const StrevoEvent&) {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "STREVO error (Disconnected): connection closed during login handshake");
  auto frames = peer->command("frames");
  ASSERT_TRUE(frames);
  ASSERT_EQ(frames->size(), 1u);
  EXPECT_EQ((*frames)[0]["code"], 0) << "the credentials were sent";
}

TEST_F(StrevoLive, CorruptFramesReachTheCallbackAsTheDispatcherMapsThem) {
  Sink sink;
  auto client = StrevoClient::connect(settings, sink.callback());
  ASSERT_TRUE(client) << client.error().to_string();
  for (const char* preset : {"unknown_codes_4", "bad_contract", "short_req_response", "req_response_4",
                             "req_response_negative", "binary_error"}) {
    ASSERT_TRUE(peer->command("corrupt", {{"preset", preset}})) << preset;
  }
  ASSERT_TRUE(peer->command("send", {{"frames", {{{"code", 11}, {"payload", "6f6b"}}}}}));
  ASSERT_TRUE(sink.wait_for([](const std::vector<StrevoEvent>& evs) { return !controls<control::ServerError>(evs).empty(); }));
  const auto evs = sink.snapshot();
  // Four unknown codes are skipped by the reader; the CONNECTED after them arrives.
  EXPECT_EQ(controls<control::Connected>(evs).size(), 1u);
  EXPECT_TRUE(controls<control::UnknownFrame>(evs).empty());
  const auto errors = controls<control::Error>(evs);
  ASSERT_EQ(errors.size(), 4u);
  EXPECT_NE(errors[0].message.find("failed to parse CONTRACT message: "), std::string::npos) << errors[0].message;
  EXPECT_NE(errors[1].message.find("REQ_RESPONSE payload too short: 7 bytes, expected 8"), std::string::npos)
      << errors[1].message;
  EXPECT_NE(errors[2].message.find("unknown REQ_RESPONSE code: 4"), std::string::npos) << errors[2].message;
  EXPECT_NE(errors[3].message.find("unknown REQ_RESPONSE code: -1"), std::string::npos) << errors[3].message;
  const auto server_errors = controls<control::ServerError>(evs);
  ASSERT_EQ(server_errors.size(), 1u) << "the binary ERROR is skipped";
  EXPECT_EQ(server_errors[0].message, "ok");
  EXPECT_TRUE(controls<control::Disconnected>(evs).empty());
}

// Ticks alone, of ids never announced, more than the placeholder cache holds, while the consumer
// is held at the first: the cache retires that tick's placeholder, which goes once the consumer
// has passed the tick and the I/O loop reads again, with no control frame in between. Only the
// user's own reference keeps it then.
TEST_F(StrevoLive, PlaceholdersOfTicksAloneGoOnceTheConsumerHasPassedThem) {
  constexpr int kIds = 40000;  // past the cache's 16384 slots: the first id's placeholder leaves it
  constexpr std::int32_t kFirst = 1 << 20;
  std::mutex mu;
  std::condition_variable cv;
  bool held = true, seen = false;
  std::weak_ptr<const protocol::Contract> first;
  // The connection stays up while the frames are made and sent and the consumer is held, however
  // slow the machine: the stand-in's PINGs alone keep it within the fixture's short read time-out.
  settings.read_timeout_ms = std::min<std::uint64_t>(tests::support::scaled(10000ms).count(), 60000);
  auto client = StrevoClient::connect(settings, [&](const StrevoEvent& e) {
    const auto* d = std::get_if<StrevoData>(&e);
    if (d == nullptr) return;
    std::visit(
        [&](const auto& t) {
          if (!t.contract || t.contract->symbol != "__pending:" + std::to_string(kFirst)) return;
          std::unique_lock l(mu);
          first = t.contract;
          seen = true;
          cv.wait(l, [&] { return !held; });
        },
        *d);
  });
  ASSERT_TRUE(client) << client.error().to_string();

  const auto append_tick = [](std::vector<std::uint8_t>& out, std::int32_t id) {
    const auto row = testing::fit_row({id, 34200000, 500, 20240102});
    out.push_back(static_cast<std::uint8_t>(row.size()));
    out.push_back(23);
    out.insert(out.end(), row.begin(), row.end());
  };
  std::vector<std::uint8_t> frames;
  for (int i = 0; i < kIds; ++i) append_tick(frames, kFirst + i);
  std::vector<std::uint8_t> one;
  append_tick(one, kFirst + kIds);
  std::string one_hex;
  for (const std::uint8_t b : one) one_hex += std::string{"0123456789abcdef"[b >> 4], "0123456789abcdef"[b & 15]};
  const auto file = std::filesystem::temp_directory_path() /
                    ("quotarch-placeholders-" + std::to_string(::getpid()) + ".bin");
  std::ofstream(file, std::ios::binary)
      .write(reinterpret_cast<const char*>(frames.data()), static_cast<std::streamsize>(frames.size()));
  const auto blasted = peer->command("blast", {{"file", file.string()}});
  std::filesystem::remove(file);
  ASSERT_TRUE(blasted) << blasted.error();
  // Every tick the ring has no room for is dropped: then all of them were decoded.
  const auto ring = static_cast<std::uint64_t>(settings.ring_size);
  const bool decoded = tests::support::eventually([&] { return (*client)->dropped_count() + ring >= kIds; }, 60s);
  {
    std::lock_guard l(mu);
    held = false;
    EXPECT_TRUE(seen);
  }
  cv.notify_all();
  ASSERT_TRUE(decoded) << (*client)->dropped_count();
  // Each further tick is a read of its own: a read after the consumer's pass frees it.
  const bool gone = tests::support::eventually(
      [&] {
        EXPECT_TRUE(peer->command("send", {{"frames", Json::array()}, {"raw", one_hex}}));
        std::lock_guard l(mu);
        return first.expired();
      },
      30s, 50ms);
  EXPECT_TRUE(gone);
}

}  // namespace
}  // namespace quotarch::strevo
