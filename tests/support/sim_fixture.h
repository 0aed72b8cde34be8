// Test support: a simulated ZOVORO installation for one test.
//
//   class MyTest : public zovoro::test::SimTest {
//     zovoro::test::SimOptions options() const override { return {2, {"6sP"}}; }
//   };
//   TEST_F(MyTest, X) { ctl("status 0 1 774"); open(node(0)) ... }
//
// SetUp starts `zovoro-sim` with the cards and firmware API versions asked for (the pool is
// written to the private /dev/shm of the test's namespace); TearDown stops it, also after a
// failed assertion. The daemon also stops by itself when the test process dies, and the CTest
// wrapper (cmake/zovoro_sim.cmake) stops whatever is left. Tests skip with the reason when
// /dev/fuse, loop control or the private namespace is not available.
#pragma once

#include <gtest/gtest.h>

#include "simulator.h"

namespace zovoro::test {

// GoogleTest fixture around one Simulator.
class SimTest : public ::testing::Test {
 protected:
  virtual SimOptions options() const { return {}; }

  void SetUp() override {
    if (const std::string why = Simulator::unusable(); !why.empty()) GTEST_SKIP() << why;
    const std::string err = sim_.start(options());
    ASSERT_EQ(err, "");
  }
  void TearDown() override { sim_.stop(); }

  Simulator& sim() { return sim_; }
  const std::string& state_dir() const { return sim_.state_dir(); }
  const std::vector<SimCard>& cards() const { return sim_.cards(); }
  const std::string& node(unsigned card = 0) const { return sim_.cards().at(card).node; }
  int guid(unsigned card = 0) const { return sim_.cards().at(card).guid; }
  std::string ctl(const std::string& command) const { return sim_.ctl(command); }

 private:
  Simulator sim_;
};

}  // namespace zovoro::test
