// Decoding an answer chunk by chunk gives exactly what decoding the collected table gives: the
// same records, or the same error.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "hadrim/decode/error.h"
#include "hadrim/stream.h"
#include "hadrim/tick_buffer.h"
#include "hadrim_client/chunks.h"
#include "runtime/task.h"

namespace quotarch::hadrim::stream {
namespace {

using hadrim::testing::ScriptedStream;
using hadrim::testing::zstd_table;
using Headers = std::vector<std::string>;

constexpr std::size_t kMax = 4194304;

using hadrim::testing::Chunk;
using hadrim::testing::items;
using hadrim::testing::parse_values;
using hadrim::testing::Value;

// "ok:1,2,3", or the error text of whichever step failed first.
std::string whole_table(const std::vector<Chunk>& chunks) {
  auto table = runtime::block_on(collect_stream(ScriptedStream(items(chunks)), kMax)).value();
  if (!table) return table.error().to_string();
  auto r = parse_values(*table);
  if (!r) return decode::error::to_error(r.error()).to_string();
  std::string out = "ok:";
  for (const auto& v : *r) out += std::to_string(v.v) + ",";
  return out;
}

std::string chunk_by_chunk(const std::vector<Chunk>& chunks) {
  auto r = runtime::block_on(collect_records<Value>(ScriptedStream(items(chunks)), kMax, &parse_values))
               .value();
  if (!r) return r.error().to_string();
  if (!r->records) return r->records.error().to_string();
  std::string out = "ok:";
  for (const auto& v : *r->records) out += std::to_string(v.v) + ",";
  return out;
}

TEST(CollectRecords, SameRecordsOrSameErrorAsTheWholeTable) {
  const Error lost = Error::transport(error::TransportErrorKind::ConnectionClosed, "connection lost");
  const std::vector<std::vector<Chunk>> answers = {
      {},
      {{{"a"}, {1, 2}}, {{}, {3}}, {{"a"}, {4, 5}}},
      {{{}, {1}}, {{}, {2}}, {{"a"}, {3}}},                 // rows before the schema wait for it
      {{{"a"}, {}}, {{}, {}}},                               // no rows
      {{{"a"}, {1}}, {{}, {-2, 3}}, {{"a"}, {4}}},          // parse error in chunk 1, clean end
      {{{"a"}, {1}}, {{}, {-2}}, {{"b"}, {4}}},             // parse error, then drift: drift wins
      {{{"a"}, {1}}, {{}, {-2}}, {{}, {}, lost}},           // parse error, then a lost stream
      {{{"b"}, {1}}, {{}, {2}}, {{}, {3}}},                 // missing column names every row
      {{{"b"}, {}}, {{}, {}}},                              // missing column, no rows: empty
      {{{}, {1}}, {{}, {2}}},                               // never a schema
      {{{"a"}, {1}}, {{}, {}, lost}, {{"a"}, {2}}},
  };
  for (std::size_t i = 0; i < answers.size(); ++i) {
    SCOPED_TRACE("answer " + std::to_string(i));
    EXPECT_EQ(chunk_by_chunk(answers[i]), whole_table(answers[i]));
  }
}

TEST(TickBuffer, GrowsInPlaceOfCopiesAndEndsWithoutSpareCapacity) {
  struct alignas(64) Rec {
    std::int64_t a;
    char pad[56];
  };
  TickBuffer<Rec> b;
  for (std::int64_t i = 0; i < 100000; ++i) b.emplace_back(Rec{i, {}});
  std::vector<Rec> more(777, Rec{-1, {}});
  b.append(more);
  ASSERT_EQ(b.size(), 100777u);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(b.data()) % 64, 0u);
  EXPECT_EQ(b[99999].a, 99999);
  EXPECT_EQ(b.back().a, -1);
  b.shrink_to_fit();
  ASSERT_GE(b.mapped_bytes(), b.size() * sizeof(Rec));  // so the difference below is no wrap
  EXPECT_LT(b.mapped_bytes() - b.size() * sizeof(Rec), 4096u);
  TickBuffer<Rec> moved(std::move(b));
  EXPECT_TRUE(b.empty());
  EXPECT_EQ(moved.size(), 100777u);
  moved.shrink_to_fit();
  TickBuffer<Rec> none;
  none.shrink_to_fit();
  EXPECT_EQ(none.data(), nullptr);
}

// Below 64 KiB of records the block is an exact heap block; it moves onto pages when it grows
// past that and back when it is trimmed below it, the records kept each time.
TEST(TickBuffer, SmallAnswersTakeAnExactHeapBlock) {
  struct alignas(64) Rec {
    std::int64_t a;
    char pad[56];
  };
  const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  TickBuffer<Rec> b(std::vector<Rec>{Rec{1, {}}, Rec{2, {}}, Rec{3, {}}});
  EXPECT_EQ(b.mapped_bytes(), 3 * sizeof(Rec));
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(b.data()) % 64, 0u);
  b.extend(1);  // grown on the heap: the new record reads zero, like fresh pages
  EXPECT_EQ(b.back().a, 0);
  std::vector<Rec> more(tick_buffer_detail::kHeapBelow / sizeof(Rec), Rec{-1, {}});
  b.append(more);
  EXPECT_EQ(b.mapped_bytes() % page, 0u);
  EXPECT_EQ(b[2].a, 3);
  EXPECT_EQ(b.back().a, -1);
  b.truncate(2);
  b.shrink_to_fit();
  EXPECT_EQ(b.mapped_bytes(), 2 * sizeof(Rec));
  EXPECT_EQ(b[1].a, 2);
  auto block = b.release();
  EXPECT_EQ(block.size, 2u);
  TickBuffer<Rec>::free_block(block);
  TickBuffer<Rec> paged(more);
  paged.truncate(0);
  paged.shrink_to_fit();
  EXPECT_EQ(paged.data(), nullptr);
}

// From a few MiB on the block lies on huge-page boundaries, whether it got there by growing in
// place or by moving, and keeps every record through each growth and the final trim.
TEST(TickBuffer, LargeBlocksLieOnHugePagesAndKeepTheirRecordsAsTheyGrow) {
  struct alignas(64) Rec {
    std::int64_t a;
    char pad[56];
  };
  constexpr std::size_t kHuge = std::size_t{2} << 20;
  TickBuffer<Rec> b;
  std::int64_t next = 0;
  for (int chunk = 0; chunk < 40; ++chunk) {  // 40 x 10,000 records: about 25 MiB
    b.extend(10000);
    for (std::size_t i = b.size() - 10000; i < b.size(); ++i) b[i].a = next++;
    if (b.mapped_bytes() >= (std::size_t{4} << 20)) {
      EXPECT_EQ(reinterpret_cast<std::uintptr_t>(b.data()) % kHuge, 0u) << "chunk " << chunk;
      EXPECT_EQ(b.mapped_bytes() % kHuge, 0u) << "chunk " << chunk;
    }
  }
  ASSERT_EQ(b.size(), 400000u);
  for (std::size_t i = 0; i < b.size(); ++i) ASSERT_EQ(b[i].a, static_cast<std::int64_t>(i));
  b.truncate(123457);
  b.shrink_to_fit();
  ASSERT_GE(b.mapped_bytes(), b.size() * sizeof(Rec));  // so the difference below is no wrap
  EXPECT_LT(b.mapped_bytes() - b.size() * sizeof(Rec), 4096u);
  EXPECT_EQ(b.back().a, 123456);
  TickBuffer<Rec>::free_block(b.release());
}

}  // namespace
}  // namespace quotarch::hadrim::stream
