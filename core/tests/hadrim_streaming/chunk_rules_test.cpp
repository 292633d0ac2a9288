// One attempt's stream read into a handler: what each chunk delivers under the header rule, which
// error ends the attempt, when reading stops, and what a throwing handler does.

#include <gtest/gtest.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/co_spawn.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "hadrim/endpoints/streaming.h"
#include "hadrim_client/chunks.h"
#include "runtime/handler_gate.h"
#include "runtime/task.h"
#include "runtime/time.h"

namespace quotarch::hadrim::macros {
namespace {

using hadrim::testing::ScriptedStream;
using hadrim::testing::zstd_table;
using Headers = std::vector<std::string>;

constexpr std::size_t kMax = 4194304;

using hadrim::testing::Chunk;
using hadrim::testing::parse_values;
using hadrim::testing::Value;

// A scripted stream that counts the items taken from it.
class CountingStream : public ScriptedStream {
 public:
  CountingStream(std::vector<Item> items, std::shared_ptr<int> taken)
      : ScriptedStream(std::move(items)), taken_(std::move(taken)) {}
  asio::awaitable<std::optional<Item>> next() {
    ++*taken_;
    co_return co_await ScriptedStream::next();
  }

 private:
  std::shared_ptr<int> taken_;
};

struct Outcome {
  std::string result;                       // "ok" or the error text
  std::vector<std::vector<std::int64_t>> calls;  // the records of each handler call
  int taken = 0;                            // stream items asked for (the end counts)
};

Outcome read(const std::vector<Chunk>& chunks,
         std::function<void(std::span<const Value>)> also = {}) {
  auto scripted = hadrim::testing::items(chunks);
  Outcome run;
  auto taken = std::make_shared<int>(0);
  bool in_call = false;
  HandlerSlot<Value> slot{make_chunk_handler<Value>([&](std::span<const Value> records) {
    EXPECT_FALSE(in_call) << "handler calls overlap";
    in_call = true;
    std::vector<std::int64_t> got;
    for (const Value& r : records) got.push_back(r.v);
    run.calls.push_back(got);
    if (also) also(records);
    in_call = false;
  })};
  auto r = runtime::block_on(deliver_stream<Value>(CountingStream(std::move(scripted), taken), kMax,
                                                   &parse_values, slot))
               .value();
  run.result = r ? "ok" : r.error().to_string();
  run.taken = *taken;
  return run;
}

using Calls = std::vector<std::vector<std::int64_t>>;
const Headers kA{"a"};

TEST(StreamChunks, DeliverEachChunkUnderTheHeaderRule) {
  struct Case {
    const char* what;
    std::vector<Chunk> chunks;
    Calls calls;
  };
  const Case cases[] = {
      {"no chunks", {}, {}},
      {"a header list without rows fixes the schema and delivers nothing",
       {{kA, {}}, {{}, {1, 2}}},
       {{}, {1, 2}}},
      {"a header-less empty chunk before the schema is delivered empty",
       {{{}, {}}, {{"b", "a"}, {3}}, {{}, {4}}},
       {{}, {3}, {4}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Outcome run = read(c.chunks);
    EXPECT_EQ(run.result, "ok");
    EXPECT_EQ(run.calls, c.calls);
  }
}

TEST(StreamChunks, TheFirstFailureDecidesAndParseFailuresDrainTheRest) {
  const Error lost = Error::transport(error::TransportErrorKind::ConnectionClosed, "connection lost");
  const std::string type_mismatch =
      decode::error::to_error(decode::error::DecodeError(decode::error::TypeMismatch{0, "Number", "Text"}))
          .to_string();
  struct Case {
    const char* what;
    std::vector<Chunk> chunks;
    std::string result;
    Calls calls;
    int taken;
  };
  const Case cases[] = {
      {"a parse failure in chunk 2, then a normal end: later chunks are drained, not parsed",
       {{kA, {1}}, {kA, {2}}, {kA, {-3}}, {kA, {-4}}, {{}, {5}}},
       type_mismatch,
       {{1}, {2}},
       6},
      {"a lost connection after a parse failure wins over it",
       {{kA, {1}}, {kA, {-2}}, {kA, {3}}, {{}, {}, lost}},
       lost.to_string(),
       {{1}},
       4},
      {"a drift stops the read; header-less and drained chunks count in its index",
       {{kA, {1}}, {{}, {2}}, {kA, {-3}}, {{"b"}, {4}}, {kA, {5}}, {kA, {6}}},
       stream::detail::header_drift(3, {"a"}, {"b"}).to_string(),
       {{1}, {2}},
       4},
      {"rows before any header list fail as that chunk's parse, never as zero records",
       {{{}, {}}, {{}, {7, 8}}, {kA, {9}}},
       rows_without_headers(1, 2).to_string(),
       {{}},
       4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Outcome run = read(c.chunks);
    EXPECT_EQ(run.result, c.result);
    EXPECT_EQ(run.calls, c.calls);
    EXPECT_EQ(run.taken, c.taken);
  }
}

TEST(StreamChunks, AThrowingHandlerEndsTheReadWithAnError) {
  const std::vector<Chunk> chunks{{kA, {1}}, {kA, {2}}, {kA, {3}}};
  const Outcome failed = read(chunks, [](std::span<const Value> r) {
    if (r.front().v == 2) throw std::runtime_error("boom");
  });
  EXPECT_EQ(failed.result, Error::config_internal("chunk handler failed on chunk 1: boom").to_string());
  EXPECT_EQ(failed.taken, 2);  // nothing read after the failing chunk

  const Outcome starved = read(chunks, [](std::span<const Value>) { throw std::bad_alloc(); });
  EXPECT_EQ(starved.result, Error::out_of_memory().to_string());
  EXPECT_EQ(starved.calls.size(), 1u);
}

// A handler whose calls run on a blocking-pool thread inside its gate, and which simply returns
// when the gate refuses a call. It waits for that thread with a wait no drop cuts short, so that
// a drop held during a call is never passed on: only the gate knows that a later chunk never
// arrived. Its first call lasts until the request has been dropped.
class ReturnsWhenRefused final : public ChunkHandler<Value> {
 public:
  asio::awaitable<void> on_chunk(std::span<const Value> records) override {
    std::vector<std::int64_t> got;
    for (const Value& r : records) got.push_back(r.v);
    const bool first = calls_++ == 0;
    auto job = runtime::spawn_blocking([this, gate = gate(), first, got] {
      if (!gate->enter()) return;
      for (int i = 0; first && !gate->dropped() && i < 10'000; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      delivered.push_back(got);
      gate->leave();
    });
    auto joined = asio::co_spawn(co_await asio::this_coro::executor, job.join(),
                                 asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable));
    (void)co_await std::move(joined);
  }
  Calls delivered;  // by one pool thread at a time: the calls never overlap

 private:
  int calls_ = 0;
};

// The deadline passes during the first call; the gate refuses the second and the handler returns
// as if it had run: the read ends with the deadline, not as a success that skipped the chunk.
TEST(StreamChunks, ACallTheGateRefusedEndsTheReadWithTheDeadline) {
  auto handler = std::make_shared<ReturnsWhenRefused>();
  HandlerSlot<Value> slot{handler};
  auto stream = ScriptedStream(hadrim::testing::items({{kA, {1}}, {kA, {2}}}));
  auto gated = runtime::run_gated(handler->gate(),
                                  deliver_stream<Value>(std::move(stream), kMax, &parse_values, slot));
  auto r = runtime::block_on(
               runtime::run_with_optional_deadline(std::chrono::milliseconds(50), std::move(gated)))
               .value();
  ASSERT_FALSE(r) << "the read ended " << (*r ? "ok" : r->error().to_string());
  EXPECT_EQ(r.error().deadline, std::chrono::milliseconds(50));
  EXPECT_EQ(handler->delivered, (Calls{{1}}));
}

}  // namespace
}  // namespace quotarch::hadrim::macros
