// The opt-in rhythm settings with the real agent on the real clock: a splay before the first
// cycle, poll jitter, back-off with Retry-After, and heartbeats on their own period. The bounds are
// loose: what is checked is the shape, which no scheduling delay of a busy machine can fake.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <regex>
#include <thread>

#include "tests/e2e/arrivals.h"
#include "tests/e2e/scenario.h"

namespace velm::e2e {
namespace {

using Clock = std::chrono::steady_clock;
using ::testing::Contains;

class RhythmTest : public AgentTest {
 protected:
  AgentConfig Config(const testing::TestServer& server) const {
    AgentConfig config = Enrolled(server.url());
    config.poll_seconds = 1;
    return config;
  }
};

TEST_F(RhythmTest, SplayDelaysTheFirstCycleByTheTimeItLogs) {
  auto server = StartApi();
  Arrivals beats(*server, "POST", "/api/v1/devices/heartbeat", {MakeReply(204)});
  AgentConfig config = Config(*server);
  config.splay_seconds = 2;
  WriteConfig(config);
  const Clock::time_point started = Clock::now();
  ChildResult r = RunAgent({"-once"});
  EXPECT_EQ(r.exit_status, 0);
  ASSERT_EQ(r.LogMessages().size(), 1u) << r.err;
  std::smatch m;
  const std::string line = r.LogMessages()[0];
  ASSERT_TRUE(std::regex_match(line, m, std::regex("splay: first cycle in ([0-9]+) ms"))) << line;
  const int64_t splay_ms = std::stoll(m[1]);
  EXPECT_LE(splay_ms, 2000);
  ASSERT_EQ(beats.Count(), 1u);
  EXPECT_GE(beats.Times()[0] - started, std::chrono::milliseconds(splay_ms));
}

TEST_F(RhythmTest, JitterMakesEveryWaitDifferent) {
  auto server = StartApi();
  Arrivals beats(*server, "POST", "/api/v1/devices/heartbeat", {MakeReply(204)});
  AgentConfig config = Config(*server);
  config.poll_jitter_percent = 50;
  WriteConfig(config);
  ChildProcess agent = StartAgent({});
  beats.WaitFor(7, std::chrono::seconds(20));
  ChildResult r = agent.Kill(SIGKILL);
  EXPECT_EQ(r.err, "");
  std::vector<double> gaps = beats.Gaps();
  ASSERT_GE(gaps.size(), 6u) << Describe(gaps);
  // Each wait from half an interval to one and a half; together they do not keep one rhythm.
  for (double gap : gaps) {
    EXPECT_GE(gap, 0.45) << Describe(gaps);
    EXPECT_LE(gap, 1.9) << Describe(gaps);
  }
  auto [shortest, longest] = std::minmax_element(gaps.begin(), gaps.end());
  EXPECT_GT(*longest - *shortest, 0.1) << Describe(gaps);
}

TEST_F(RhythmTest, BackoffWaitsWhatTheServerAsksThenResets) {
  auto server = StartApi();
  const testing::Reply busy = {.status = 503, .headers = {{"Retry-After", "3"}}};
  Arrivals beats(*server, "POST", "/api/v1/devices/heartbeat", {busy, busy, busy, MakeReply(204)});
  Arrivals polls(*server, "GET", "/api/v1/devices/commands",
                 {busy, busy, busy, MakeReply(200, "{}")});
  AgentConfig config = Config(*server);
  config.backoff = true;
  WriteConfig(config);
  ChildProcess agent = StartAgent({});
  beats.WaitFor(6, std::chrono::seconds(30));
  ChildResult r = agent.Kill(SIGKILL);
  std::vector<double> gaps = beats.Gaps();
  ASSERT_GE(gaps.size(), 5u) << Describe(gaps);
  // Three failed cycles, each followed by the three seconds asked for; then the poll interval.
  for (size_t i = 0; i < 3; ++i) EXPECT_GE(gaps[i], 2.9) << Describe(gaps);
  EXPECT_LE(gaps[4], 1.9) << Describe(gaps);
  // The drawn wait grows with every failure and wins when it is longer than the three seconds
  // asked for (3, then 3 or 4, then 3 to 8): the first wait is the server's, none is shorter, and
  // a line comes only when the wait changes.
  std::vector<std::string> logs = r.LogMessages();
  const std::string prefix = "backoff: next cycle in ";
  std::vector<std::string> waits;
  for (const std::string& line : logs) {
    if (line.starts_with(prefix)) waits.push_back(line.substr(prefix.size()));
  }
  ASSERT_FALSE(waits.empty()) << r.err;
  EXPECT_EQ(waits[0], "3 seconds") << r.err;
  for (size_t i = 0; i < waits.size(); ++i) {
    EXPECT_GE(std::stoi(waits[i]), 3) << r.err;
    if (i > 0) {
      EXPECT_NE(waits[i], waits[i - 1]) << r.err;
    }
  }
  EXPECT_THAT(logs, Contains("backoff: reset to the poll interval of 1 second"));
}

TEST_F(RhythmTest, HeartbeatsFollowHeartbeatSecondsWhilePollsKeepTheInterval) {
  auto server = StartApi();
  Arrivals beats(*server, "POST", "/api/v1/devices/heartbeat", {MakeReply(204)});
  Arrivals polls(*server, "GET", "/api/v1/devices/commands", {MakeReply(200, "{}")});
  AgentConfig config = Config(*server);
  config.use_heartbeat_seconds = true;
  config.heartbeat_seconds = 3;
  WriteConfig(config);
  ChildProcess agent = StartAgent({});
  polls.WaitFor(8, std::chrono::seconds(20));
  ChildResult r = agent.Kill(SIGKILL);
  EXPECT_EQ(r.err, "");
  const size_t n_polls = polls.Count(), n_beats = beats.Count();
  EXPECT_GE(n_polls, 8u);
  // A heartbeat with the first cycle and then every third: 3 for 8 polls, 4 for 10.
  EXPECT_GE(n_beats, 2u);
  EXPECT_LE(n_beats, (n_polls + 2) / 3 + 1) << n_polls;
  for (double gap : beats.Gaps()) EXPECT_GE(gap, 2.5) << Describe(beats.Gaps());
}

}  // namespace
}  // namespace velm::e2e
