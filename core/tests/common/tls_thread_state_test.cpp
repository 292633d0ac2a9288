// A thread of ours takes the TLS library's list lock (the global lock the library takes as a
// thread joins its list of threads with state, and as one leaves it) only inside fork-gate
// sections, at either end of its life. Each case holds that lock where a thread of ours takes it
// and forks meanwhile: a child that inherited it held would wait for ever at its own first use.

#include <curl/curl.h>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <thread>

#include "common/fork_gate.h"
#include "hadrim/tls_config.h"
#include "strevo/connection/connection.h"
#include "support/sanitizer.h"
#include "support/test_time.h"

namespace quotarch::common {
namespace {

using namespace std::chrono_literals;

using WriteLock = int (*)(CRYPTO_RWLOCK*);

std::atomic<CRYPTO_RWLOCK*> g_list_lock{nullptr};
// A plain thread's first lock taken while set: the list lock, as the thread joins or leaves.
thread_local CRYPTO_RWLOCK* t_learn = nullptr;
thread_local bool t_learning = false;

// The next thread of ours that takes the list lock once this is armed keeps it until the fork
// made meanwhile is over, or for `kHold` where the fork waits for that thread (its section).
struct Hold {
  std::mutex mu;
  std::condition_variable cv;
  bool armed = false;
  bool held = false;
  bool forked = false;
};
Hold g_hold;
const std::chrono::milliseconds kHold = tests::support::scaled(500ms);

void reset_hold(bool armed) {
  std::lock_guard l(g_hold.mu);
  g_hold.armed = armed;
  g_hold.held = false;
  g_hold.forked = false;
}
void arm() { reset_hold(true); }

void on_taken(CRYPTO_RWLOCK* lock) {
  if (t_learning) {
    if (t_learn == nullptr) t_learn = lock;
    return;
  }
  if (lock != g_list_lock.load() || !on_thread_of_ours()) return;
  std::unique_lock l(g_hold.mu);
  if (!g_hold.armed) return;
  g_hold.armed = false;
  g_hold.held = true;
  g_hold.cv.notify_all();
  g_hold.cv.wait_for(l, kHold, [] { return g_hold.forked; });
}

WriteLock real_write_lock() {
  static const auto real = reinterpret_cast<WriteLock>(dlsym(RTLD_NEXT, "CRYPTO_THREAD_write_lock"));
  return real;
}

}  // namespace
}  // namespace quotarch::common

// Every write lock the TLS library takes goes through here (its own calls included).
extern "C" int CRYPTO_THREAD_write_lock(CRYPTO_RWLOCK* lock) {
  const int taken = quotarch::common::real_write_lock()(lock);
  if (taken != 0) quotarch::common::on_taken(lock);
  return taken;
}

namespace quotarch::common {
namespace {

// The lock a plain thread takes as it joins the list (its first error-queue use) and as it leaves.
CRYPTO_RWLOCK* learn_list_lock() {
  CRYPTO_RWLOCK* joined = nullptr;
  CRYPTO_RWLOCK* left = nullptr;
  std::thread([&] {
    t_learning = true;
    (void)ERR_peek_error();
    joined = std::exchange(t_learn, nullptr);
    OPENSSL_thread_stop();
    left = t_learn;
    t_learning = false;
  }).join();
  return joined == left ? joined : nullptr;
}

class TlsThreadState : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
    g_list_lock = learn_list_lock();
  }
  void SetUp() override {
    if (tests::support::kForkWhileAllocatingHangs) {
      GTEST_SKIP() << "AddressSanitizer's allocator lock can be inherited held by a forked child";
    }
    ASSERT_NE(g_list_lock.load(), nullptr) << "the list lock was not seen (or not one lock)";
    ASSERT_NE(real_write_lock(), nullptr);
  }
};

// Forks (from a thread that never used the TLS library) once a thread of ours holds the list
// lock; whether the child could join the list itself.
class Forker {
 public:
  Forker()
      : thread_([this] {
          {
            std::unique_lock l(g_hold.mu);
            if (!g_hold.cv.wait_for(l, tests::support::scaled(30s), [] { return g_hold.held; })) {
              return;
            }
          }
          const pid_t child = fork();
          if (child == 0) {
            alarm(static_cast<unsigned>(tests::support::scaled(20s).count() / 1000));
            (void)ERR_peek_error();
            std::_Exit(0);
          }
          {
            std::lock_guard l(g_hold.mu);
            g_hold.forked = true;
            g_hold.cv.notify_all();
          }
          int status = 0;
          if (child > 0 && waitpid(child, &status, 0) == child) {
            outcome_ = WIFEXITED(status) && WEXITSTATUS(status) == 0 ? "whole"
                       : WIFSIGNALED(status) && WTERMSIG(status) == SIGALRM
                           ? "hung at its first use of the TLS library"
                           : "failed";
          }
        }) {}
  // What became of the child.
  const char* outcome() {
    thread_.join();
    return outcome_;
  }

 private:
  const char* outcome_ = "never forked (no thread of ours held the list lock)";
  std::thread thread_;
};

// A thread's first use (at its start, or its body's) and its end, whichever way it ends.
TEST_F(TlsThreadState, AForkWhileAThreadOfOursHoldsTheListLockLeavesTheChildWhole) {
  struct Case {
    const char* what;
    bool arm_before_start;  // else the body arms as its last step
    std::function<void()> body;
  };
  const Case cases[] = {
      {"the first use", true, [] { ERR_clear_error(); }},
      {"the end, once the body returned", false,
       [] {
         ERR_clear_error();
         arm();
       }},
      {"the end, by a forced unwind", false,
       [] {
         ERR_clear_error();
         arm();
         pthread_exit(nullptr);
       }},
  };
  for (const Case& c : cases) {
    reset_hold(c.arm_before_start);
    Forker forker;
    start_thread(c.body).join();
    EXPECT_STREQ(forker.outcome(), "whole") << c.what;
  }
}

// Each first use of the TLS library that is ours, or that a call of ours makes, made in a child
// (whose library was set up in no other way before): the library's global state is still there
// once the child's exit handlers ran, for a thread of ours that ends after the main function.
// An exit handler registered before the first use runs after the library's own, if the first
// use made one.
TEST(TlsLibrary, AFirstUseOfOursLeavesItsStateInPlaceAtExit) {
  struct Case {
    const char* what;
    void (*first_use)();
  };
  const Case cases[] = {
      {"a live connection's configuration", [] { (void)strevo::connection::tls_config(); }},
      {"the historical channels' configuration", [] { (void)hadrim::build_tls_config(); }},
      {"the HTTPS library's own set-up", [] { (void)curl_global_init(CURL_GLOBAL_DEFAULT); }},
  };
  for (const Case& c : cases) {
    const pid_t child = fork();
    if (child == 0) {
      alarm(static_cast<unsigned>(tests::support::scaled(20s).count() / 1000));
      std::atexit([] { std::_Exit(OPENSSL_init_crypto(0, nullptr) == 1 ? 0 : 3); });
      c.first_use();
      std::exit(0);
    }
    ASSERT_GT(child, 0);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << c.what << ": " << (WIFEXITED(status) && WEXITSTATUS(status) == 3
                                  ? "the library was cleaned up at exit"
                                  : "the child failed");
  }
}

}  // namespace
}  // namespace quotarch::common
