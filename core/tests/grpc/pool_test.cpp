// The channel pool's choice over scripted in-flight counts (including claims lost to another
// caller), the pairing of channels with decoder rings, the claims' accounting under
// concurrency, and the refusal of an empty pool.

#include "grpc/pool.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <memory>
#include <thread>
#include <vector>

namespace quotarch::grpc::pool {
namespace {

// A counter whose next `steals` claims each find another caller's unit added just before.
struct FakeCounter {
  std::size_t value = 0;
  int steals = 0;

  std::size_t load(std::memory_order = std::memory_order_seq_cst) const { return value; }
  std::size_t fetch_add(std::size_t n, std::memory_order = std::memory_order_seq_cst) {
    if (steals > 0) {
      --steals;
      ++value;
    }
    return std::exchange(value, value + n);
  }
  std::size_t fetch_sub(std::size_t n, std::memory_order = std::memory_order_seq_cst) {
    return std::exchange(value, value - n);
  }
};

struct ChoiceCase {
  const char* name;
  std::vector<std::size_t> counts;
  std::vector<int> steals;
  std::size_t cursor;
  std::size_t chosen;
  std::vector<std::size_t> after;  // the counts once the choice holds its unit
};

TEST(ChannelChoice, ScriptedCountsAndLostClaims) {
  const ChoiceCase cases[] = {
      {"one channel", {5}, {0}, 7, 0, {6}},
      {"first strictly lower after the start", {0, 1, 0}, {0, 0, 0}, 1, 2, {0, 1, 1}},
      {"ties go to the first met", {2, 0, 0}, {0, 0, 0}, 0, 1, {2, 1, 0}},
      {"the scan wraps around", {0, 3, 3}, {0, 0, 0}, 4, 0, {1, 3, 3}},
      {"a lost claim is undone and the rescan moves on", {0, 0, 0}, {1, 0, 0}, 0, 1, {1, 1, 0}},
      // Four lost claims (channels 0, 1, 2, then 0 again), then the start channel regardless.
      {"the start channel after four lost claims", {0, 0, 0}, {2, 1, 1}, 0, 0, {3, 1, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<FakeCounter> counters(c.counts.size());
    for (std::size_t i = 0; i < counters.size(); ++i) counters[i] = {c.counts[i], c.steals[i]};
    const std::size_t got = claim_least_loaded(
        c.cursor, counters.size(), [&](std::size_t i) -> auto& { return counters[i]; });
    EXPECT_EQ(got, c.chosen);
    std::vector<std::size_t> after;
    for (const auto& k : counters) after.push_back(k.value);
    EXPECT_EQ(after, c.after);
  }
}

// The channel surface the pool uses, with nothing behind it.
struct FakeChannel {
  static std::shared_ptr<FakeChannel> into_shared(std::unique_ptr<FakeChannel> c) {
    std::shared_ptr<FakeChannel> shared(std::move(c));
    shared->self = shared;
    return shared;
  }
  const InFlightCounter& in_flight_counter() const { return in_flight; }
  void set_decoder(std::shared_ptr<const decoder_pool::DecoderHandle> d) { decoder = std::move(d); }
  void retire() { retired = true; }
  std::size_t load() const { return in_flight->load(); }

  bool retired = false;
  InFlightCounter in_flight = std::make_shared<std::atomic<std::size_t>>(0);
  std::shared_ptr<const decoder_pool::DecoderHandle> decoder;
  std::weak_ptr<FakeChannel> self;
};
using FakePool = BasicChannelPool<FakeChannel>;

FakePool make_pool(std::size_t channels, std::size_t rings) {
  std::vector<std::unique_ptr<FakeChannel>> chs;
  for (std::size_t i = 0; i < channels; ++i) chs.push_back(std::make_unique<FakeChannel>());
  return FakePool::from_channels_with_decoders(
      std::move(chs), std::move(*decoder_pool::DecoderPool::new_two_stage(rings, 64, 1, 1)));
}

TEST(ChannelPool, ChannelIGetsTheDecoderOfRingIModW) {
  for (auto [channels, rings] : {std::pair{8, 4}, {3, 2}, {2, 3}}) {
    auto pool = make_pool(channels, rings);
    ASSERT_EQ(pool.channels().size(), static_cast<std::size_t>(channels));
    for (std::size_t i = 0; i < pool.channels().size(); ++i) {
      const auto& ch = pool.channels()[i];
      ASSERT_NE(ch->decoder, nullptr);
      EXPECT_EQ(ch->decoder->channel_id(), i % rings);
      EXPECT_EQ(ch->self.lock(), ch);  // in its shared handle, able to reconnect
    }
  }  // each pool drops its channels before the decoder pool, or this would never return
}

TEST(ChannelPool, IdleChannelsRotateAndClaimsCountOnTheirOwnChannel) {
  auto pool = make_pool(3, 2);
  for (std::size_t call = 0; call < 7; ++call) {
    auto pick = pool.next();
    EXPECT_EQ(pick.channel, pool.channels()[call % 3]);
    EXPECT_EQ(pick.channel->load(), 1u);
  }
  auto a = pool.next();  // cursor 7: channel 1
  auto b = pool.next();  // channel 2
  auto c = pool.next();  // channel 0
  auto d = pool.next();  // all at 1: the start, channel 1
  EXPECT_EQ(d.channel, pool.channels()[1]);
  EXPECT_EQ(pool.channels()[1]->load(), 2u);
  d.token.release();
  d.token.release();  // once only
  EXPECT_EQ(pool.channels()[1]->load(), 1u);
  EXPECT_EQ(pool.channels()[0]->load(), 1u);
  EXPECT_EQ(pool.channels()[2]->load(), 1u);
}

TEST(ChannelPool, ConcurrentCallersLeaveEveryCountAtZero) {
  auto pool = make_pool(4, 2);
  std::vector<std::thread> callers;
  for (int t = 0; t < 8; ++t) {
    callers.emplace_back([&pool] {
      for (int i = 0; i < 20000; ++i) {
        auto first = pool.next();
        auto second = pool.next();  // two claims held at once, as an attempt and its call
        EXPECT_LE(first.channel->load(), 16u);
      }
    });
  }
  for (auto& t : callers) t.join();
  for (const auto& ch : pool.channels()) EXPECT_EQ(ch->load(), 0u);
}

TEST(ChannelPoolDeathTest, EmptyPoolIsRefused) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        auto decoders = decoder_pool::DecoderPool::new_two_stage(1, 64, 1, 1);
        (void)FakePool::from_channels_with_decoders({}, std::move(*decoders));
      },
      "ChannelPool must hold at least one Channel");
}

}  // namespace
}  // namespace quotarch::grpc::pool
