// The per-client REST client cache.

#include "hadrim/fallback.h"

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <thread>
#include <vector>

namespace quotarch::hadrim::fallback {
namespace {

// Calls get_or_init_rest_client with build functions that count their runs, so a cache hit can be
// told from a second build. A success leaves one shared client per URL text, a failure leaves
// nothing in the cache, and threads that miss together must all receive the same client.
constexpr std::string_view kDefault = "http://127.0.0.1:25503";

TEST(RestClientCache, MadeOnFirstUseOneClientPerExactUrl) {
  RestClientCache cache;
  EXPECT_FALSE(cache.initialized());
  int built = 0;
  auto make = [&](std::string_view url) {
    ++built;
    return RestClient::create(url);
  };
  auto a = get_or_init_rest_client(cache, kDefault, make);
  ASSERT_TRUE(a);
  EXPECT_TRUE(cache.initialized());
  auto again = get_or_init_rest_client(cache, kDefault, make);
  // Appended: GCC 12 takes `std::string(...) + "/"` for an overflow.
  std::string with_slash(kDefault);
  with_slash += '/';
  auto slash = get_or_init_rest_client(cache, with_slash, make);
  ASSERT_TRUE(again && slash);
  EXPECT_EQ(a->get(), again->get());
  EXPECT_NE(a->get(), slash->get());
  EXPECT_EQ((*slash)->base_url(), "http://127.0.0.1:25503/");
  // Three lookups but two builds: the repeated URL was a hit, and the one with the trailing slash
  // was a key of its own.
  EXPECT_EQ(built, 2);
}

TEST(RestClientCache, FailedBuildCachesNothing) {
  RestClientCache cache;
  int calls = 0;
  auto failing = [&](std::string_view) -> vexa::Expected<RestClient, RestError> {
    ++calls;
    return vexa::unexpected(RestError::Transport{"no handle"});
  };
  auto r = get_or_init_rest_client(cache, kDefault, failing);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), Error::from(RestError(RestError::Transport{"no handle"})).to_string());
  const auto* t = r.error().get_if<Error::Transport>();
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->message, "REST transport: no handle");
  EXPECT_FALSE(get_or_init_rest_client(cache, kDefault, failing));
  // The second lookup ran the builder again, so the error was not remembered; the same cache then
  // still accepts a working builder.
  EXPECT_EQ(calls, 2);
  EXPECT_TRUE(get_or_init_rest_client(cache, kDefault, RestClient::create));
}

TEST(RestClientCache, ConcurrentMissesBuildOneClient) {
  RestClientCache cache;
  std::atomic<int> built{0};
  constexpr int kThreads = 8;
  std::barrier start(kThreads);
  std::vector<const RestClient*> seen(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      auto r = get_or_init_rest_client(cache, kDefault, [&](std::string_view url) {
        ++built;
        return RestClient::create(url);
      });
      // Each thread writes its own element of a vector sized beforehand, so no lock is needed; the
      // joins come before the reads.
      seen[i] = r ? r->get() : nullptr;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(built.load(), 1);
  for (const auto* p : seen) EXPECT_EQ(p, seen[0]);
  // Without this, eight failed builds would pass the comparison above, all being null.
  EXPECT_NE(seen[0], nullptr);
}

}  // namespace
}  // namespace quotarch::hadrim::fallback
