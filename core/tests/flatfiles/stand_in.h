#pragma once

// The flat-file stand-in (testing/peers/flatfiles/server.py) for one test: started on port 0,
// its key pinned under "localhost" (VANTREL_FLATFILES_PIN) and its port made the only endpoint
// (VANTREL_FLATFILES_ENDPOINTS) for the test's lifetime.

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "auth/creds/credentials.h"
#include "flatfiles/session.h"
#include "runtime/task.h"
#include "support/python_peer.h"
#include "support/test_time.h"

namespace quotarch::flatfiles::testing {

// Sets (or unsets) one environment variable for a scope.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
    if (const char* old = std::getenv(name_.c_str())) old_ = old;
    set(value);
  }
  ~ScopedEnv() { set(old_); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  void set(const std::optional<std::string>& v) {
    if (v) {
      setenv(name_.c_str(), v->c_str(), 1);
    } else {
      unsetenv(name_.c_str());
    }
  }

 private:
  std::string name_;
  std::optional<std::string> old_;
};

inline auth::creds::Credentials creds() {
  return auth::creds::Credentials::make("user@example.com", auth::creds::WipedString("pw"));
}

// A port on which nothing listens.
std::uint16_t dead_port();

class StandIn {
 public:
  static std::unique_ptr<StandIn> start();

  std::uint16_t port() const { return peer_->port(); }
  std::string spki() const { return peer_->info()["spki_sha256"]; }
  std::string endpoint() const { return "localhost:" + std::to_string(port()); }

  // Sends a control command and fails the test when it is refused.
  nlohmann::json command(std::string_view op, nlohmann::json fields = nlohmann::json::object());
  void scripts(nlohmann::json list) { command("script", {{"scripts", std::move(list)}}); }
  // Builds and serves a blob; the answer has "path", "size", "rows", "csv", "jsonl".
  nlohmann::json blob(nlohmann::json spec, const std::string& file = "blob.raw") {
    return command("blob", {{"spec", std::move(spec)}, {"file", file}});
  }
  // The recorded frames (and events) of the client.
  nlohmann::json frames() { return command("frames"); }
  int connections() { return command("connections").get<int>(); }
  // Pins its key under `host` instead of localhost.
  void pin_as(const std::string& host) { pin_.set(host + "=" + spki()); }
  void endpoints(const std::string& list) { endpoints_.set(list); }

 private:
  explicit StandIn(std::unique_ptr<tests::support::PythonPeer> peer);

  std::unique_ptr<tests::support::PythonPeer> peer_;
  ScopedEnv pin_;
  ScopedEnv endpoints_;
};

// Runs a coroutine on the shared runtime and waits for it.
template <class T>
T run(asio::awaitable<T> body) {
  auto r = runtime::block_on(std::move(body));
  EXPECT_TRUE(r) << (r ? "" : r.error().message);
  return std::move(*r);
}

// Polls `pred` until it holds or the (scaled) bound passes (for what the stand-in records a
// moment after the client's call returned).
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds bound = std::chrono::seconds(20)) {
  return tests::support::eventually(pred, bound, std::chrono::milliseconds(20));
}

// Shorter bounds for tests that wait for a silent peer, still generous for a loaded machine
// where a live handshake and login must fit in them.
inline session::Timeouts short_timeouts() {
  using namespace std::chrono_literals;
  return {.connect = tests::support::scaled(5000ms),
          .login = tests::support::scaled(3000ms),
          .idle = tests::support::scaled(2000ms)};
}

}  // namespace quotarch::flatfiles::testing
