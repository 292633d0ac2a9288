#pragma once

// A running Galdor stand-in for the login and session tests, with the two deployment settings
// pointed at it: its CA through SSL_CERT_FILE and a dummy access key.

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "auth/galdor/login.h"
#include "error/error.h"
#include "runtime/task.h"
#include "support/python_peer.h"

namespace quotarch::auth::testing {

inline constexpr const char* kAccessKey = "3f2b8c1e-9d4a-4e7b-8c6f-1a2b3c4d5e6f";

class GaldorPeerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    peer_ = start_peer(peer_args());
    ASSERT_NE(peer_, nullptr);
    ::setenv(std::string(galdor::kCaFileVariable).c_str(), peer_->ca_path().c_str(), 1);
    ::setenv(std::string(galdor::kAccessKeyVariable).c_str(), kAccessKey, 1);
  }

  virtual std::vector<std::string> peer_args() const { return {}; }

  static std::unique_ptr<tests::support::PythonPeer> start_peer(std::vector<std::string> args) {
    args.insert(args.end(), {"--access-key", kAccessKey});
    auto p = tests::support::PythonPeer::start({.script = "galdor/server.py", .args = std::move(args)});
    EXPECT_TRUE(p) << p.error();
    return p ? std::move(*p) : nullptr;
  }

  std::string url(const char* scheme = "https", tests::support::PythonPeer* peer = nullptr) const {
    peer = peer != nullptr ? peer : peer_.get();
    return std::string(scheme) + "://localhost:" + std::to_string(peer->port()) +
           "/identity/terminal/auth_user";
  }

  nlohmann::json command(std::string_view op, nlohmann::json fields = nlohmann::json::object()) {
    auto r = peer_->command(op, std::move(fields));
    EXPECT_TRUE(r) << r.error();
    return r ? *r : nlohmann::json();
  }
  void script(nlohmann::json replies) { command("script", {{"replies", std::move(replies)}}); }
  nlohmann::json requests() { return command("requests"); }

  // Runs a core coroutine to its end from the test thread.
  template <class T>
  static T run(asio::awaitable<T> body) {
    auto r = runtime::block_on(std::move(body));
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message);
    return std::move(*r);
  }

  std::unique_ptr<tests::support::PythonPeer> peer_;
};

// The kind and message of an Auth error ("" and the display text for any other error).
inline std::pair<std::string, std::string> auth_parts(const Error& e) {
  if (const auto* a = e.get_if<Error::Auth>()) {
    return {std::string(error::to_string(a->kind)), a->message.str()};
  }
  return {"", e.to_string()};
}

}  // namespace quotarch::auth::testing
