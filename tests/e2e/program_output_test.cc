// The output of the programs the agent runs, as the real agent reports it: whole and in order
// however a program writes it, and never a reason for a program to die when the agent does.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "tests/e2e/scenario.h"

namespace velm::e2e {
namespace {

using std::chrono::milliseconds;

class ProgramOutputTest : public AgentTest {};

// A program that reopens its output by name (`>/dev/stderr` opens /proc/self/fd/2 anew, with
// truncation when that is a file) still gives everything, in the order written.
TEST_F(ProgramOutputTest, OutputWrittenThroughEveryPathKeepsItsOrder) {
  FakeProgram("velm-web-shortcut",
              "echo one\n"
              "echo two >/dev/stderr\n"
              "echo three >&2\n"
              "echo four >/dev/stdout\n"
              "printf five >/dev/stderr; echo ' and six' >/dev/stdout\n"
              "echo seven\n");
  auto server =
      StartApi({Sign(Command("shortcut", "ADD_WEB_SHORTCUT", "Wiki", "https://w.example"))});
  WriteConfig(Enrolled(server->url()));
  ChildResult r = RunAgent({"-once"});
  EXPECT_EQ(r.exit_status, 0) << r.err;
  auto results = Results(*server);
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].body, ResultJson("success", "one\ntwo\nthree\nfour\nfive and six\nseven\n"));
}

// The agent killed while apt-get runs: apt-get goes on writing (far more than a pipe holds) and
// finishes its work instead of dying of SIGPIPE or blocking on a full pipe.
TEST_F(ProgramOutputTest, ProgramOutlivesAKilledAgent) {
  const std::string started = tmp_.path() + "/apt-started";
  const std::string finished = tmp_.path() + "/apt-finished";
  FakeProgram("apt-get",
              "echo 'Reading package lists...'\n"
              "touch '" +
                  started +
                  "'\n"
                  "sleep 1\n"
                  "i=0; while [ $i -lt 3000 ]; do\n"
                  "  echo \"Setting up package $i of 3000 ..........................\"\n"
                  "  echo \"warning $i\" >/dev/stderr; i=$((i + 1))\n"
                  "done\n"
                  "echo configured > '" +
                  finished + "'\n");
  auto server = StartApi({Sign(Command("install", "INSTALL_PACKAGE", "vim"))});
  WriteConfig(Enrolled(server->url()));
  ChildProcess agent = StartAgent({"-once"});
  for (int i = 0; i < 300 && !std::filesystem::exists(started); ++i) {
    std::this_thread::sleep_for(milliseconds(50));
  }
  ASSERT_TRUE(std::filesystem::exists(started)) << "apt-get never started";
  // Only the agent; apt-get and what reads its output stay.
  ASSERT_EQ(::kill(agent.pid(), SIGKILL), 0);
  for (int i = 0; i < 400 && !std::filesystem::exists(finished); ++i) {
    std::this_thread::sleep_for(milliseconds(50));
  }
  EXPECT_EQ(ReadOptional(finished), "configured\n") << "apt-get died with the agent";
  EXPECT_EQ(agent.Wait(std::chrono::seconds(5)).signal, SIGKILL);
}

}  // namespace
}  // namespace velm::e2e
