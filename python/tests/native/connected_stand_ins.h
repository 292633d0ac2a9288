#pragma once

// The fixture of the native body tests: the login and historical stand-ins of the core tests,
// and one historical client connected to them for the whole suite.

#include <gtest/gtest.h>

#include <memory>

#include "support/hadrim_stand_ins.h"

namespace quotarch::python::testing {

class ConnectedStandIns : public hadrim::testing::StandIns {
 protected:
  static void SetUpTestSuite() {
    StandIns::SetUpTestSuite();
    set_env();
    client_ = connect(config_for(1));
  }
  static void TearDownTestSuite() {
    client_.reset();
    StandIns::TearDownTestSuite();
  }
  void SetUp() override {
    StandIns::SetUp();
    ASSERT_NE(client_, nullptr);
  }

  static inline std::shared_ptr<hadrim::HadrimClient> client_;
};

}  // namespace quotarch::python::testing
