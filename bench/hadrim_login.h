#pragma once

// The login of the historical benches: the Galdor stand-in started with the benches' access key,
// the environment that makes the client trust it and log in with that key, a configuration
// whose login goes there, and the historical client connected with it.

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>

#include "auth/creds/credentials.h"
#include "auth/galdor/login.h"
#include "config/config.h"
#include "hadrim/client.h"
#include "runtime/task.h"
#include "support/python_peer.h"
#include "vexa/error/expected.h"

namespace quotarch::bench {

inline constexpr const char* kAccessKey = "3f2b8c1e-9d4a-4e7b-8c6f-1a2b3c4d5e6f";

// Starts the Galdor stand-in and points the client's login at it (its CA, the access key).
inline vexa::Expected<std::unique_ptr<tests::support::PythonPeer>, std::string> start_galdor(
    std::chrono::seconds lifetime) {
  auto galdor = tests::support::PythonPeer::start(
      {.script = "galdor/server.py", .args = {"--access-key", kAccessKey}, .lifetime = lifetime});
  if (!galdor) return galdor;
  ::setenv(std::string(auth::galdor::kCaFileVariable).c_str(), (*galdor)->ca_path().c_str(), 1);
  ::setenv(std::string(auth::galdor::kAccessKeyVariable).c_str(), kAccessKey, 1);
  return galdor;
}

// A configuration whose login goes to `galdor`, with no large-answer warning; the historical
// server is the caller's to set.
inline config::DirectConfig logging_in_at(const tests::support::PythonPeer& galdor) {
  config::DirectConfig config;
  config.auth.galdor_url =
      "https://localhost:" + std::to_string(galdor.port()) + "/identity/terminal/auth_user";
  config.hadrim.warn_on_buffered_threshold_bytes = 0;
  return config;
}

// The historical client connected with `config`, or the text of what failed.
inline vexa::Expected<std::shared_ptr<hadrim::HadrimClient>, std::string> connect_historical(
    const config::DirectConfig& config) {
  const auto creds = auth::creds::Credentials::make("user@example.com",
                                                    auth::creds::WipedString("secret"));
  auto connected = runtime::block_on(hadrim::HadrimClient::connect(creds, config));
  if (!connected) return vexa::unexpected(connected.error().message);
  if (!*connected) return vexa::unexpected(connected->error().to_string());
  return std::shared_ptr<hadrim::HadrimClient>(std::move(**connected));
}

}  // namespace quotarch::bench
