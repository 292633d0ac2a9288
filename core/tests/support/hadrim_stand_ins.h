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
#include "support/shared_peer.h"

namespace quotarch::hadrim::testing {

class StandIns : public ::testing::Test {
 protected:
  // A stand-in that does not start fails each test in SetUp, with why (support/shared_peer.h).
  static void SetUpTestSuite() {
    galdor_.start(
        {.script = "galdor/server.py", .args = {"--access-key", auth::testing::kAccessKey}});
    hadrim_.start({.script = "hadrim/server.py"});
  }
  static void TearDownTestSuite() {
    hadrim_.stop();
    galdor_.stop();
  }
  void SetUp() override {
    ASSERT_TRUE(galdor_.running());
    ASSERT_TRUE(hadrim_.running());
    set_env();
    hadrim("reset");
  }
  // Both stand-ins run.
  static bool running() { return galdor_ && hadrim_; }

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

  // A client connected with `c`, or why there is none.
  static vexa::Expected<std::shared_ptr<HadrimClient>, std::string> try_connect(
      config::DirectConfig c) {
    auto r = runtime::block_on(HadrimClient::connect(creds_, std::move(c)));
    if (!r) return vexa::unexpected(r.error().message.str());
    if (!*r) return vexa::unexpected(r->error().to_string());
    return std::move(**r);
  }
  static std::shared_ptr<HadrimClient> connect(config::DirectConfig c) {
    auto r = try_connect(std::move(c));
    EXPECT_TRUE(r) << r.error();
    return r ? std::move(*r) : nullptr;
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

  static inline tests::support::SharedPeer galdor_;
  static inline tests::support::SharedPeer hadrim_;
  static inline const auth::creds::Credentials creds_ =
      auth::creds::Credentials::make("user@example.com", auth::creds::WipedString("secret"));
};

}  // namespace quotarch::hadrim::testing
