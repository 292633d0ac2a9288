#pragma once

// A stand-in that the tests of a suite share: started once in SetUpTestSuite, stopped in
// TearDownTestSuite. One that does not start keeps why, and each test that needs it fails with
// that text in its SetUp. Nothing of a suite's start may fail inside SetUpTestSuite itself:
// GoogleTest then marks every test of the suite skipped, which ctest counts as no failure; nor
// may the start go on to read a peer that is not there. The peer is never stopped by the end of
// the process (a forked child that exits must not close it); `stop` is the one way.
//
//   static void SetUpTestSuite() { hadrim_.start({.script = "hadrim/server.py"}); }
//   static void TearDownTestSuite() { hadrim_.stop(); }
//   void SetUp() override { ASSERT_TRUE(hadrim_.running()); }
//   static inline tests::support::SharedPeer hadrim_;

#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "support/python_peer.h"

namespace quotarch::tests::support {

class SharedPeer {
 public:
  SharedPeer() = default;
  SharedPeer(const SharedPeer&) = delete;
  SharedPeer& operator=(const SharedPeer&) = delete;

  // Starts the peer (PythonPeer::start); one that does not start keeps why.
  void start(PeerOptions options) {
    stop();
    script_ = options.script;
    auto started = PythonPeer::start(std::move(options));
    if (started) {
      peer_ = started->release();
      why_.clear();
    } else {
      why_ = std::move(started.error());
    }
  }
  // Stops the peer (idempotent).
  void stop() {
    delete peer_;
    peer_ = nullptr;
  }

  // Success while the peer runs; otherwise a failure that names the peer and says why.
  ::testing::AssertionResult running() const {
    if (peer_) return ::testing::AssertionSuccess();
    if (script_.empty()) return ::testing::AssertionFailure() << "no stand-in was started";
    return ::testing::AssertionFailure()
           << "the stand-in " << script_ << " did not start: " << why_;
  }

  explicit operator bool() const { return peer_ != nullptr; }
  PythonPeer* get() const { return peer_; }
  PythonPeer* operator->() const { return peer_; }
  PythonPeer& operator*() const { return *peer_; }

 private:
  PythonPeer* peer_ = nullptr;
  std::string script_;
  std::string why_;
};

}  // namespace quotarch::tests::support
