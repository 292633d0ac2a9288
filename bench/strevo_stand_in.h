#pragma once

// The streaming stand-in of the live benches: started for half an hour, trusted by its pinned key
// (the environment the client reads), logging every client in with no permissions asked, and
// sending no PINGs of its own (the benches count every frame a connection brings).

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>

#include "support/python_peer.h"
#include "vexa/error/expected.h"

namespace quotarch::bench {

inline vexa::Expected<std::unique_ptr<tests::support::PythonPeer>, std::string> start_strevo() {
  auto peer = tests::support::PythonPeer::start(
      {.script = "strevo/server.py", .args = {"--control=stdio"}, .lifetime = std::chrono::seconds(1800)});
  if (!peer) return peer;
  ::setenv("VANTREL_STREVO_PIN", ("localhost=" + std::string((*peer)->info()["spki_sha256"])).c_str(), 1);
  (void)(*peer)->command("configure", {{"login", {{"permissions", ""}}}, {"ping", nullptr}});
  return peer;
}

}  // namespace quotarch::bench
