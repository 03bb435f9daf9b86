/*
 * Checks that each fake program records its arguments byte for byte and in call order. It also
 * checks that under the default PathUse the fakes' directory is the whole PATH while the object
 * lives, with nested objects too, and that the earlier PATH comes back afterwards.
 */
#include "internal/testing/fake_programs.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace velm::testing {
namespace {

using Args = std::vector<std::string>;

// An unset PATH reads as the empty string.
std::string currentPath() {
  const char* path = std::getenv("PATH");
  return path != nullptr ? path : "";
}

TEST(FakeProgramsTest, RecordsEveryArgumentExactlyAndInOrder) {
  FakePrograms fakes;
  fakes.Add("apt-get", "exit 100");
  fakes.Add("systemctl");
  // /bin/sh by its absolute name; the programs it starts are looked up on PATH, the fakes only.
  int status = std::system("apt-get 'a b' '' 'line\nfeed' \"it's\"; systemctl; apt-get -y");
  // This is the status of the last command, the second apt-get, whose fake exits 100.
  EXPECT_EQ(WEXITSTATUS(status), 100);

  EXPECT_EQ(fakes.Calls("apt-get"), (std::vector<Args>{{"a b", "", "line\nfeed", "it's"}, {"-y"}}));
  // One call with no arguments.
  EXPECT_EQ(fakes.Calls("systemctl"), (std::vector<Args>{{}}));
  EXPECT_TRUE(fakes.Calls("journalctl").empty());
  std::vector<std::string> order;
  for (const auto& call : fakes.AllCalls()) order.push_back(call.program);
  EXPECT_EQ(order, (std::vector<std::string>{"apt-get", "systemctl", "apt-get"}));
}

TEST(FakeProgramsTest, PathIsTheirsWhileTheyLiveUnlessLeftUnchanged) {
  const std::string before = currentPath();
  {
    FakePrograms fakes;
    EXPECT_EQ(currentPath(), fakes.dir());
    {
      FakePrograms inner;
      EXPECT_EQ(currentPath(), inner.dir());
    }
    // The inner object's end restores the outer one's directory, not the PATH from before both.
    EXPECT_EQ(currentPath(), fakes.dir());
  }
  EXPECT_EQ(currentPath(), before);
  {
    FakePrograms fakes(FakePrograms::PathUse::kUnchanged);
    EXPECT_EQ(currentPath(), before);
  }
  EXPECT_EQ(currentPath(), before);
}

}  // namespace
}  // namespace velm::testing
