#include "common/pages.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <limits>
#include <thread>
#include <vector>

#include "arrow/batch.h"
#include "strevo/flat_map.h"
#include "support/sanitizer.h"

namespace quotarch::common::pages {
namespace {

// Whether the page holding `p` is mapped in this process.
bool page_mapped(const void* p) {
  unsigned char v = 0;
  auto* page = reinterpret_cast<void*>(reinterpret_cast<std::uintptr_t>(p) & ~(page_size() - 1));
  return ::mincore(page, page_size(), &v) == 0 || errno != ENOMEM;
}

void fill(void* p, std::size_t n, unsigned seed) {
  auto* b = static_cast<std::uint8_t*>(p);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 31 + seed);
}
bool holds(const void* p, std::size_t n, unsigned seed) {
  const auto* b = static_cast<const std::uint8_t*>(p);
  for (std::size_t i = 0; i < n; ++i) {
    if (b[i] != static_cast<std::uint8_t>(i * 31 + seed)) return false;
  }
  return true;
}

// Blocks of every class up to `top` bytes written all over and freed, so that the next blocks
// taken from the cache hold what was written.
void dirty_cache(std::size_t top) {
  std::vector<std::pair<void*, std::size_t>> taken;
  for (std::size_t n = kMapFrom; n <= top; n += n / 4) {
    void* p = allocate(n);
    std::memset(p, 0xA5, n);
    taken.emplace_back(p, n);
  }
  for (const auto& [p, n] : taken) free(p, n);
}

// Every size across the heap, page and huge-page kinds, grown and shrunk into every other: the
// contents up to the smaller size stay, and a block is aligned as asked.
TEST(Pages, BlocksKeepTheirContentsAcrossEveryKind) {
  const std::size_t sizes[] = {1, 4000, kMapFrom - 1, kMapFrom, kMapFrom + 1, kHugeFrom - 1, kHugeFrom,
                               kHugeFrom + kHugePage + 3};
  for (const std::size_t from : sizes) {
    for (const std::size_t to : sizes) {
      void* p = allocate(from, 64);
      ASSERT_EQ(reinterpret_cast<std::uintptr_t>(p) % 64, 0u) << from;
      fill(p, from, 7);
      void* q = reallocate(p, from, to, 64);
      ASSERT_EQ(reinterpret_cast<std::uintptr_t>(q) % 64, 0u) << from << " -> " << to;
      EXPECT_TRUE(holds(q, std::min(from, to), 7)) << from << " -> " << to;
      fill(q, to, 9);  // every byte of the new size is ours
      free(q, to);
    }
  }
  // Sizes past any address space are refused, the block kept as it was.
  const std::size_t impossible = std::numeric_limits<std::size_t>::max() / 2;
  EXPECT_THROW(allocate(impossible), std::bad_alloc);
  void* p = allocate(kMapFrom);
  fill(p, kMapFrom, 5);
  EXPECT_THROW(reallocate(p, kMapFrom, impossible), std::bad_alloc);
  EXPECT_TRUE(holds(p, kMapFrom, 5));
  free(p, kMapFrom);
}

// A freed block is the next one of its class, whatever thread takes it; one that stays unused
// goes back to the system; one past the cache's bound goes back at once.
TEST(Pages, FreedBlocksAreReusedAcrossThreadsAndIdleOnesGoBackToTheSystem) {
  constexpr std::size_t kOdd = (std::size_t{11} << 20) + 123;  // a class nothing else here uses
  void* p = allocate(kOdd);
  fill(p, kOdd, 3);
  std::thread([&] { free(p, kOdd); }).join();
  void* q = nullptr;
  std::thread([&] { q = allocate(kOdd - 1000); }).join();
  EXPECT_EQ(q, p) << "the freed block, not a fresh mapping";
  EXPECT_TRUE(holds(q, 1000, 3)) << "as it was left";
  free(q, kOdd - 1000);
  EXPECT_GE(cached_bytes(), held_bytes(kOdd));
  const auto deadline = std::chrono::steady_clock::now() + kIdle + std::chrono::seconds(60);
  while (cached_bytes() > 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(cached_bytes(), 0u) << "unmapped once they stayed unused";

  void* big = allocate(kCacheBytes + 1);
  free(big, kCacheBytes + 1);
  EXPECT_FALSE(page_mapped(big)) << "past the cache's bound";
}

// A child forked while another thread takes and gives back blocks finds the cache whole: it
// takes and frees blocks of its own and ends (a hung child ends by the alarm).
TEST(Pages, AChildForkedWhileBlocksComeAndGoUsesTheCache) {
  if (tests::support::kForkWhileAllocatingHangs) {
    GTEST_SKIP() << "AddressSanitizer's allocator lock can be inherited held by a forked child";
  }
  std::atomic<bool> stop{false};
  std::thread churn([&] {
    while (!stop.load()) {
      void* p = allocate(kMapFrom * 3);
      static_cast<std::uint8_t*>(p)[0] = 1;
      free(p, kMapFrom * 3);
    }
  });
  std::vector<int> outcomes;
  for (int i = 0; i < 20; ++i) {
    const pid_t child = ::fork();
    if (child == 0) {
      ::alarm(30);
      for (int j = 0; j < 100; ++j) {
        void* p = allocate(kMapFrom * 3);
        fill(p, kMapFrom * 3, 1);
        free(p, kMapFrom * 3);
      }
      std::_Exit(0);
    }
    ASSERT_GT(child, 0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    outcomes.push_back(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
  }
  stop = true;
  churn.join();
  EXPECT_EQ(outcomes, std::vector<int>(20, 0));
}

TEST(Pages, ContainersAndArraysHoldWhatIsPutInThem) {
  Vector<std::uint64_t> v;
  for (std::uint64_t i = 0; i < 100000; ++i) v.push_back(i * i);  // through heap and pages
  for (std::uint64_t i = 0; i < v.size(); ++i) ASSERT_EQ(v[i], i * i);

  Block b;
  std::size_t at = 0;
  for (const std::size_t n : {std::size_t{10}, kMapFrom, std::size_t{3} << 20, kHugeFrom * 2}) {
    b.resize(n);
    fill(b.data() + at, n - at, static_cast<unsigned>(at));
    at = n;
  }
  b.resize(5);
  EXPECT_EQ(b.size(), 5u);
  EXPECT_TRUE(holds(b.data(), 5, 0));

  // Appended pieces of every size, across the kinds, read back in order; a move takes them.
  Array<std::int32_t> a;
  std::vector<std::int32_t> want;
  for (std::size_t n = 1; want.size() < (kHugeFrom * 2) / sizeof(std::int32_t); n = n * 3 + 1) {
    std::vector<std::int32_t> piece(n);
    for (std::size_t i = 0; i < n; ++i) piece[i] = static_cast<std::int32_t>(want.size() + i);
    a.append(piece);
    want.insert(want.end(), piece.begin(), piece.end());
  }
  a.append({});
  Array<std::int32_t> moved = std::move(a);
  EXPECT_TRUE(a.empty());
  ASSERT_EQ(moved.size(), want.size());
  EXPECT_EQ(std::memcmp(moved.data(), want.data(), want.size() * sizeof want[0]), 0);
  moved.clear();
  moved.append(std::span<const std::int32_t>(want.data(), 3));
  EXPECT_EQ(moved.size(), 3u);
  EXPECT_EQ(moved[2], 2);
}

// An Arrow buffer reads as zero past what was written, however it grew, and from blocks that
// held other bytes before.
TEST(Pages, ArrowBuffersGrowZeroedPastTheirContents) {
  dirty_cache(kHugeFrom * 4);
  arrow::Buffer buf(100);
  std::memset(buf.data(), 0xAB, buf.size());
  buf.resize(10);  // the bytes past 10 were written: a grow must zero them
  for (const std::size_t n : {std::size_t{1000}, kMapFrom * 2, kHugeFrom * 2}) {
    buf.resize(n);
    std::size_t nonzero = 0;
    for (std::size_t i = 10; i < n; ++i) nonzero += buf.data()[i] != std::byte{0};
    EXPECT_EQ(nonzero, 0u) << n;
    for (std::size_t i = 0; i < 10; ++i) ASSERT_EQ(buf.data()[i], std::byte{0xAB});
  }
  for (const std::size_t n : {kMapFrom, kMapFrom * 3, kHugeFrom + 5}) {
    const auto fresh = arrow::Buffer::uninitialized(n);
    std::size_t nonzero = 0;
    for (std::size_t i = n; i < fresh.capacity(); ++i) nonzero += fresh.data()[i] != std::byte{0};
    EXPECT_EQ(nonzero, 0u) << "padding of " << n;
  }
}

// The map of the live decode, with values behind its index and in it: many keys (past several
// grows of the index and the values), each found with its value; absent keys miss; a clear gives
// everything back.
template <class V>
void fill_find_clear() {
  dirty_cache(std::size_t{32} << 20);  // the index's blocks held other bytes
  strevo::FlatMap<V> m;
  constexpr std::uint32_t kKeys = 200000;
  for (std::uint32_t k = 1; k <= kKeys; ++k) {
    auto [v, inserted] = m.try_emplace(k * 2654435761u);
    ASSERT_TRUE(inserted);
    EXPECT_EQ(v->v[0], 0) << "made default";
    v->v[0] = static_cast<std::int32_t>(k);
  }
  EXPECT_FALSE(m.try_emplace(7u * 2654435761u).second);
  EXPECT_EQ(m.size(), kKeys);
  EXPECT_LE(m.bytes(), kKeys * (sizeof(V) * 3 / 2 + 32)) << "packed values behind a half-full index";
  std::size_t found = 0;
  for (std::uint32_t k = 1; k <= kKeys; ++k) {
    const V* v = m.find(k * 2654435761u);
    found += v != nullptr && v->v[0] == static_cast<std::int32_t>(k);
  }
  EXPECT_EQ(found, kKeys);
  std::size_t visited = 0;
  m.for_each([&](std::uint32_t, V&) { ++visited; });
  EXPECT_EQ(visited, kKeys);
  EXPECT_EQ(m.find((kKeys + 1) * 2654435761u), nullptr);
  m.clear();
  EXPECT_EQ(m.bytes(), 0u);
  EXPECT_EQ(m.find(1u * 2654435761u), nullptr);
}

TEST(Pages, FlatMapFindsEveryKeyAfterItsGrowsAndClearsToNothing) {
  struct Row {
    std::int32_t v[9];
  };
  struct Small {
    std::int32_t v[2];
  };
  fill_find_clear<Row>();
  fill_find_clear<Small>();
}

}  // namespace
}  // namespace quotarch::common::pages
