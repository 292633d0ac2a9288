// Collecting a response stream into one table, inline and through the decoder pool.

#include "hadrim/stream.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "hadrim_client/chunks.h"
#include "runtime/task.h"

namespace quotarch::hadrim::stream {
namespace {

using hadrim::testing::numbers;
using hadrim::testing::ScriptedStream;
using hadrim::testing::zstd_table;
using Headers = std::vector<std::string>;
using Rows = std::vector<std::int64_t>;

// Feeds scripted chunks to the stream collector and to the chunk visitor, and checks the table,
// the error or the order that comes out. A ScriptedStream carries the items and, optionally, a
// decoder handle; without a handle the chunks are decoded inline, with one they go through a real
// two-stage pool. The stage-1 hook and g_stage1_open are shared by the whole process, so a test
// that installs the hook removes it before its later assertions can return early.
constexpr std::size_t kMax = 4194304;

// The pool moves into the caller's optional so that it outlives this call. Callers declare that
// optional before the handle, so the handle is destroyed first.
std::shared_ptr<const grpc::decoder_pool::DecoderHandle> pool_handle(
    std::optional<grpc::decoder_pool::DecoderPool>& keep) {
  auto pool = grpc::decoder_pool::DecoderPool::new_two_stage(1, 64, 1, 64);
  EXPECT_TRUE(pool);
  keep.emplace(std::move(*pool));
  return std::make_shared<const grpc::decoder_pool::DecoderHandle>(keep->handles()[0]);
}

Result<proto::DataTable> collect(std::vector<ScriptedStream::Item> items,
                                 std::shared_ptr<const grpc::decoder_pool::DecoderHandle> h = {}) {
  // value() unwraps only the result of running the task; an error of the collection itself is
  // returned to the caller.
  return runtime::block_on(collect_stream(ScriptedStream(std::move(items), std::move(h)), kMax))
      .value();
}

// Within this unnamed namespace Chunk means this struct, so the library's own type has to be
// written stream::Chunk, as the visitor further down does. Empty headers stand for a header-less
// chunk.
struct Chunk {
  Headers headers;
  Rows rows;
};

// The first non-empty header list fixes the schema. Header-less chunks before or after it just add
// their rows, and a later list must match in names, order, case and length.
TEST(CollectStream, SchemaRuleInlineAndThroughThePool) {
  struct Case {
    const char* name;
    std::vector<Chunk> chunks;
    Headers headers;  // on success
    Rows rows;
    // When set, the headers and rows above are not looked at.
    std::optional<std::string> drift;  // the error's message instead
  };
  const Case cases[] = {
      {"no chunks", {}, {}, {}, std::nullopt},
      {"header-less chunk after the schema",
       {{{"a", "b"}, {1, 2}}, {{}, {3}}},
       {"a", "b"},
       {1, 2, 3},
       std::nullopt},
      {"schema fixed by a later chunk",
       {{{}, {1}}, {{"a", "b"}, {2}}},
       {"a", "b"},
       {1, 2},
       std::nullopt},
      {"same headers again",
       {{{"a", "b"}, {1}}, {{"a", "b"}, {2}}},
       {"a", "b"},
       {1, 2},
       std::nullopt},
      {"reordered",
       {{{"a", "b"}, {1}}, {{"b", "a"}, {2}}},
       {},
       {},
       "chunk 1 headers drifted from first-chunk schema; first: [a,b]; chunk: [b,a]"},
      {"one more column",
       {{{"a", "b"}, {1}}, {{"a", "b", "c"}, {2}}},
       {},
       {},
       "chunk 1 headers drifted from first-chunk schema; first: [a,b]; chunk: [a,b,c]"},
      {"letter case",
       {{{"a", "b"}, {1}}, {{"A", "b"}, {2}}},
       {},
       {},
       "chunk 1 headers drifted from first-chunk schema; first: [a,b]; chunk: [A,b]"},
      {"empty chunks count for the index",
       {{{"a"}, {}}, {{}, {1}}, {{"b"}, {2}}},
       {},
       {},
       "chunk 2 headers drifted from first-chunk schema; first: [a]; chunk: [b]"},
  };
  std::optional<grpc::decoder_pool::DecoderPool> pool;
  const auto handle = pool_handle(pool);
  for (const auto& c : cases) {
    // Both ways of decoding must give the same table and the same message, including the chunk
    // index.
    for (bool pooled : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (pooled ? " (pool)" : " (inline)"));
      std::vector<ScriptedStream::Item> items;
      // Built anew for each pass, because collect consumes the items.
      for (const auto& ch : c.chunks) items.emplace_back(zstd_table(ch.headers, ch.rows));
      auto r = collect(std::move(items), pooled ? handle : nullptr);
      if (c.drift) {
        ASSERT_FALSE(r);
        const auto* d = r.error().get_if<Error::Decode>();
        ASSERT_NE(d, nullptr);
        EXPECT_TRUE(std::holds_alternative<error::DecodeErrorKind::Codec>(d->kind.value));
        EXPECT_EQ(d->message, *c.drift);
      } else {
        ASSERT_TRUE(r) << r.error().to_string();
        EXPECT_EQ(r->headers, c.headers);
        EXPECT_EQ(numbers(*r), c.rows);
      }
    }
  }
}

TEST(CollectStream, FirstFailureEndsTheCollectionWithNoPartialTable) {
  auto corrupt = zstd_table({"a"}, {3});
  // Inverting the first byte breaks the zstd frame's magic number, so decompression itself fails.
  corrupt.compressed_data[0] ^= 0xFF;
  // Two good chunks come first, so there are rows that a partial table could have wrongly
  // returned.
  std::vector<ScriptedStream::Item> bad_chunk;
  bad_chunk.emplace_back(zstd_table({"a"}, {1}));
  bad_chunk.emplace_back(zstd_table({}, {2}));
  bad_chunk.emplace_back(std::move(corrupt));
  auto r = collect(std::move(bad_chunk));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is<Error::Decompress>());

