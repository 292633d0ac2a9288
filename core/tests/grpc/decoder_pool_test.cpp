// The two-stage decoder pool end to end: sizes and refusals, round trips through both stages,
// poisoning through the test seam, back-pressure on a full ring that leaves the submitting
// thread to other tasks, abandoned requests, teardown with queued work and failed thread starts.

#include "grpc/decoder_pool.h"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "grpc/decoder_support.h"
#include "observability/testing.h"
#include "runtime/task.h"
#include "support/sanitizer.h"
#include "support/test_time.h"

namespace quotarch::grpc::decoder_pool {
namespace {

using namespace std::chrono_literals;
using testing_support::HookState;
using testing_support::plain_chunk;
using testing_support::table_bytes;
using testing_support::zstd_chunk;

constexpr std::size_t kCap = 1u << 20;
constexpr std::string_view kPoisoned =
    "transport error (decoder_poisoned): decoder pool poisoned by worker panic";

HookState g_hook;

class DecoderPoolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_hook.reset();
    testing::set_stage1_hook([](const proto::ResponseData& c) { g_hook.run(c.compressed_data); });
  }
  void TearDown() override {
    g_hook.hold = false;
    testing::set_stage1_hook(nullptr);
    stage_pipeline::testing::fail_thread_spawn_after(-1);
  }
};

DecoderPool make_pool(std::size_t rings, std::size_t ring_size = 64, std::size_t s2 = 2,
                      std::size_t depth = 64) {
  auto pool = DecoderPool::new_two_stage(rings, ring_size, s2, depth);
  EXPECT_TRUE(pool) << (pool ? "" : pool.error().to_string());
  return std::move(*pool);
}

// Submits from a plain thread through the shared runtime.
vexa::Expected<ReplyReceiver, DecoderSubmitError> submit(const DecoderHandle& h,
                                                         proto::ResponseData chunk,
                                                         std::size_t cap = kCap) {
  return runtime::block_on(h.submit(std::move(chunk), cap)).value();
}

DecodeReply reply_of(const DecoderHandle& h, proto::ResponseData chunk, std::size_t cap = kCap) {
  return submit(h, std::move(chunk), cap).value().blocking_recv().value();
}

std::string error_text(const DecodeReply& r) {
  return r ? "ok" : r.error().to_string();
}

// Threads of this process whose name starts with the given prefix.
int threads_named(std::string_view prefix) {
  int n = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    if (name.starts_with(prefix)) ++n;
  }
  return n;
}

// The count once the threads of earlier tests have come and gone (a pool whose client an
// earlier test dropped ends its threads on its own time): unchanged for 300 ms, within 10 s.
// From then on such threads can only end, so a test checks that the count is at most this.
int settled_threads_named(std::string_view prefix) {
  using clock = std::chrono::steady_clock;
  const auto until = clock::now() + std::chrono::seconds(10);
  int last = threads_named(prefix);
  auto same_since = clock::now();
  while (clock::now() < until && clock::now() - same_since < std::chrono::milliseconds(300)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (const int n = threads_named(prefix); n != last) {
      last = n;
      same_since = clock::now();
    }
  }
  return last;
}

