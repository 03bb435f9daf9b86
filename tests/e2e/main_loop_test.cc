// The main loop of the real agent: one cycle at once, then one per poll interval, with ticks that
// fall due during a long cycle delivered once and the rest dropped.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>

#include "tests/e2e/arrivals.h"
#include "tests/e2e/scenario.h"
#include "tools/dev-server/messages.h"

namespace velm::e2e {
namespace {

class MainLoopTest : public AgentTest {};

// The one test of the loop's timing with the real binary on the real clock; the tick arithmetic
// itself is TickerTest's (cmd/velm-health-agent/ticker_test.cc).
TEST_F(MainLoopTest, OneCycleAtOnceThenOnePerPollIntervalAndALongCycleDropsTicks) {
  // The second poll brings an install whose apt-get takes 2.5 seconds; other polls are empty.
  FakeProgram("apt-get", "sleep 2.5\necho done\n");
  auto server = StartApi();
  Arrivals beats(*server, "POST", "/api/v1/devices/heartbeat", {MakeReply(204)});
  const auto slow = Sign(Command("c-slow", "INSTALL_PACKAGE", "vim"));
  server->OnScript(
      "GET", "/api/v1/devices/commands",
      {MakeReply(200, devserver::CommandsJson({})), MakeReply(200, devserver::CommandsJson({slow})),
       MakeReply(200, devserver::CommandsJson({}))});
  AgentConfig config = Enrolled(server->url());
  config.poll_seconds = 1;
  WriteConfig(config);

  ChildProcess agent = StartAgent({});
  beats.WaitFor(5, std::chrono::seconds(15));
  ChildResult r = agent.Kill(SIGKILL);
  EXPECT_EQ(r.signal, SIGKILL) << "the loop never ends by itself";
  EXPECT_EQ(r.err, "");

  // Cycle 1 at 0 s, the tick starts after it: cycle 2 at 1 s runs until about 3.5 s; of the
  // ticks at 2 and 3 s one starts cycle 3 right away, the other is dropped; cycle 4 keeps the
  // rhythm at 4 s and cycle 5 follows at 5 s.
  const auto t = beats.Offsets();
  ASSERT_GE(t.size(), 5u) << Describe(t);
  EXPECT_NEAR(t[1], 1.0, 0.3) << Describe(t);
  EXPECT_NEAR(t[2] - t[1], 2.6, 0.4) << Describe(t);
  // Queued ticks would put it near 3.7 s, a tick restarted after the long cycle near 4.6 s.
  EXPECT_NEAR(t[3], 4.0, 0.2) << Describe(t);
  EXPECT_NEAR(t[4], 5.0, 0.3) << Describe(t);
  EXPECT_EQ(Calls("apt-get").size(), 1u);
  // Each heartbeat is followed by its poll.
  EXPECT_GE(server->requests_to("/api/v1/devices/commands").size(), t.size() - 1);
}

}  // namespace
}  // namespace velm::e2e
