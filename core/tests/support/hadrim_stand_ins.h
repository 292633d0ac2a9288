#pragma once

// The login and historical stand-ins for the historical request tests, started once per suite,
// and historical clients connected to them with test-sized retry delays.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "auth/galdor/login.h"
#include "auth/galdor_peer.h"
#include "hadrim/client.h"
#include "runtime/task.h"
#include "support/python_peer.h"

namespace quotarch::hadrim::testing {

class StandIns : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    galdor_ = start("galdor/server.py", {"--access-key", auth::testing::kAccessKey}).release();
    hadrim_ = start("hadrim/server.py", {}).release();
  }
  static void TearDownTestSuite() {
    delete hadrim_;
    delete galdor_;
    hadrim_ = galdor_ = nullptr;
  }
  void SetUp() override {
    ASSERT_NE(galdor_, nullptr);
    ASSERT_NE(hadrim_, nullptr);
    set_env();
    hadrim("reset");
  }

  // Points the login at the Galdor stand-in (its CA and access key).
  static void set_env() {
    ::setenv(std::string(auth::galdor::kCaFileVariable).c_str(), galdor_->ca_path().c_str(), 1);
    ::setenv(std::string(auth::galdor::kAccessKeyVariable).c_str(), auth::testing::kAccessKey, 1);
  }

  static nlohmann::json command(tests::support::PythonPeer& peer, std::string_view op,
                                nlohmann::json fields = nlohmann::json::object()) {
    auto r = peer.command(op, std::move(fields));
    EXPECT_TRUE(r) << r.error();
    return r ? *r : nlohmann::json();
  }
  static nlohmann::json hadrim(std::string_view op, nlohmann::json fields = nlohmann::json::object()) {
    return command(*hadrim_, op, std::move(fields));
  }
  static void script(nlohmann::json s) { hadrim("script", {{"script", std::move(s)}}); }
  // The calls the historical stand-in has seen, cleared.
  static nlohmann::json take_calls() { return hadrim("calls", {{"clear", true}}); }
  static std::size_t logins() { return command(*galdor_, "requests").size(); }

  // The configuration of a client of `channels` channels whose retries wait 1 ms.
  static config::DirectConfig config_for(std::size_t channels) {
    config::DirectConfig c;
    c.auth.galdor_url =
        "https://localhost:" + std::to_string(galdor_->port()) + "/identity/terminal/auth_user";
    c.hadrim.host = "127.0.0.1";
    c.hadrim.port = hadrim_->port();
    c.hadrim.tls = false;
    c.hadrim.concurrent_requests = channels;
    c.hadrim.override_tier_clamp = true;
    c.retry.initial_delay = config::Duration::from_millis(1);
    c.retry.max_delay = config::Duration::from_millis(1);
    c.retry.jitter = false;
    return c;
  }

  static std::shared_ptr<HadrimClient> connect(config::DirectConfig c) {
    auto r = runtime::block_on(HadrimClient::connect(creds_, std::move(c)));
    EXPECT_TRUE(r) << r.error().message;
    if (!r) return nullptr;
    EXPECT_TRUE(*r) << r->error().to_string();
    return *r ? std::move(**r) : nullptr;
  }

  // Runs a request to its end from the test thread.
  template <class T>
  static T run(asio::awaitable<T> body) {
    auto r = runtime::block_on(std::move(body));
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message);
    return std::move(*r);
  }

  static std::unique_ptr<tests::support::PythonPeer> start(std::string script,
                                                           std::vector<std::string> args) {
    auto p = tests::support::PythonPeer::start({.script = std::move(script), .args = std::move(args)});
    EXPECT_TRUE(p) << p.error();
    return p ? std::move(*p) : nullptr;
  }

  static inline tests::support::PythonPeer* galdor_ = nullptr;
  static inline tests::support::PythonPeer* hadrim_ = nullptr;
  static inline const auth::creds::Credentials creds_ =
      auth::creds::Credentials::make("user@example.com", auth::creds::WipedString("secret"));
};

}  // namespace quotarch::hadrim::testing