// Whether the count comes down to `most`: a joined thread may still be listed for a moment
// (its task leaves after the join returned), so it is waited for; a thread left running keeps
// it up.
::testing::AssertionResult at_most_threads_named(std::string_view prefix, int most) {
  if (tests::support::eventually([&] { return threads_named(prefix) <= most; })) {
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure() << threads_named(prefix) << " threads named " << prefix
                                       << ", at most " << most << " expected";
}

TEST(DecoderPoolSizes, RefusalsAndTheirCoreErrors) {
  struct Case {
    std::size_t threads, ring;
    const char* text;  // nothing: accepted
  };
  const Case cases[] = {
      {1, 64, nullptr},
      {0, 256, "decoder pool must have at least one decoder thread"},
      {1, 63, "decoder ring size invalid: ring_size 63 is below the minimum of 64"},
      {1, 0, "decoder ring size invalid: ring_size 0 is below the minimum of 64"},
      {1, 100,
       "decoder ring size invalid: ring_size 100 must be a power of two; nearest valid value is "
       "128"},
      // Valid sizes whose slots cannot be had: more than the address space, and a slot array
      // whose byte count does not fit in a size_t.
      {1, std::size_t{1} << 52,
       "decoder ring size invalid: ring_size 4503599627370496 does not fit in memory"},
      {2, std::size_t{1} << 62,
       "decoder ring size invalid: ring_size 4611686018427387904 does not fit in memory"},
  };
  const int before = settled_threads_named("hadrim-decode-s");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ring);
    if (tests::support::kAllocatorEndsOnImpossibleSize && c.ring == std::size_t{1} << 52) continue;
    auto pool = DecoderPool::new_two_stage(c.threads, c.ring, 1, 1);
    if (!c.text) {
      ASSERT_TRUE(pool);
      EXPECT_EQ(pool->thread_count(), c.threads);
      continue;
    }
    ASSERT_FALSE(pool);
    const Error e = Error::from(pool.error());
    const auto* cfg = e.get_if<Error::Config>();
    ASSERT_NE(cfg, nullptr);
    const auto* invalid = std::get_if<error::ConfigErrorKind::InvalidValue>(&cfg->kind.value);
    ASSERT_NE(invalid, nullptr);
    EXPECT_EQ(invalid->field, "hadrim_decoder_pool");
    EXPECT_EQ(cfg->message, std::string("hadrim_decoder_pool: ") + c.text);
    EXPECT_TRUE(at_most_threads_named("hadrim-decode-s", before)) << "a refused pool leaves no thread";
  }
  EXPECT_EQ(
      std::get<DecoderPoolError::RingSize>(DecoderPool::new_two_stage(1, 100, 1, 1).error().value)
          .error.bound,
      128u);
}

TEST(DecoderPoolSizes, DefaultStageOneCountIsHalfTheParallelism) {
  for (auto [cpus, want] : {std::pair{0, 1}, {1, 1}, {2, 1}, {3, 1}, {8, 4}}) {
    EXPECT_EQ(decoder_thread_count_for(cpus), static_cast<std::size_t>(want)) << cpus;
  }
  EXPECT_GE(default_decoder_thread_count(), 1u);
}

TEST_F(DecoderPoolTest, ChunksRoundTripThroughBothStagesWithTheirErrors) {
  const int before = settled_threads_named("hadrim-decode-s");
  {
    auto pool = make_pool(2, 64, 3, 4);
    // Linux keeps 15 characters of a thread name; both stages show the same prefix.
    EXPECT_EQ(threads_named("hadrim-decode-s") - before, 5);
    const auto headers = table_bytes({"date", "ms_of_day"});
    for (const auto& h : pool.handles()) {
      SCOPED_TRACE(h.channel_id());
      auto zstd = reply_of(h, zstd_chunk(headers));
      ASSERT_TRUE(zstd) << error_text(zstd);
      EXPECT_EQ(zstd->headers, (std::vector<std::string>{"date", "ms_of_day"}));
      EXPECT_TRUE(reply_of(h, plain_chunk(headers)));

      EXPECT_EQ(error_text(reply_of(h, plain_chunk(headers), headers.size() - 1)),
                "decompression failed (decompressed payload size 17 exceeds max_message_size "
                "16): decompressed payload size 17 exceeds max_message_size 16");
      // Announces less than it yields: stage 1 lets it through, stage 2 applies the cap.
      auto over = reply_of(h, zstd_chunk(headers, 4), 16);
      ASSERT_FALSE(over);
      EXPECT_EQ(over.error().get_if<Error::Decompress>()->message,
                "decompressed payload size 17 exceeds max_message_size 16");
      auto bad = reply_of(h, plain_chunk({0x0A, 0x7F}));
      ASSERT_FALSE(bad);
      EXPECT_TRUE(bad.error().is<Error::Decode>());
      EXPECT_FALSE(h.is_poisoned());
    }
  }
  EXPECT_TRUE(at_most_threads_named("hadrim-decode-s", before));
}

