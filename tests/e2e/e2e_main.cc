// Entry point of the end-to-end tests: enters the private world once, before any thread exists,
// then runs the tests. Listing the tests (as test discovery does) touches nothing.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>

#include "tests/e2e/world.h"

namespace {

class PrivateWorld : public ::testing::Environment {
 public:
  void SetUp() override {
    if (auto st = velm::e2e::EnterPrivateWorld(); !st) {
      std::fprintf(stderr, "e2e: tests will be skipped: %s\n", st.error().message().c_str());
    }
  }
  void TearDown() override { velm::e2e::LeavePrivateWorld(); }
};

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // File modes the agent creates are checked exactly; they depend on the inherited umask.
  umask(022);
  ::testing::AddGlobalTestEnvironment(new PrivateWorld);
  return RUN_ALL_TESTS();
}