  std::vector<ScriptedStream::Item> stream_error;
  stream_error.emplace_back(zstd_table({"a"}, {1}));
  stream_error.emplace_back(
      vexa::unexpected(Error::grpc(error::GrpcStatusKind::Unavailable, "server going away")));
  // A good chunk after the error must not bring the collection back to success.
  stream_error.emplace_back(zstd_table({"a"}, {2}));
  r = collect(std::move(stream_error));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(),
            Error::grpc(error::GrpcStatusKind::Unavailable, "server going away").to_string());
}

TEST(CollectStream, RowsReservedFromTheFirstAnnouncedSize) {
  // One row is reserved for each 64 announced bytes: 6400 / 64 = 100. Zero and negative sizes
  // reserve nothing, and 64000 is first cut to the 6400 cap, which again gives 100.
  EXPECT_EQ(detail::announced_rows(6400, kMax), 100u);
  EXPECT_EQ(detail::announced_rows(0, kMax), 0u);
  EXPECT_EQ(detail::announced_rows(-1, kMax), 0u);
  EXPECT_EQ(detail::announced_rows(64000, 6400), 100u);

  // The table keeps the reserved room: the announced 6400 bytes hold two real rows.
  auto chunk = grpc::testing_support::plain_chunk(hadrim::testing::table({"a"}, {1, 2}));
  // Only the announced size is changed; the payload still holds two rows, so a capacity of 100 can
  // come only from the announcement.
  chunk.original_size = 6400;
  std::vector<ScriptedStream::Item> items;
  items.emplace_back(std::move(chunk));
  auto r = collect(std::move(items));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->data_table.size(), 2u);
  EXPECT_EQ(r->data_table.capacity(), 100u);
}

TEST(DecodeChunk, PoisonedPoolRefusesTheFirstChunk) {
  std::optional<grpc::decoder_pool::DecoderPool> pool;
  const auto handle = pool_handle(pool);
  // The exception is thrown on the pool's worker; one such failure poisons the pool for later
  // submissions.
  grpc::decoder_pool::testing::set_stage1_hook(
      [](const proto::ResponseData&) { throw std::runtime_error("injected worker failure"); });
  auto first = runtime::block_on(decode_chunk(zstd_table({"a"}, {1}), handle.get(), kMax)).value();
  // Removed before the next attempt, so that the refusal below comes from the poisoned state and
  // not from a second throw.
  grpc::decoder_pool::testing::set_stage1_hook(nullptr);
  ASSERT_FALSE(first);  // the failing worker poisoned the pool

  std::vector<ScriptedStream::Item> items;
  items.emplace_back(zstd_table({"a"}, {1}));
  auto r = collect(std::move(items), handle);
  ASSERT_FALSE(r);
  const auto* t = r.error().get_if<Error::Transport>();
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->kind, error::TransportErrorKind::DecoderPoisoned);
  EXPECT_EQ(t->message,
            "hadrim decoder pool rejected submission: decoder pool poisoned by worker panic");
}

// Stage 1 held shut until the test opens it.
std::atomic<bool> g_stage1_open{true};