// Stage 1 decompresses into the payload buffers stage 2 is done with: whatever buffer a chunk
// lands in, it decodes to its own table, never to a longer one's leftovers.
TEST_F(DecoderPoolTest, ChunksOfMixedSizesDecodeToTheirOwnTablesInReusedBuffers) {
  auto pool = make_pool(1, 64, 1, 4);
  const auto& h = pool.handles()[0];
  auto headers = [](std::size_t n, char tag) {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < n; ++i) out.push_back(std::string(12, tag) + std::to_string(i));
    return out;
  };
  for (const auto& [n, tag] : {std::pair{9000, 'a'}, {2, 'b'}, {6000, 'c'}, {9000, 'd'}, {1, 'e'}}) {
    SCOPED_TRACE(tag);
    const auto want = headers(static_cast<std::size_t>(n), tag);
    proto::testing::Wire table;
    for (const auto& name : want) table.bytes(1, name);
    auto r = reply_of(h, zstd_chunk(table.vec()), 4u << 20);
    ASSERT_TRUE(r) << error_text(r);
    EXPECT_EQ(r->headers, want);
  }
}

// An idle stage-1 thread goes to sleep; each chunk submitted after a pause, from one producer or
// from several at once, must wake it, and a sleeping ring must still drain and end at teardown.
TEST_F(DecoderPoolTest, ParkedRingWakesForEveryLaterChunk) {
  auto pool = make_pool(1);
  const DecoderHandle& h = pool.handles()[0];
  const auto headers = table_bytes({"ms_of_day"});
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    std::this_thread::sleep_for(10ms);  // long past the spin and yield steps
    ASSERT_TRUE(reply_of(h, plain_chunk(headers)));
    std::vector<std::thread> producers;
    std::atomic<int> answered{0};
    for (int p = 0; p < 4; ++p) {
      producers.emplace_back([&] {
        if (reply_of(h, zstd_chunk(headers))) answered.fetch_add(1);
      });
    }
    for (auto& t : producers) t.join();
    EXPECT_EQ(answered.load(), 4);
  }
}

TEST_F(DecoderPoolTest, Stage1PanicPoisonsThePoolForEveryHandle) {
  observability::testing::LogCapture logs(observability::log::Level::Error);
  auto pool = make_pool(1);
  const DecoderHandle a = pool.handles()[0];
  const DecoderHandle b = a;  // same ring, same request counter
  ASSERT_TRUE(reply_of(a, plain_chunk(table_bytes({"x"}))));
  ASSERT_TRUE(reply_of(b, plain_chunk(table_bytes({"y"}))));

  g_hook.hold = true;
  auto boom = submit(a, plain_chunk(testing_support::boom_bytes())).value();  // request 2
  g_hook.wait_held(1);
  auto behind = submit(b, plain_chunk(table_bytes({"z"}))).value();
  g_hook.hold = false;
  EXPECT_EQ(error_text(boom.blocking_recv().value()), kPoisoned);
  EXPECT_EQ(error_text(behind.blocking_recv().value()), kPoisoned);
  EXPECT_EQ(g_hook.calls.load(), 3);  // nothing decompressed after the failure

  for (const auto* h : {&a, &b, &pool.handles()[0]}) {
    auto refused = submit(*h, plain_chunk(table_bytes({"late"})));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().to_string(), "decoder pool poisoned by worker panic");
  }
  testing_support::expect_one_failure_event(
      logs.sink(), "quotarch::grpc::decoder_pool",
      "hadrim stage-1 decoder panicked during decompress; pool poisoned", "0", "2");
}

TEST_F(DecoderPoolTest, Stage2PanicAlsoRefusesLaterSubmissions) {
  testing::set_stage1_hook(nullptr);
  stage_pipeline::testing::set_stage2_hook([](std::span<const std::uint8_t> b) {
    if (testing_support::starts_with_boom(b)) throw std::runtime_error("injected");
  });
  auto pool = make_pool(2);
  EXPECT_EQ(error_text(reply_of(pool.handles()[0], plain_chunk(testing_support::boom_bytes()))),
            kPoisoned);
  stage_pipeline::testing::set_stage2_hook(nullptr);
  EXPECT_FALSE(submit(pool.handles()[1], plain_chunk(table_bytes({"a"}))));
}

