#include "common/pages.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "arrow/batch.h"
#include "strevo/flat_map.h"
#include "support/sanitizer.h"
#include "support/test_time.h"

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

// A field of /proc/self/`file` in KiB ("Private_Dirty:", "VmSize:"); 0 when it is not there.
std::size_t proc_kib(const char* file, const std::string& field) {
  std::ifstream in(std::string("/proc/self/") + file);
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(field)) return std::stoull(line.substr(field.size()));
  }
  return 0;
}

// A child forked after a large pull holds none of the blocks the parent left idle: the cache of
// the child is empty and their pages are gone from it, so that once the parent gives its own
// back the child's memory is still what it uses.
TEST(Pages, AForkedChildGivesBackTheBlocksItInheritedIdle) {
  constexpr std::size_t kBlock = std::size_t{1} << 20;
  constexpr std::size_t kBlocks = 128;
  std::vector<void*> blocks;
  for (std::size_t i = 0; i < kBlocks; ++i) {
    blocks.push_back(allocate(kBlock));
    std::memset(blocks.back(), 0x5A, kBlock);
  }
  for (void* p : blocks) free(p, kBlock);
  ASSERT_GE(cached_bytes(), kBlock * kBlocks);
  struct Seen {
    std::size_t cached;
    bool mapped;
    std::size_t private_dirty_kib;
  };
  int go[2], seen[2];
  ASSERT_EQ(::pipe(go), 0);
  ASSERT_EQ(::pipe(seen), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    ::alarm(120);
    Seen s{cached_bytes(), false, 0};
    for (void* p : blocks) s.mapped = s.mapped || page_mapped(p);
    char c;
    // Once the parent has given back its own copies of the pages.
    if (::read(go[0], &c, 1) != 1) std::_Exit(1);
    s.private_dirty_kib = proc_kib("smaps_rollup", "Private_Dirty:");
    std::_Exit(::write(seen[1], &s, sizeof s) == sizeof s ? 0 : 1);
  }
  ASSERT_GT(child, 0);
  give_back_idle();  // the parent's trim, now rather than after kIdle
  ASSERT_EQ(::write(go[1], "g", 1), 1);
  Seen s{};
  const auto got = ::read(seen[0], &s, sizeof s);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  for (const int fd : {go[0], go[1], seen[0], seen[1]}) ::close(fd);
  ASSERT_EQ(got, static_cast<ssize_t>(sizeof s));
  EXPECT_EQ(s.cached, 0u) << "inherited idle bytes";
  EXPECT_FALSE(s.mapped) << "an inherited idle block is still mapped in the child";
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  // (A sanitizer's shadow of the blocks, reset by the parent, is the child's alone too.)
  EXPECT_LT(s.private_dirty_kib * 1024, kBlock * kBlocks / 4) << "the child's own memory";
#endif
}

// Children forked one about every millisecond around the trimming thread's give-back of 400 idle
// blocks of 1 MiB: a second after its start none holds more than a little memory of its own. A
// block taken off the lists but not yet unmapped when the fork came would be the child's alone
// once the parent unmapped its copy, for the child's whole life.
TEST(Pages, AChildForkedDuringATrimKeepsNoBlockOfIt) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer's shadow of the blocks is each process's own";
#else
  constexpr std::size_t kBlock = std::size_t{1} << 20;
  constexpr std::size_t kBlocks = 400;
  constexpr int kForks = 500;
  constexpr std::size_t kMostOwnKib = 32 << 10;
  give_back_idle();
  std::vector<void*> blocks;
  for (std::size_t i = 0; i < kBlocks; ++i) {
    blocks.push_back(allocate(kBlock));
    std::memset(blocks.back(), 0x3C, kBlock);
  }
  for (void* p : blocks) free(p, kBlock);
  const auto freed_at = std::chrono::steady_clock::now();
  ASSERT_GE(cached_bytes(), kBlock * kBlocks);

  // From a little before the trimming thread's time until well after it.
  std::this_thread::sleep_until(freed_at + kIdle - std::chrono::milliseconds(100));
  std::vector<pid_t> children;
  for (int i = 0; i < kForks; ++i) {
    const pid_t child = ::fork();
    if (child == 0) {
      ::alarm(60);
      std::this_thread::sleep_for(std::chrono::seconds(1));
      std::_Exit(proc_kib("smaps_rollup", "Private_Dirty:") > kMostOwnKib ? 1 : 0);
    }
    ASSERT_GT(child, 0);
    children.push_back(child);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  const bool trimmed = tests::support::eventually([] { return cached_bytes() == 0; });
  int kept = 0, failed = 0;
  for (const pid_t child : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    if (!WIFEXITED(status)) {
      ++failed;
    } else if (WEXITSTATUS(status) == 1) {
      ++kept;
    }
  }
  EXPECT_TRUE(trimmed) << "the idle blocks were never given back";
  EXPECT_EQ(kept, 0) << "children that kept more than " << kMostOwnKib << " KiB of their own";
  EXPECT_EQ(failed, 0) << "children that did not end by themselves";
#endif
}

