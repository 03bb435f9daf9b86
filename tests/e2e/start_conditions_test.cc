// What the agent does not take from whoever starts it: a reader of its output that went away does
// not end it, and the environment cannot make libcurl write the TLS secrets to a file.
#include <gtest/gtest.h>
#include <unistd.h>

#include "internal/testserver/test_server.h"
#include "tests/e2e/scenario.h"
#include "tools/dev-server/messages.h"

namespace velm::e2e {
namespace {

class StartConditionsTest : public AgentTest {
 protected:
  // Runs the agent with `args` and the standard stream `broken` (1 or 2) a pipe nobody reads any
  // more (SIGPIPE at its default), the other one captured.
  ChildResult RunWithBrokenStream(const std::vector<std::string>& args, int broken) {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    ::close(fds[0]);
    ChildOptions options{.env = AgentEnv()};
    (broken == 1 ? options.stdout_fd : options.stderr_fd) = fds[1];
    ChildProcess agent = ChildProcess::Start(AgentBinary(), args, options);
    ::close(fds[1]);
    return agent.Wait(std::chrono::seconds(30));
  }
};

TEST_F(StartConditionsTest, AReaderThatLeftDoesNotEndTheAgent) {
  // The service logs ("activated as ...") when the claimed enrollment comes in, then runs a cycle.
  auto server = StartApi({Sign(Command("health", "HEALTH_CHECK"))});
  server->OnScript("POST", "/api/v1/enrollment/status", {MakeReply(200, kClaimed)});
  WriteConfig(Pending(server->url()));
  static const struct {
    std::vector<std::string> args;
    int broken;
    int exit_status;
  } cases[] = {
      {{"version"}, 1, 0},  // velm-health-agent version | true
      {{"health"}, 1, 0},   // velm-health-agent health | head -c0
      {{"-bogus"}, 2, 2},   // the usage text to a closed stderr
      {{"-once"}, 2, 0},    // the service logging to a journal that went away
  };
  for (const auto& c : cases) {
    ChildResult r = RunWithBrokenStream(c.args, c.broken);
    EXPECT_EQ(r.signal, 0) << c.args[0];
    EXPECT_EQ(r.exit_status, c.exit_status) << c.args[0];
  }
  // The service went through the enrollment and its cycle to the end.
  EXPECT_EQ(ReadOptional(kConfigPath), ConfigText(Enrolled(server->url())));
  auto results = Results(*server);
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].body, ResultJson("success", "health check requested"));
}

TEST_F(StartConditionsTest, NoTlsKeyLogFromTheEnvironment) {
  InstallTrustBundle(testing::SharedTestCa().ca_file);
  auto server = testing::TestServer::StartHttps();
  server->OnScript("POST", "/api/v1/devices/heartbeat", {MakeReply(204)});
  server->OnScript("GET", "/api/v1/devices/commands",
                   {MakeReply(200, devserver::CommandsJson({}))});
  WriteConfig(Enrolled(server->url()));
  const std::string key_log = tmp_.path() + "/tls-secrets";
  std::vector<std::string> env = AgentEnv();
  env.push_back("SSLKEYLOGFILE=" + key_log);
  ChildResult r = RunChild(AgentBinary(), {"-once"}, {.env = env});
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(Paths(*server).size(), 2u) << "the agent never talked TLS";
  EXPECT_EQ(ReadOptional(key_log), std::nullopt);
}

}  // namespace
}  // namespace velm::e2e
