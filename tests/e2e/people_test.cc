// The people at the machine: report, poll-now, the service manager's status line, the metrics
// file, warned reboots, logged commands and apt-get waiting for the dpkg lock, with the real
// binary.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "internal/platform/files.h"
#include "tests/e2e/scenario.h"
#include "version.h"

namespace velm::e2e {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using namespace std::chrono_literals;

// Polls `ready` every 20 ms until it holds or `timeout` passes.
template <typename F>
bool eventually(F ready, std::chrono::milliseconds timeout = 10s) {
  // The deadline is fixed once, before the loop. `ready` is checked before the clock, so a
  // condition that already holds returns at once without sleeping. With the 10 s default and 20 ms
  // sleeps, that is roughly 500 checks before giving up.
  auto end = std::chrono::steady_clock::now() + timeout;
  while (!ready()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

class PeopleTest : public AgentTest {
 protected:
  // Each full cycle polls the commands endpoint once, so the number of recorded requests to it
  // counts the cycles the agent has run.
  size_t polls(const testing::TestServer& server) const {
    return server.requests_to("/api/v1/devices/commands").size();
  }
  // A running service with an hour between ticks, after its first cycle was published.
  ChildProcess startService(const testing::TestServer& server) {
    AgentConfig config = Enrolled(server.url());
    // An hour between ticks means no timer-driven cycle can happen during a test, so any further
    // poll must come from poll-now or SIGUSR1.
    config.poll_seconds = 3600;
    WriteConfig(config);
    ChildProcess agent = StartAgent({});
    // The status file appears only after the first cycle has been published. These are non-fatal
    // checks, so the caller still gets the process back and can kill it.
    EXPECT_TRUE(eventually([&] { return ReadOptional(kStatusPath).has_value(); }));
    EXPECT_EQ(polls(server), 1u);
    return agent;
  }
};

TEST_F(PeopleTest, ReportBeforeAndAfterACycle) {
  auto server = StartApi({Sign(Command("c-1", "HEALTH_CHECK"))});
  WriteConfig(Enrolled(server->url()));

  // No service has run yet, so there is no status file. The report therefore gives last_cycle as
  // null, an empty recent_commands and an empty next_cycle_due, in exactly this two-space-indented
  // layout.
  ChildResult before = RunAgent({"report"});
  EXPECT_EQ(before.exit_status, 0) << before.err;
  EXPECT_EQ(before.out, std::string("{\n  \"schema\": 1,\n  \"version\": \"") + VELM_VERSION +
                            "\",\n  \"service\": \"not running\",\n"
                            "  \"enrollment\": \"ONLINE\",\n  \"device_id\": \"dev-e2e-1\",\n"
                            "  \"server\": \"" +
                            server->url() +
                            "\",\n  \"last_cycle\": null,\n  \"recent_commands\": [],\n"
                            "  \"next_cycle_due\": \"\"\n}\n");
  // The device secret from the configuration must appear nowhere in the report, before or after a
  // cycle.
  EXPECT_EQ(before.out.find(kDeviceSecret), std::string::npos);

  ChildProcess agent = startService(*server);
  // 0640 lets the owner read and write the status file and its group read it; others get nothing.
  EXPECT_EQ(ModeOf(kStatusPath), 0640);
  ChildResult after = RunAgent({"report"});
  EXPECT_EQ(after.exit_status, 0) << after.err;
  EXPECT_THAT(after.out, HasSubstr("\"service\": \"running\""));
  // The four-space indent shows these fields nested one level deeper, inside last_cycle. The count
  // of 1 is the single signed HEALTH_CHECK the server served.
  EXPECT_THAT(after.out, HasSubstr("\"heartbeat\": \"ok\",\n    \"poll\": \"ok\",\n"
                                   "    \"commands\": 1\n"));
  EXPECT_THAT(after.out, HasSubstr("\"id\": \"c-1\",\n      \"action\": \"HEALTH_CHECK\",\n"
                                   "      \"status\": \"success\",\n      \"error\": \"\",\n"));
  // The report lists each command's id, action, status and error, but not the text the action
  // produced.
  EXPECT_EQ(after.out.find("health check requested"), std::string::npos) << "no output";
  EXPECT_EQ(after.out.find(kDeviceSecret), std::string::npos);

  // The service ended: the last cycle stays, and the report says nobody runs.
  agent.Kill(SIGKILL);
  // SIGKILL gives the agent no chance to tidy up, so the status file from its last cycle remains.
  // The report must still show that cycle while saying no service runs.
  ChildResult stopped = RunAgent({"report"});
  EXPECT_EQ(stopped.exit_status, 0);
  EXPECT_THAT(stopped.out, HasSubstr("\"service\": \"not running\""));
  EXPECT_THAT(stopped.out, HasSubstr("\"commands\": 1"));
}

TEST_F(PeopleTest, ReportExitStatusTellsAFailedCycleAndRefusesDamagedOrLinkedFiles) {
  auto server = StartApi();
  server->OnScript("POST", "/api/v1/devices/heartbeat", {MakeReply(500, "down")});
  ChildProcess agent = startService(*server);
  ChildResult failed = RunAgent({"report"});
  // A cycle whose heartbeat failed makes `report` exit 3 while still printing the document.
  EXPECT_EQ(failed.exit_status, 3) << failed.out << failed.err;
  EXPECT_THAT(failed.out, HasSubstr("\"heartbeat\": \"api 500 Internal Server Error: down\""));
  agent.Kill(SIGKILL);

  // The file is valid JSON with schema 1, but last_cycle is a number instead of an object. The
  // report prints nothing on stdout, exits 1 and logs one line naming the file.
  velm::testing::WriteTestFile(kStatusPath, "{\"schema\": 1, \"last_cycle\": 7}", 0640);
  ChildResult damaged = RunAgent({"report"});
  EXPECT_EQ(damaged.exit_status, 1);
  EXPECT_EQ(damaged.out, "");
  EXPECT_THAT(damaged.LogMessages(),
              ElementsAre(HasSubstr("report: damaged status file /run/velm-corvane/status.json")));

  velm::testing::WriteTestFile(kStatusPath, "{\"schema\": 2}", 0640);
  // A schema the report does not know is refused with its number in the message.
  EXPECT_THAT(RunAgent({"report"}).LogMessages(), ElementsAre(HasSubstr("unknown schema 2")));

  const std::string elsewhere = tmp_.Join("elsewhere.json");
  velm::testing::WriteTestFile(elsewhere, "{\"schema\": 1}", 0644);
  // The status path becomes a symbolic link to a readable, well-formed file elsewhere. The report
  // refuses to follow it, with the same exit 1 and empty output as a damaged file.
  ASSERT_EQ(::unlink(kStatusPath), 0);
  ASSERT_EQ(::symlink(elsewhere.c_str(), kStatusPath), 0);
  ChildResult linked = RunAgent({"report"});
  EXPECT_EQ(linked.exit_status, 1);
  EXPECT_EQ(linked.out, "");
}

TEST_F(PeopleTest, PollNowStartsACycleAtOnceAndSignalsDuringACycleQueueOne) {
  auto server = StartApi();
  ChildProcess agent = startService(*server);
  ChildResult asked = RunAgent({"poll-now"});
  EXPECT_EQ(asked.exit_status, 0) << asked.err;
  // The confirmation names the pid of the running service, the same pid the test holds for the
  // child.
  EXPECT_EQ(asked.out, "poll-now: asked velm-health-agent (pid " + std::to_string(agent.pid()) +
                           ") to start a cycle now\n");
  // The second poll must arrive within 5 s, long before the hour-long tick could cause it.
  EXPECT_TRUE(eventually([&] { return polls(*server) == 2; }, 5s));

  // Three signals while a cycle runs (its poll takes a second): one more cycle, not three.
  server->On("GET", "/api/v1/devices/commands", [](const testing::RecordedRequest&) {
    std::this_thread::sleep_for(1s);
    return MakeReply(200, R"({"commands":[]})");
  });
  ASSERT_EQ(::kill(agent.pid(), SIGUSR1), 0);
  // A third heartbeat means the cycle started by this signal is under way. The later signals
  // therefore land while it waits on the slow poll.
  ASSERT_TRUE(
      eventually([&] { return server->requests_to("/api/v1/devices/heartbeat").size() == 3; }));
  for (int i = 0; i < 3; ++i) ASSERT_EQ(::kill(agent.pid(), SIGUSR1), 0);
  std::this_thread::sleep_for(3s);
  // Worked count of polls: 1 at start, plus 1 from poll-now, plus 1 from the first signal, plus 1
  // for the three signals sent during that cycle, gives 4.
  EXPECT_EQ(polls(*server), 4u);
  ChildResult r = agent.Kill(SIGKILL);
  // Death by SIGKILL, the test's own signal, shows that none of the five SIGUSR1 ended the agent.
  EXPECT_EQ(r.signal, SIGKILL) << "SIGUSR1 never ends the agent";
  EXPECT_EQ(r.err, "");
}

TEST_F(PeopleTest, PollNowSignalsNothingThatIsNotTheAgent) {
  ChildResult none = RunAgent({"poll-now"});
  EXPECT_EQ(none.exit_status, 1);
  EXPECT_EQ(none.out, "");
  // With no pid file at all, poll-now exits 1, prints nothing and logs that the agent is not
  // running.
  EXPECT_THAT(none.LogMessages(),
              ElementsAre(HasSubstr("poll-now: velm-health-agent is not running")));

  // A process that SIGUSR1 would end: it must survive every attempt.
  ChildProcess sleeper = ChildProcess::Start("/bin/sleep", {"30"});
  // SIGUSR1's default action would end `sleep`. If this process is still alive after every case,
  // poll-now never signalled it.
  const pid_t other = sleeper.pid();
  ASSERT_GT(other, 0);
  ChildProcess ended = ChildProcess::Start("/bin/true", {});
  const pid_t gone = ended.pid();
  // `/bin/true` has been waited for and reaped, so its pid now names no process, which makes it a
  // stale pid for the pid file.
  ASSERT_EQ(ended.Wait(std::chrono::seconds(10)).exit_status, 0);

  const std::string real_pid_file = tmp_.Join("agent.pid");
  // This file holds a live foreign pid and serves as the target of the symbolic-link case.
  velm::testing::WriteTestFile(real_pid_file, std::to_string(other) + "\n", 0644);
  // Each case lays out the run directory and pid file in its own way, then names the text poll-now
  // must log when it refuses.
  static const struct {
    const char* name;
    std::function<void(const std::string&, pid_t, pid_t)> lay;
    const char* reason;
  } cases[] = {
      {.name = "another process",
       .lay =
           [](const std::string&, pid_t other, pid_t) {
             velm::testing::WriteTestFile(kPidPath, std::to_string(other) + "\n", 0644);
           },
       .reason = "is not velm-health-agent (/usr/bin/sleep)"},
      {.name = "stale pid",
       .lay =
           [](const std::string&, pid_t, pid_t gone) {
             velm::testing::WriteTestFile(kPidPath, std::to_string(gone) + "\n", 0644);
           },
       .reason = "no process with pid"},
      {.name = "pid file is a link",
       .lay = [](const std::string& target, pid_t,
                 pid_t) { ASSERT_EQ(::symlink(target.c_str(), kPidPath), 0); },
       .reason = "/run/velm-corvane/agent.pid is a symbolic link"},
      {.name = "directory owned by another user",
       .lay =
           [](const std::string&, pid_t other, pid_t) {
             velm::testing::WriteTestFile(kPidPath, std::to_string(other) + "\n", 0644);
             // The pid file names a live process, but the run directory now belongs to a non-root
             // owner, so the pid is not trusted.
             ASSERT_EQ(::chown(kRunDir, 1000, 1000), 0);
           },
       .reason = "/run/velm-corvane is not owned and written by root alone"},
      {.name = "directory anyone may write",
       .lay =
           [](const std::string&, pid_t other, pid_t) {
             velm::testing::WriteTestFile(kPidPath, std::to_string(other) + "\n", 0644);
             // Mode 01777 lets anyone write in the directory (with the sticky bit set), which is
             // refused just like foreign ownership.
             ASSERT_EQ(::chmod(kRunDir, 01777), 0);
           },
       .reason = "/run/velm-corvane is not owned and written by root alone"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a fresh run directory. The explicit chmod makes its mode exactly 0755
    // whatever creation left, so one case's ownership or mode never carries into the next.
    ASSERT_TRUE(RemoveAll(kRunDir));
    ASSERT_TRUE(MakeDirs(kRunDir, 0755));
    ::chmod(kRunDir, 0755);
    c.lay(real_pid_file, other, gone);
    ChildResult r = RunAgent({"poll-now"});
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_THAT(r.LogMessages(), ElementsAre(HasSubstr(c.reason)));
    // `waitpid` with WNOHANG returns 0 while this child is alive and unreaped. It would return the
    // pid had a signal ended it.
    EXPECT_EQ(::waitpid(other, nullptr, WNOHANG), 0) << "the other process still runs";
  }
}

// A notify socket as the service manager holds it: datagrams on a path.
class NotifySocket {
 public:
  explicit NotifySocket(std::string path) : path_(std::move(path)) {
    // A datagram socket bound to a filesystem path, the form the agent reaches through
    // NOTIFY_SOCKET.
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // snprintf cuts a path longer than sun_path instead of overflowing it, so the bind result
    // recorded in bound_ is what the test checks.
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path_.c_str());
    bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  ~NotifySocket() { ::close(fd_); }
  bool bound() const { return bound_; }
  // Every datagram received so far.
  std::vector<std::string> Messages() {
    std::vector<std::string> out;
    char buffer[4096];
    for (;;) {
      // MSG_DONTWAIT makes recv fail once the queue is empty, which ends the drain. A datagram
      // longer than 4096 bytes would come back cut short.
      ssize_t n = ::recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
      if (n < 0) return out;
      out.emplace_back(buffer, static_cast<size_t>(n));
    }
  }

 private:
  std::string path_;
  int fd_ = -1;
  bool bound_ = false;
};

TEST_F(PeopleTest, StatusLinesForTheServiceManagerAndNoSocketForItsPrograms) {
  NotifySocket socket(tmp_.Join("notify"));
  ASSERT_TRUE(socket.bound());
  auto server = StartApi({Sign(Command("c-1", "INSTALL_PACKAGE", "vim"))});
  FakeProgram("apt-get", "env > " + tmp_.Join("apt-env"));
  WriteConfig(Enrolled(server->url()));
  std::vector<std::string> env = AgentEnv();
  // The agent finds the socket only through this variable, added to its usual environment.
  env.push_back("NOTIFY_SOCKET=" + tmp_.Join("notify"));
  ChildResult r = RunChild(AgentBinary(), {"-once"}, {.env = env});
  EXPECT_EQ(r.exit_status, 0) << r.err;
  std::vector<std::string> messages = socket.Messages();
  // A single `-once` cycle sends exactly one STATUS datagram. The regex accepts any HH:MM:SS times
  // for the last and next cycle.
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_THAT(messages[0], ::testing::MatchesRegex(
                               "STATUS=last cycle [0-9:]{8}: heartbeat ok, poll ok, 1 command "
                               "\\(1 success\\); next [0-9:]{8}"));
  // The fake apt-get dumps its environment, showing that NOTIFY_SOCKET is removed before the agent
  // runs a program.
  EXPECT_THAT(ReadOptional(tmp_.Join("apt-env")).value_or(""),
              ::testing::Not(HasSubstr("NOTIFY_SOCKET")));

  // Pending: the code is where `systemctl status` shows it.
  server->OnScript("POST", "/api/v1/enrollment/status",
                   {MakeReply(200, R"({"status":"pending"})")});
  WriteConfig(Pending(server->url()));
  // Run as a service without `-once` and still pending, the agent exits 1 after sending a status
  // line that carries the registration code and its expiry.
  r = RunChild(AgentBinary(), {}, {.env = env});
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_THAT(socket.Messages(),
              ElementsAre("STATUS=pending: registration code ABCD-EFGH, expires "
                          "2030-01-01T00:00:00Z; claim the device, it activates at the next "
                          "start"));
}

TEST_F(PeopleTest, MetricsTextfileParsesAsPrometheusText) {
  auto server = StartApi(
      {Sign(Command("c-1", "HEALTH_CHECK")), Sign(Command("c-2", "INSTALL_PACKAGE", "nano"))});
  AgentConfig config = Enrolled(server->url());
  const std::string dir = tmp_.Join("node-exporter");
  ASSERT_TRUE(MakeDirs(dir, 0755));
  config.metrics_textfile = dir + "/velm.prom";
  WriteConfig(config);
  ChildResult r = RunAgent({"-once"});
  EXPECT_EQ(r.exit_status, 0) << r.err;
  // 0644 keeps the metrics file readable by a separate exporter process.
  EXPECT_EQ(ModeOf(config.metrics_textfile), 0644);
  // The Python script prints each sample's name, its labels sorted and joined by commas, and its
  // value. A sample with no labels therefore shows two spaces between name and value.
  const char* check = R"(
import sys
from prometheus_client.parser import text_string_to_metric_families
for family in text_string_to_metric_families(open(sys.argv[1]).read()):
    for s in family.samples:
        print(s.name, ",".join(k + "=" + v for k, v in sorted(s.labels.items())), s.value)
)";
  ChildResult parsed =
      RunChild("/usr/bin/python3", {"-c", check, config.metrics_textfile}, {.env = AgentEnv()});
  ASSERT_EQ(parsed.exit_status, 0) << parsed.err;
  EXPECT_THAT(parsed.out, HasSubstr("velm_cycles_total  1.0\n"));
  EXPECT_THAT(parsed.out,
              HasSubstr("velm_commands_total action=HEALTH_CHECK,status=success 1.0\n"));
  EXPECT_THAT(parsed.out,
              HasSubstr("velm_commands_total action=INSTALL_PACKAGE,status=failed 1.0\n"));
  EXPECT_THAT(parsed.out, HasSubstr("velm_heartbeat_failures_total kind=http 0.0\n"));
  EXPECT_THAT(parsed.out, HasSubstr("velm_enrolled  1.0\n"));
  EXPECT_THAT(parsed.out, HasSubstr("velm_last_successful_exchange_timestamp_seconds  "));

  // A directory that is a link elsewhere, or missing: one line, the agent goes on.
  ASSERT_EQ(::symlink(dir.c_str(), tmp_.Join("linked").c_str()), 0);
  // A directory reached through a symbolic link and a directory that does not exist each give one
  // log line beginning with the setting's name, while the cycle still exits 0.
  for (const std::string& path : {tmp_.Join("linked/velm.prom"), tmp_.Join("missing/velm.prom")}) {
    config.metrics_textfile = path;
    WriteConfig(config);
    r = RunAgent({"-once"});
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_THAT(r.LogMessages(), ElementsAre(HasSubstr("metrics_textfile: ")));
  }
}

TEST_F(PeopleTest, OptInActionsAndCommandLines) {
  auto server =
      StartApi({Sign(Command("c-1", "HEALTH_CHECK")),
                Sign(Command("c-2", "INSTALL_PACKAGE", "nano")), Command("c-3", "HEALTH_CHECK"),
                Sign(Command("c-4", "INSTALL_PACKAGE", "vim")), Sign(Command("c-5", "REBOOT"))});
  // Only c-1's result post is refused. Its failure is logged as an extra line right after c-1's
  // own line.
  server->OnScript("POST", "/api/v1/commands/c-1/result", {MakeReply(500, "full")});
  FakeProgram("shutdown", "true");
  AgentConfig config = Enrolled(server->url());
  config.log_commands = true;
  config.apt_lock_timeout_seconds = 120;
  config.reboot_warning_minutes = 10;
  WriteConfig(config);
  ChildResult r = RunAgent({"-once"});
  EXPECT_EQ(r.exit_status, 0) << r.err;
  auto lines = r.LogMessages();
  // Six lines: one per command (five), plus the failed post of c-1. c-3 is unsigned and so is
  // rejected; nano is not allowlisted and so fails.
  ASSERT_EQ(lines.size(), 6u) << r.err;
  EXPECT_EQ(lines[0], "command \"c-1\" HEALTH_CHECK: success");
  EXPECT_EQ(lines[1], "post result of command \"c-1\": api 500 Internal Server Error: full");
  EXPECT_EQ(lines[2],
            "command \"c-2\" INSTALL_PACKAGE: failed: \"package \\\"nano\\\" is not allowlisted\"");
  EXPECT_THAT(lines[3], ::testing::StartsWith("command \"c-3\" HEALTH_CHECK: rejected: "));
  EXPECT_EQ(lines[4], "command \"c-4\" INSTALL_PACKAGE: success");
  EXPECT_EQ(lines[5], "command \"c-5\" REBOOT: success");
  // The lock timeout reaches apt-get as a `-o DPkg::Lock::Timeout` option, so apt-get waits for
  // the dpkg lock itself.
  EXPECT_THAT(Calls("apt-get"), ElementsAre("[-o] [DPkg::Lock::Timeout=120] [install] [-y] "
                                            "[--no-install-recommends] [vim]"));
  EXPECT_THAT(Calls("systemd-run"), IsEmpty());
  ASSERT_EQ(Calls("shutdown").size(), 1u);
  // The warning of 10 minutes becomes shutdown's `+10` delay, followed by a message to logged-in
  // users.
  EXPECT_THAT(Calls("shutdown")[0], ::testing::StartsWith("[-r] [+10] [The administrator has"));
  auto results = Results(*server);
  // Five posted results, counting c-1's refused post.
  ASSERT_EQ(results.size(), 5u);
  EXPECT_THAT(results[4].body, HasSubstr("Restart scheduled for "));

  // Under dry-run the texts show the arguments.
  config.dry_run = true;
  WriteConfig(config);
  // Clearing the state directory means the second run starts without anything the first run kept.
  ASSERT_TRUE(RemoveAll(kStateDir));
  r = RunAgent({"-once"});
  results = Results(*server);
  // The first run's five results plus the second run's five; indices 8 and 9 are c-4 and c-5 of
  // the dry run.
  ASSERT_EQ(results.size(), 10u);
  EXPECT_EQ(results[8].body, ResultJson("success",
                                        "DRY RUN: apt-get [-o DPkg::Lock::Timeout=120 install -y "
                                        "--no-install-recommends vim]"));
  EXPECT_THAT(results[9].body, HasSubstr("DRY RUN: shutdown [-r +10 The administrator"));
}

TEST_F(PeopleTest, BadSettingsAreConfigurationErrorsAtStart) {
  static const struct {
    const char* extra;
    const char* message;
  } cases[] = {
      {R"("reboot_warning_minutes": 0.5)",
       R"(json: cannot decode number 0.5 into field "reboot_warning_minutes" (integer))"},
      {R"("reboot_warning_minutes": 2000)",
       "reboot_warning_minutes must be from 1 to 1440, got 2000"},
      {R"("apt_lock_timeout_seconds": -3)",
       "apt_lock_timeout_seconds must be from 1 to 3600, got -3"},
      {R"("log_commands": "yes")",
       R"(json: cannot decode string into field "log_commands" (bool))"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.extra);
    // Each configuration has an api_url and exactly one bad setting, written with the 0600 mode
    // used for the configuration file.
    velm::testing::WriteTestFile(
        kConfigPath, std::string(R"({"api_url": "http://127.0.0.1:1", )") + c.extra + "}", 0600);
    ChildResult r = RunAgent({"-once"});
    EXPECT_EQ(r.exit_status, 1);
    // A bad setting stops the agent at start with exit 1 and exactly one log line naming the
    // setting.
    EXPECT_THAT(r.LogMessages(), ElementsAre(c.message));
  }
}

}  // namespace
}  // namespace velm::e2e