TEST_F(DecoderPoolTest, AbandonedRequestCostsNoDecompression) {
  auto pool = make_pool(1);
  const auto& h = pool.handles()[0];
  g_hook.hold = true;
  auto first = submit(h, plain_chunk(table_bytes({"1"}))).value();
  g_hook.wait_held(1);
  (void)submit(h, plain_chunk(table_bytes({"2"}))).value();  // receiver dropped at once
  auto third = submit(h, plain_chunk(table_bytes({"3"}))).value();
  g_hook.hold = false;
  EXPECT_TRUE(first.blocking_recv().value());
  EXPECT_EQ(third.blocking_recv().value()->headers, std::vector<std::string>{"3"});
  EXPECT_EQ(g_hook.calls.load(), 2);
}

// One thread runs both coroutines: the submitter can only make room for the other one if its
// wait on the full ring gives the thread back.
TEST_F(DecoderPoolTest, FullRingWaitLeavesTheThreadToOtherTasksAndDropsNothing) {
  auto pool = make_pool(1, 64);
  const auto& h = pool.handles()[0];
  constexpr int kChunks = 100;
  asio::io_context io;
  std::vector<ReplyReceiver> replies;
  int submitted_when_other_ran = -1;
  g_hook.hold = true;

  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        for (int i = 0; i < kChunks; ++i) {
          // Named first: GCC 12 mishandles temporaries inside a co_await expression.
          auto chunk = plain_chunk(table_bytes({std::to_string(i)}));
          auto op = h.submit(std::move(chunk), kCap);
          auto rx = co_await std::move(op);
          replies.push_back(std::move(rx).value());
        }
      },
      asio::detached);
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        asio::steady_timer t(io, 30ms);
        co_await t.async_wait(asio::use_awaitable);
        submitted_when_other_ran = static_cast<int>(replies.size());
        g_hook.hold = false;
      },
      asio::detached);
  io.run();

  EXPECT_EQ(submitted_when_other_ran, 64);  // the ring's slots, the held one included
  ASSERT_EQ(replies.size(), static_cast<std::size_t>(kChunks));
  for (int i = 0; i < kChunks; ++i) {
    EXPECT_EQ(replies[i].blocking_recv().value()->headers,
              std::vector<std::string>{std::to_string(i)});
  }
}

TEST_F(DecoderPoolTest, TeardownAnswersEveryQueuedRequestBeforeTheThreadsEnd) {
  std::optional<DecoderPool> pool(make_pool(2, 64, 1, 1));
  std::vector<ReplyReceiver> kept;
  g_hook.hold = true;
  for (int i = 0; i < 40; ++i) {
    auto rx = submit(pool->handles()[i % 2], plain_chunk(table_bytes({"r"}))).value();
    if (i % 5 != 4) kept.push_back(std::move(rx));  // the others are abandoned at once
  }
  g_hook.wait_held(2);
  std::thread release([] {
    std::this_thread::sleep_for(20ms);
    g_hook.hold = false;
  });
  pool.reset();  // drains both rings, then stage 2, and joins every thread
  for (auto& rx : kept) {
    ASSERT_TRUE(rx.is_ready());
    EXPECT_TRUE(rx.try_recv().value());
  }
  EXPECT_EQ(g_hook.calls.load(), static_cast<int>(kept.size()));
  release.join();
}

TEST_F(DecoderPoolTest, FailedThreadStartStopsTheStartedThreadsAndReturnsAnError) {
  (void)runtime::Runtime::shared();  // its threads are not part of the count
  const int before = settled_threads_named("hadrim-decode-s");
  const char* const failing[] = {"hadrim-decode-stage2-0", "hadrim-decode-stage2-1",
                                 "hadrim-decode-stage1", "hadrim-decode-stage1"};
  for (int n = 0; n < 4; ++n) {
    SCOPED_TRACE(n);
    stage_pipeline::testing::fail_thread_spawn_after(n);
    auto pool = DecoderPool::new_two_stage(2, 64, 2, 8);
    ASSERT_FALSE(pool);
    const Error e = Error::from(pool.error());
    ASSERT_TRUE(e.is<Error::Io>());
    EXPECT_EQ(e.to_string(), std::string("IO error: spawn ") + failing[n] +
                                 " thread: Resource temporarily unavailable");
    EXPECT_TRUE(at_most_threads_named("hadrim-decode-s", before));
  }
}

}  // namespace
}  // namespace quotarch::grpc::decoder_pool
