// One simulator shared by every test of a suite: started before the suite's first test with the configuration
// `Suite::config()` returns, stopped after its last. Tests reset what they change (faults, request logs) in SetUp.
#pragma once

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/devsim.h"

namespace testsupport {

template <class Suite>
class DevSimSuite : public testing::Test {
 public:
  static void SetUpTestSuite() { sim_ = DevSim::start(Suite::config()).release(); }
  static void TearDownTestSuite() {
    delete sim_;
    sim_ = nullptr;
  }

 protected:
  // One control request and its reply; a test failure when the simulator does not accept it.
  static nlohmann::json control(const nlohmann::json& request) {
    nlohmann::json reply = sim_->control(request);
    EXPECT_EQ(reply["ok"], true) << reply.dump();
    return reply;
  }

  static inline DevSim* sim_ = nullptr;
};

}  // namespace testsupport
