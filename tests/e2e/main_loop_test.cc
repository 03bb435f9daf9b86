// The main loop of the real agent: one cycle at once, then one per poll interval, with ticks that
// fall due during a long cycle delivered once and the rest dropped.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <mutex>
#include <thread>

#include "tests/e2e/scenario.h"
#include "tools/dev-server/messages.h"

namespace velm::e2e {
namespace {

using Clock = std::chrono::steady_clock;

// Arrival times of the heartbeats, in seconds after the first one.
class HeartbeatClock {
 public:
  void Attach(testing::TestServer& server) {
    server.On("POST", "/api/v1/devices/heartbeat", [this](const testing::RecordedRequest&) {
      std::lock_guard lock(mu_);
      times_.push_back(Clock::now());
      return MakeReply(204);
    });
  }
  std::vector<double> Offsets() const {
    std::lock_guard lock(mu_);
    std::vector<double> out;
    for (auto t : times_) out.push_back(std::chrono::duration<double>(t - times_[0]).count());
    return out;
  }
  size_t Count() const {
    std::lock_guard lock(mu_);
    return times_.size();
  }

 private:
  mutable std::mutex mu_;
  std::vector<Clock::time_point> times_;
};

std::string describe(const std::vector<double>& offsets) {
  std::string s;
  for (double o : offsets) s += std::to_string(o) + " ";
  return s;
}

void waitForHeartbeats(const HeartbeatClock& beats, size_t n, std::chrono::seconds limit) {
  const auto deadline = Clock::now() + limit;
  while (beats.Count() < n && Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

class MainLoopTest : public AgentTest {};

TEST_F(MainLoopTest, OneCycleAtOnceThenOnePerPollInterval) {
  auto server = StartApi();
  HeartbeatClock beats;
  beats.Attach(*server);
  AgentConfig config = Enrolled(server->url());
  config.poll_seconds = 1;
  WriteConfig(config);

  ChildProcess agent = StartAgent({});
  waitForHeartbeats(beats, 1, std::chrono::seconds(10));
  std::this_thread::sleep_for(std::chrono::milliseconds(3500));
  ChildResult r = agent.Kill(SIGKILL);
  EXPECT_EQ(r.signal, SIGKILL) << "the loop never ends by itself";
  EXPECT_EQ(r.err, "");

  // Cycles at 0, 1, 2 and 3 seconds; each heartbeat is followed by its poll.
  const auto offsets = beats.Offsets();
  ASSERT_GE(offsets.size(), 3u) << describe(offsets);
  ASSERT_LE(offsets.size(), 5u) << describe(offsets);
  for (size_t i = 1; i < offsets.size(); ++i) {
    EXPECT_NEAR(offsets[i] - offsets[i - 1], 1.0, 0.35) << describe(offsets);
  }
  EXPECT_GE(server->requests_to("/api/v1/devices/commands").size(), offsets.size() - 1);
}

TEST_F(MainLoopTest, TicksDueDuringALongCycleStartOneCycleAtOnceAndKeepTheRhythm) {
  // The second poll brings an install whose apt-get takes 2.5 seconds; other polls are empty.
  FakeProgram("apt-get", "sleep 2.5\necho done\n");
  auto server = StartApi();
  HeartbeatClock beats;
  beats.Attach(*server);
  const auto slow = Sign(Command("c-slow", "INSTALL_PACKAGE", "vim"));
  server->OnScript(
      "GET", "/api/v1/devices/commands",
      {MakeReply(200, devserver::CommandsJson({})), MakeReply(200, devserver::CommandsJson({slow})),
       MakeReply(200, devserver::CommandsJson({}))});
  AgentConfig config = Enrolled(server->url());
  config.poll_seconds = 1;
  WriteConfig(config);

  ChildProcess agent = StartAgent({});
  waitForHeartbeats(beats, 5, std::chrono::seconds(15));
  agent.Kill(SIGKILL);

  // Cycle 1 at 0 s, the tick starts after it: cycle 2 at 1 s runs until about 3.5 s; of the
  // ticks at 2 and 3 s one starts cycle 3 right away, the other is dropped; cycle 4 keeps the
  // rhythm at 4 s and cycle 5 follows at 5 s.
  const auto t = beats.Offsets();
  ASSERT_GE(t.size(), 5u) << describe(t);
  EXPECT_NEAR(t[1], 1.0, 0.3) << describe(t);
  EXPECT_NEAR(t[2] - t[1], 2.6, 0.4) << describe(t);
  // Queued ticks would put it near 3.7 s, a tick restarted after the long cycle near 4.6 s.
  EXPECT_NEAR(t[3], 4.0, 0.2) << describe(t);
  EXPECT_NEAR(t[4], 5.0, 0.3) << describe(t);
  EXPECT_EQ(Calls("apt-get").size(), 1u);
}

}  // namespace
}  // namespace velm::e2e