// Under a limit on the address space, with the cache holding blocks of one class idle, blocks of
// other classes (taken fresh and grown) are served from the room the idle ones give back.
TEST(Pages, UnderAnAddressSpaceLimitIdleBlocksMakeRoomForOthers) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer's shadow memory takes the address space a limit would bound";
#endif
  const pid_t child = ::fork();
  if (child == 0) {
    ::alarm(120);
    // Far more idle than the blocks asked for below: the trimming thread the first block kept
    // starts may take address space of its own (its heap arena) after the limit is reckoned.
    constexpr std::size_t kBlock = std::size_t{1} << 20;
    std::vector<void*> idle;
    for (int i = 0; i < 384; ++i) idle.push_back(allocate(kBlock));
    for (void* p : idle) free(p, kBlock);
    if (cached_bytes() < 384 * kBlock) std::_Exit(2);
    // Room for 32 MiB more than this process has mapped now.
    const rlim_t limit = proc_kib("status", "VmSize:") * 1024 + (std::size_t{32} << 20);
    const rlimit as{limit, limit};
    if (::setrlimit(RLIMIT_AS, &as) != 0) std::_Exit(3);
    // 160 MiB of other classes, then a grow by 24 MiB: past the room unless the idle blocks go.
    int served = 0;
    try {
      for (const std::size_t mib : {3, 10, 24, 40, 83}) {
        void* p = allocate(mib << 20);
        static_cast<std::uint8_t*>(p)[0] = 1;
        ++served;
        if (mib == 40) {
          p = reallocate(p, mib << 20, (mib + 24) << 20);
          static_cast<std::uint8_t*>(p)[(mib + 23) << 20] = 1;
          ++served;
        }
      }
    } catch (const std::bad_alloc&) {
    }
    std::_Exit(served == 6 ? 0 : 10 + served);
  }
  ASSERT_GT(child, 0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_EQ(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status), 0)
      << "2: nothing cached, 3: no limit, 10 + n: n of 6 served";
}

// Under AddressSanitizer a write one byte past the size asked is reported, though the block's
// class holds more: a block fresh from the system, one from the cache, one remapped smaller.
TEST(PagesDeathTest, AWritePastTheSizeAskedIsReported) {
#if !defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "only AddressSanitizer sees a write inside a block";
#else
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const auto overrun = [](void* p, std::size_t asked) { static_cast<volatile std::uint8_t*>(p)[asked] = 1; };
  const std::size_t fresh = kMapFrom + 100;
  EXPECT_DEATH(overrun(allocate(fresh), fresh), "AddressSanitizer");
  const std::size_t cached = kMapFrom * 3 - 1000;  // the class of kMapFrom * 3
  free(allocate(kMapFrom * 3), kMapFrom * 3);
  EXPECT_DEATH(overrun(allocate(cached), cached), "AddressSanitizer");
  const std::size_t shrunk = kHugeFrom + 1;
  EXPECT_DEATH(overrun(reallocate(allocate(kHugeFrom * 2), kHugeFrom * 2, shrunk), shrunk), "AddressSanitizer");
  void* p = allocate(fresh);
  static_cast<volatile std::uint8_t*>(p)[fresh - 1] = 1;  // the last byte asked is the owner's
  free(p, fresh);
#endif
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