// A scripted stream that counts the items taken from it.
class CountingStream : public ScriptedStream {
 public:
  CountingStream(std::vector<Item> items, std::shared_ptr<const grpc::decoder_pool::DecoderHandle> h,
                 std::shared_ptr<std::atomic<int>> taken)
      : ScriptedStream(std::move(items), std::move(h)), taken_(std::move(taken)) {}
  // Counts the attempt before awaiting the item, so the read that yields the stream's error is
  // counted too.
  asio::awaitable<std::optional<Item>> next() {
    ++*taken_;
    co_return co_await ScriptedStream::next();
  }

 private:
  // Shared because the stream is moved into the spawned task while the test goes on reading the
  // count.
  std::shared_ptr<std::atomic<int>> taken_;
};

// Ten chunks of one held size c, then a lost stream; two decode at once and 2.5 c may be held
// before a read, so with the decoders stuck the read stops after 2 + 3 chunks (the third held one
// passes the bound, as read_ahead_held_at_most allows). Chunks without a payload count as well:
// a run of them is held to the same bound.
TEST(ForEachChunk, ReadsAheadWhileChunksDecodeWithinItsBytesAndKeepsStreamOrder) {
  struct Case {
    const char* what;
    bool payload;
  };
  for (const Case& k : {Case{"zstd tables", true}, Case{"no payload", false}}) {
    SCOPED_TRACE(k.what);
    std::vector<ScriptedStream::Item> items;
    Rows want;
    for (std::int64_t i = 0; i < 10; ++i) {
      if (k.payload) {
        items.emplace_back(zstd_table({"a"}, {100 + i}));
        want.push_back(100 + i);
      } else {
        items.emplace_back(proto::ResponseData{});
      }
    }
    const std::size_t c = held_size(*items.front());
    // The byte bound is given in multiples of c, so the expected five reads hold only if all
    // chunks have the same held size.
    for (const auto& it : items) ASSERT_EQ(held_size(*it), c);
    const Error lost = Error::transport(error::TransportErrorKind::ConnectionClosed, "lost");
    items.emplace_back(vexa::unexpected(lost));

    std::optional<grpc::decoder_pool::DecoderPool> pool;
    const auto handle = pool_handle(pool);
    // Shut before the hook is installed and the task spawned, so no chunk can slip through stage
    // 1.
    g_stage1_open = false;
    grpc::decoder_pool::testing::set_stage1_hook([](const proto::ResponseData&) {
      while (!g_stage1_open) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
    auto taken = std::make_shared<std::atomic<int>>(0);
    // The task writes these two through references; the test reads them only after the join.
    std::vector<std::int64_t> seen;
    std::uint64_t visits = 0;
    // With two chunks decoding, the held bytes before the next reads are 0, c and 2c, all within
    // 2.5c, so three more are taken; at 3c reading stops.
    auto read = runtime::spawn(for_each_chunk(
        CountingStream(std::move(items), handle, taken), kMax,
        [&](stream::Chunk& chunk) -> Result<void> {
          // Indexes must run from 0 without a gap, in stream order.
          EXPECT_EQ(chunk.index, visits++);
          for (auto v : hadrim::testing::numbers(chunk.table)) seen.push_back(v);
          return {};
        },
        TablesOnly{}, 2, c * 5 / 2));
    // The time limit turns a reader that stops too early into a failed check instead of a hang.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (*taken < 5 && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // The loop above ends as soon as five are taken; this pause gives a sixth read the chance to
    // show itself.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(*taken, 5);  // two decoding, three held, nothing more read
    EXPECT_LE(3 * c, read_ahead_held_at_most(c * 5 / 2, c - held_size(0)));
    // Must come before the join: the worker waits in the hook until the gate opens, and the join
    // would never return.
    g_stage1_open = true;
    auto r = read.join_blocking();
    // Cleared ahead of the ASSERTs, which leave the function on failure.
    grpc::decoder_pool::testing::set_stage1_hook(nullptr);
    // The outer result is the task's join, the inner one the visitor's outcome.
    ASSERT_TRUE(r);
    ASSERT_FALSE(*r);  // every chunk before the lost stream is visited first, then its error
    EXPECT_EQ(r->error().to_string(), lost.to_string());
    EXPECT_EQ(visits, 10u);
    // Without payloads both lists are empty, and the ten visits alone show that those chunks were
    // delivered.
    EXPECT_EQ(seen, want);
    // Ten chunks and the error item; nothing is read after the error.
    EXPECT_EQ(*taken, 11);
  }
}

}  // namespace
}  // namespace quotarch::hadrim::stream
