#include "cmd/velm-health-agent/agent_status.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace velm::driver {
namespace {

using std::chrono::seconds;
using std::chrono::system_clock;
using ::testing::HasSubstr;

system_clock::time_point at(int64_t unix_seconds) {
  return system_clock::time_point(seconds(unix_seconds));
}

CycleReport cycleWith(std::vector<HandledCommand> commands) {
  CycleReport r;
  r.started = at(1'800'000'000);
  r.ended = at(1'800'000'002);
  r.heartbeat_sent = true;
  r.commands = std::move(commands);
  return r;
}

TEST(AgentStatusTest, StatusFileReadsBackAndKeepsTheLastTwentyCommands) {
  config::Config config;
  config.APIURL = "https://ops:hunter2@mgmt.example/api";
  config.DeviceID = "dev-1";
  config.DeviceSecret = "s3cret";
  AgentStatus status = AgentStatus::For(config, "0.8.5");
  for (int i = 0; i < 25; ++i) {
    status.Update(cycleWith({{.id = "c-" + std::to_string(i),
                              .action = "HEALTH_CHECK",
                              .status = "rejected",
                              .error = "bad \"sig\"\n",
                              .time = 1'800'000'001}}),
                  at(1'800'000'017), /*outbox=*/i % 2 == 0);
  }
  std::string text = EncodeStatusFile(status);
  EXPECT_EQ(text.find("s3cret"), std::string::npos);
  EXPECT_EQ(text.find("hunter2"), std::string::npos);
  ErrorOr<AgentStatus> back = DecodeStatusFile(text);
  ASSERT_TRUE(back.has_value()) << back.error().message();
  EXPECT_EQ(back->server, "https://ops:***@mgmt.example/api");
  ASSERT_EQ(back->recent_commands.size(), 20u);
  EXPECT_EQ(back->recent_commands.front().id, "c-5");
  EXPECT_EQ(back->recent_commands.back().error, "bad \"sig\"\n");
  EXPECT_EQ(back->recent_commands.back().time, 1'800'000'001);
  EXPECT_EQ(back->outbox_size, std::optional<int64_t>(0));
  EXPECT_EQ(EncodeStatusFile(*back), text);
}

TEST(AgentStatusTest, ExitStatusTellsTheStatesApart) {
  auto with = [](std::string enrollment, std::optional<CycleRecord> cycle) {
    AgentStatus s;
    s.enrollment = std::move(enrollment);
    s.last_cycle = std::move(cycle);
    return s;
  };
  CycleRecord ok{.heartbeat = "ok", .poll = "ok"};
  CycleRecord skipped{.heartbeat = "not sent", .poll = "ok"};
  CycleRecord poll_failed{.heartbeat = "ok", .poll = "api 502 Bad Gateway: "};
  static const struct {
    const char* name;
    AgentStatus status;
    bool running;
    ReportExit want;
  } cases[] = {
      {.name = "reached", .status = with("ONLINE", ok), .running = true, .want = kReportOk},
      {.name = "heartbeat skipped",
       .status = with("ONLINE", skipped),
       .running = true,
       .want = kReportOk},
      {.name = "poll failed",
       .status = with("ONLINE", poll_failed),
       .running = true,
       .want = kReportCycleFailed},
      {.name = "pending",
       .status = with("PENDING", std::nullopt),
       .running = true,
       .want = kReportNotEnrolled},
      {.name = "no cycle yet",
       .status = with("ONLINE", std::nullopt),
       .running = true,
       .want = kReportNoCycleYet},
      {.name = "no service",
       .status = with("ONLINE", poll_failed),
       .running = false,
       .want = kReportOk},
  };
  for (const auto& c : cases) EXPECT_EQ(ReportExitFor(c.status, c.running), c.want) << c.name;
}

TEST(AgentStatusTest, StatusLineCountsOutcomes) {
  CycleReport r = cycleWith({{.status = "success"}, {.status = "rejected"}, {.status = "success"}});
  EXPECT_THAT(CycleStatusLine(r, at(1'800'000'017)),
              ::testing::MatchesRegex("last cycle [0-9:]{8}: heartbeat ok, poll ok, 3 commands "
                                      "\\(1 rejected, 2 success\\); next [0-9:]{8}"));
  r.heartbeat_error = Error("api 500 Internal Server Error: x");
  r.heartbeat_failure_kind = "http";
  r.poll_error = Error("Get \"u\": timed out");
  r.poll_failure_kind = "transport";
  EXPECT_THAT(CycleStatusLine(r, at(1'800'000'017)),
              HasSubstr(": heartbeat failed (http), poll failed (transport); next "));
}

TEST(AgentStatusTest, MetricsEscapeLabelsAndCountAcrossCycles) {
  Metrics metrics;
  CycleReport r = cycleWith({{.action = "X\"\\\n", .status = "rejected"}});
  r.poll_error = Error("bad");
  r.poll_failure_kind = "decode";
  metrics.Add(r, true, false);
  metrics.Add(cycleWith({}), true, false);
  std::string text = metrics.Text();
  EXPECT_THAT(text, HasSubstr("velm_cycles_total 2\n"));
  EXPECT_THAT(text, HasSubstr("velm_poll_failures_total{kind=\"decode\"} 1\n"));
  EXPECT_THAT(text,
              HasSubstr("velm_commands_total{action=\"X\\\"\\\\\\n\",status=\"rejected\"} 1\n"));
  EXPECT_THAT(text, HasSubstr("velm_last_successful_exchange_timestamp_seconds 1800000002\n"));
  EXPECT_EQ(text.find("velm_outbox_results"), std::string::npos);
}

}  // namespace
}  // namespace velm::driver
