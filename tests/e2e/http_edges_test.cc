// The agent's HTTP edges against hostile surroundings: gzip bombs from the management server, a
// proxy in the environment beside a plain loopback server, a password in api_url, and libcurl
// kept out of local commands.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/e2e/scenario.h"

namespace velm::e2e {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;

class HttpEdgesTest : public AgentTest {};

TEST_F(HttpEdgesTest, GzipBombsInPollRepliesStopAtTheReplyLimit) {
  static const struct {
    const char* name;
    char byte;
    size_t count;
  } cases[] = {
      {"100 MB of spaces", ' ', 100'000'000},
      {"50 MB of [", '[', 50'000'000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ResetAgentPaths();
    auto server = StartApi();
    server->OnScript("GET", "/api/v1/devices/commands",
                     {{.body = testing::GzipRepeated(c.byte, c.count),
                       .headers = {{"Content-Encoding", "gzip"}}}});
    WriteConfig(Enrolled(server->url()));
    ChildResult r = RunAgent({"-once"});
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_THAT(r.LogMessages(), ElementsAre("poll: Get \"" + server->url() +
                                             "/api/v1/devices/commands\": reply body exceeds "
                                             "8388608 bytes"));
    EXPECT_THAT(Results(*server), IsEmpty());
  }
}

TEST_F(HttpEdgesTest, APlainLoopbackServerIsNeverReachedThroughAProxyNorLeftByARedirect) {
  // The proxy stands for the network: whatever reaches it has left the machine in clear text.
  auto proxy = testing::RawServer::Start({.steps = {{"HTTP/1.1 204 No Content\r\n\r\n"}}});
  const std::string offsite = "http://" + std::string(kOffsiteHost) + "/api/v1/devices/heartbeat";
  auto server = StartApi();
  server->OnScript("POST", "/api/v1/devices/heartbeat", {{.status = 307, .redirect_to = offsite}});
  WriteConfig(Enrolled(server->url()));
  auto env = AgentEnv();
  env.push_back("HTTP_PROXY=" + proxy->url());
  env.push_back("http_proxy=" + proxy->url());
  ChildResult r = RunChild(AgentBinary(), {"-once"}, {.env = env});
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_THAT(r.LogMessages(),
              ElementsAre("heartbeat: Post \"" + offsite +
                          "\": redirect to a plain-http address off this machine refused"));
  EXPECT_THAT(proxy->requests(), IsEmpty());
  EXPECT_THAT(Paths(*server),
              ElementsAre("POST /api/v1/devices/heartbeat", "GET /api/v1/devices/commands"));
}

TEST_F(HttpEdgesTest, APasswordInApiUrlIsNeverLogged) {
  // Nothing listens on port 1 of the loopback address: both requests fail and are logged.
  WriteConfig(Enrolled("http://admin:hunter2@127.0.0.1:1"));
  ChildResult r = RunAgent({"-once"});
  EXPECT_EQ(r.exit_status, 0);
  auto logs = r.LogMessages();
  ASSERT_EQ(logs.size(), 2u) << r.err;
  EXPECT_THAT(logs[0], StartsWith("heartbeat: Post \"http://admin:***@127.0.0.1:1/api/v1/"
                                  "devices/heartbeat\": "));
  EXPECT_THAT(logs[1],
              StartsWith("poll: Get \"http://admin:***@127.0.0.1:1/api/v1/devices/commands\": "));
  EXPECT_THAT(r.err, Not(HasSubstr("hunter2")));
}

TEST_F(HttpEdgesTest, LocalCommandsNeverLoadLibcurl) {
  auto server = StartApi();
  WriteConfig(Enrolled(server->url()));
  // The dynamic loader names every library it loads on standard error.
  auto env = AgentEnv();
  env.push_back("LD_DEBUG=files");
  for (const std::string command : {"version", "status", "enroll-status", "health"}) {
    ChildResult r = RunChild(AgentBinary(), {command}, {.env = env});
    EXPECT_EQ(r.exit_status, 0) << command << ": " << r.err;
    EXPECT_THAT(r.err, HasSubstr("file=")) << command;  // the loader did report
    EXPECT_THAT(r.err, Not(HasSubstr("libcurl"))) << command;
  }
  ChildResult service = RunChild(AgentBinary(), {"-once"}, {.env = env});
  EXPECT_EQ(service.exit_status, 0);
  EXPECT_THAT(service.err, HasSubstr("file=libcurl.so.4"));
}

}  // namespace
}  // namespace velm::e2e
