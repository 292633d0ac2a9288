#pragma once

// A live streaming client against the stand-in: the peer, its pinned key, short settings and a
// callback sink that keeps every event for the test thread.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "strevo/client/client.h"
#include "support/python_peer.h"
#include "support/test_time.h"

// A named namespace: every test file that includes this shares the one fixture class.
namespace quotarch::strevo::live {

using namespace std::chrono_literals;
using namespace events;
using tests::support::PythonPeer;

struct ScopedPin {
  explicit ScopedPin(const std::string& value) { setenv("VANTREL_STREVO_PIN", value.c_str(), 1); }
  ~ScopedPin() { unsetenv("VANTREL_STREVO_PIN"); }
};

inline auth::creds::Credentials creds() {
  return auth::creds::Credentials::make("user@example.com", auth::creds::WipedString("pw"));
}

// Every event the callback saw, kept for the test thread. The callback touches the sink in
// place, on the test's stack, as C++ callers do: a client stopped or destroyed before the sink
// has called it for the last time.
struct Sink {
  std::mutex mu;
  std::vector<StrevoEvent> events;
  EventCallback callback() {
    return [this](const StrevoEvent& e) {
      std::lock_guard l(mu);
      events.push_back(e);
    };
  }
  std::vector<StrevoEvent> snapshot() {
    std::lock_guard l(mu);
    return events;
  }
  // Waits until `pred` holds over the events seen so far.
  template <class P>
  bool wait_for(P pred, std::chrono::milliseconds limit = 10s) {
    return tests::support::eventually([&] { return pred(snapshot()); }, limit);
  }
};

template <class T>
std::vector<T> controls(const std::vector<StrevoEvent>& evs) {
  std::vector<T> out;
  for (const auto& e : evs) {
    if (const auto* c = std::get_if<StrevoControl>(&e)) {
      if (const auto* t = std::get_if<T>(c)) out.push_back(*t);
    }
  }
  return out;
}

class StrevoLive : public ::testing::Test {
 protected:
  void SetUp() override {
    auto p = PythonPeer::start({.script = "strevo/server.py", .args = {"--control=stdio"}});
    ASSERT_TRUE(p) << p.error();
    peer = std::move(*p);
    pin = std::make_unique<ScopedPin>("localhost=" + std::string(peer->info()["spki_sha256"]));
    credentials = creds();
    settings.credentials = &credentials;
    settings.hosts = {{"localhost", peer->port()}};
    settings.ring_size = 1024;
    settings.read_timeout_ms = 300;
    settings.connect_timeout_ms = 2000;
    settings.reconnect_wait_ms = 50;
  }

  std::vector<int> recorded_codes() {
    auto frames = peer->command("frames");
    std::vector<int> out;
    if (frames) {
      for (const auto& f : *frames) out.push_back(f["code"].get<int>());
    }
    return out;
  }

  std::unique_ptr<PythonPeer> peer;
  std::unique_ptr<ScopedPin> pin;
  auth::creds::Credentials credentials = creds();
  StrevoConnectSettings settings;
};

}  // namespace quotarch::strevo::live
