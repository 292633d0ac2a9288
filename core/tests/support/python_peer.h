#pragma once

// Runs one local stand-in of the vendor's services (a Python script under testing/peers/) as a
// child process of a test. The peer announces itself with one JSON line ("port", and "ca" when it
// speaks TLS) and then answers JSON control commands, one a line, over its stdin/stdout. Closing
// its stdin stops it, and so does the end of the test process (even while a child it forked
// holds the socket), so a crashed test never leaves a peer behind; the lifetime, an hour by
// default, is only a guard against a peer nobody stops. The bounds on how soon the peer starts,
// answers and stops are scaled with the machine (support/test_time.h).
//
//   auto peer = PythonPeer::start({.script = "hadrim/server.py", .args = {"--tls"}});
//   ASSERT_TRUE(peer) << peer.error();
//   (*peer)->port(); (*peer)->ca_path(); (*peer)->command("calls");

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "vexa/error/expected.h"

namespace quotarch::tests::support {

struct PeerOptions {
  std::string script;             // relative to testing/peers/, e.g. "hadrim/server.py"
  std::vector<std::string> args;  // further command-line arguments of the peer
  std::chrono::seconds lifetime{3600};
  std::chrono::seconds start_timeout{60};
};

class PythonPeer {
 public:
  // Starts the peer with the test interpreter and waits for its announcement (blocks up to
  // `start_timeout`, scaled). On failure the child is gone and the text says why.
  static vexa::Expected<std::unique_ptr<PythonPeer>, std::string> start(PeerOptions options);

  PythonPeer(const PythonPeer&) = delete;
  PythonPeer& operator=(const PythonPeer&) = delete;
  ~PythonPeer();  // stop()

  std::uint16_t port() const { return port_; }
  // The CA certificate (PEM) that signed the peer's server certificate; empty for a plain peer.
  const std::string& ca_path() const { return ca_path_; }
  // The whole announcement object.
  const nlohmann::json& info() const { return info_; }

  // Sends {"op": op, ...fields} and blocks for the answer (up to `timeout`, scaled): its "result",
  // or the peer's error text.
  vexa::Expected<nlohmann::json, std::string> command(
      std::string_view op, nlohmann::json fields = nlohmann::json::object(),
      std::chrono::milliseconds timeout = std::chrono::seconds(30));

  // Closes the control input and waits for the exit; terminates, then kills, a peer that does not
  // go. Returns the exit code (128 + signal when killed). Idempotent.
  int stop();

 private:
  PythonPeer() = default;
  vexa::Expected<std::string, std::string> read_line(std::chrono::milliseconds timeout);

  pid_t pid_ = -1;
  int fd_ = -1;  // our end of the socket pair that is the peer's stdin and stdout
  int exit_code_ = -1;
  std::string buffer_;
  std::string script_;
  nlohmann::json info_;
  std::uint16_t port_ = 0;
  std::string ca_path_;
};

}  // namespace quotarch::tests::support
