#pragma once

// The fixture of the native body tests: the login and historical stand-ins of the core tests,
// and one historical client connected to them for the whole suite.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>

#include "support/hadrim_stand_ins.h"

namespace quotarch::python::testing {

class ConnectedStandIns : public hadrim::testing::StandIns {
 protected:
  // Nothing fails here: a stand-in that did not start, or a client that did not connect, fails
  // each test in SetUp, with why.
  static void SetUpTestSuite() {
    StandIns::SetUpTestSuite();
    if (!running()) return;
    set_env();
    auto connected = try_connect(config_for(1));
    if (connected) {
      client_ = std::move(*connected);
    } else {
      why_ = std::move(connected.error());
    }
  }
  static void TearDownTestSuite() {
    client_.reset();
    why_.clear();
    StandIns::TearDownTestSuite();
  }
  void SetUp() override {
    StandIns::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_NE(client_, nullptr) << "the suite's client did not connect: " << why_;
  }

  static inline std::shared_ptr<hadrim::HadrimClient> client_;
  static inline std::string why_;
};

}  // namespace quotarch::python::testing
