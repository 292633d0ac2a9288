// Forks while a process makes its first client: the process set-up, the first login (over TLS,
// in the HTTPS library) and the first historical TLS connect. A thread of the process forks
// children at random moments of it, as a C++ caller's own thread may; each child makes a client
// of its own. No child may hang or fail.

#include "client/quotarch_client.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "auth/galdor/login.h"
#include "auth/galdor_peer.h"
#include "hadrim/tls_config.h"
#include "runtime/task.h"
#include "support/python_peer.h"
#include "support/sanitizer.h"
#include "support/test_time.h"

namespace quotarch::client {
namespace {

using namespace std::chrono_literals;
using tests::support::PythonPeer;

constexpr int kTrials = 12;
constexpr int kChildren = 8;
// A child still running this long has hung; a connect of the worker or a child (the historical
// channel's TLS connect) may take this long, with the suite and its stand-ins busy beside it.
const unsigned kChildBound = static_cast<unsigned>(tests::support::scaled(std::chrono::seconds(60)).count() / 1000);
const std::size_t kConnectBound = static_cast<std::size_t>(tests::support::scaled(std::chrono::seconds(30)).count() / 1000);

// Exit codes of a trial's worker.
constexpr int kAllWhole = 0;
constexpr int kAChildFailed = 2;
constexpr int kAChildHung = 3;
constexpr int kOwnClientFailed = 4;

std::unique_ptr<PythonPeer> start(std::string script, std::vector<std::string> args) {
  auto p = PythonPeer::start(
      {.script = std::move(script), .args = std::move(args), .lifetime = std::chrono::seconds(300)});
  EXPECT_TRUE(p) << p.error();
  return p ? std::move(*p) : nullptr;
}

// Empty when the client was made, else why not.
std::string make_client(const config::DirectConfig& config) {
  const auto creds =
      auth::creds::Credentials::make("user@example.com", auth::creds::WipedString("secret"));
  auto r = runtime::block_on(QuotarchClient::connect(creds, config));
  if (!r) return "the connect's task ended: " + r.error().message.str();
  if (!*r) return r->error().to_string();
  return **r ? std::string() : std::string("no client");
}

// A process's failed client, on its standard error (a forked child has no other way to say it).
bool made(const std::string& failure, const char* who) {
  if (failure.empty()) return true;
  std::fprintf(stderr, "%s %d: client failed: %s\n", who, static_cast<int>(getpid()),
               failure.c_str());
  std::fflush(stderr);
  return false;
}

// In a fresh worker: its first client on the main thread while another thread forks children.
int trial(const config::DirectConfig& config, unsigned seed) {
  std::vector<pid_t> children;
  std::thread forker([&] {
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> pause_us(0, 6000);
    for (int i = 0; i < kChildren; ++i) {
      std::this_thread::sleep_for(std::chrono::microseconds(pause_us(rng)));
      const pid_t child = fork();
      if (child == 0) {
        alarm(kChildBound);  // a hung child ends by the signal
        std::_Exit(made(make_client(config), "child") ? 0 : 1);
      }
      if (child > 0) children.push_back(child);
    }
  });
  const bool own = made(make_client(config), "worker");
  forker.join();
  int outcome = own ? kAllWhole : kOwnClientFailed;
  for (const pid_t child : children) {
    int status = 0;
    if (waitpid(child, &status, 0) != child) {
      outcome = std::max(outcome, kAChildFailed);
    } else if (WIFSIGNALED(status) && WTERMSIG(status) == SIGALRM) {
      outcome = std::max(outcome, kAChildHung);
    } else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      outcome = std::max(outcome, kAChildFailed);
    }
  }
  if (static_cast<int>(children.size()) != kChildren) outcome = std::max(outcome, kAChildFailed);
  return outcome;
}

TEST(FirstConnectFork, ChildrenForkedDuringTheFirstConnectStartWhole) {
  if (tests::support::kNoThreadsAfterFork) {
    GTEST_SKIP() << "ThreadSanitizer ends a forked child that starts threads";
  }
  if (tests::support::kForkWhileAllocatingHangs) {
    GTEST_SKIP() << "AddressSanitizer's allocator lock can be inherited held by a forked child";
  }
  auto galdor = start("galdor/server.py", {"--access-key", auth::testing::kAccessKey});
  auto hadrim = start("hadrim/server.py", {"--tls"});
  ASSERT_NE(galdor, nullptr);
  ASSERT_NE(hadrim, nullptr);
  ::setenv(std::string(auth::galdor::kCaFileVariable).c_str(), galdor->ca_path().c_str(), 1);
  ::setenv(std::string(auth::galdor::kAccessKeyVariable).c_str(), auth::testing::kAccessKey, 1);
  ::setenv(std::string(hadrim::kExtraTrustAnchorsVariable).c_str(), hadrim->ca_path().c_str(), 1);
  config::DirectConfig config;
  config.auth.galdor_url =
      "https://localhost:" + std::to_string(galdor->port()) + "/identity/terminal/auth_user";
  config.hadrim.host = "localhost";
  config.hadrim.port = hadrim->port();
  config.hadrim.tls = true;
  config.hadrim.concurrent_requests = 2;
  config.hadrim.override_tier_clamp = true;
  config.hadrim.connect_timeout_secs = kConnectBound;

  // This process never makes a client: each trial's worker is the first in its process.
  std::vector<int> outcomes;
  for (int i = 0; i < kTrials; ++i) {
    const pid_t worker = fork();
    if (worker == 0) {
      alarm(4 * kChildBound);
      std::_Exit(trial(config, 7919u * static_cast<unsigned>(i) + 1));
    }
    ASSERT_GT(worker, 0);
    int status = 0;
    ASSERT_EQ(waitpid(worker, &status, 0), worker);
    outcomes.push_back(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
  }
  EXPECT_EQ(outcomes, std::vector<int>(kTrials, kAllWhole))
      << "2: a child's client failed, 3: a child hung, 4: the worker's own client failed";
}

}  // namespace
}  // namespace quotarch::client
