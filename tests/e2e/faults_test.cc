// Bad input and broken surroundings: unusable start-up state, servers that disappear or answer
// nonsense, floods of commands, a full disk. The agent must end as documented and never run a
// handled command twice while its record exists.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "internal/json/json_reader.h"
#include "internal/platform/files.h"
#include "internal/testing/loopback.h"
#include "tests/e2e/scenario.h"
#include "tools/dev-server/messages.h"

namespace velm::e2e {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using velm::testing::UnusedLoopbackPort;

// Answers exactly one request with 204 and then stops listening: the server is gone before the
// agent's next request.
class OneShotServer {
 public:
  OneShotServer() : listener_(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    EXPECT_EQ(bind(listener_.get(), reinterpret_cast<sockaddr*>(&addr), len), 0);
    EXPECT_EQ(listen(listener_.get(), 4), 0);
    EXPECT_EQ(getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&addr), &len), 0);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serveOne(); });
  }
  ~OneShotServer() {
    if (thread_.joinable()) {
      shutdown(listener_.get(), SHUT_RDWR);
      thread_.join();
    }
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::string first_request() {
    thread_.join();
    return request_;
  }

 private:
  void serveOne() {
    UniqueFd conn(accept(listener_.get(), nullptr, nullptr));
    listener_.reset();  // refuse every later connection
    if (!conn.valid()) return;
    char buf[65536];
    // Heads and the heartbeat body arrive quickly; read until the declared body is complete.
    while (true) {
      const ssize_t n = read(conn.get(), buf, sizeof buf);
      if (n <= 0) break;
      request_.append(buf, n);
      const size_t head_end = request_.find("\r\n\r\n");
      if (head_end == std::string::npos) continue;
      const size_t cl = request_.find("Content-Length: ");
      const size_t want = cl == std::string::npos ? 0 : std::stoul(request_.substr(cl + 16));
      if (request_.size() >= head_end + 4 + want) break;
    }
    const std::string reply = "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n";
    (void)!write(conn.get(), reply.data(), reply.size());
  }

  UniqueFd listener_;
  int port_ = 0;
  std::thread thread_;
  std::string request_;
};

class FaultsTest : public AgentTest {
 protected:
  // Runs the agent once, so that the device key and the marker exist on the state file system,
  // forgets what that run recorded, and fills the file system up.
  void FillStateDiskAfterAFirstRun() {
    ASSERT_EQ(RunAgent({"-once"}).exit_status, 0);
    (void)RemoveAll(kReplayPath);
    std::ofstream filler(std::string(kStateDir) + "/filler", std::ios::binary);
    const std::string block(4096, 'x');
    while (filler.write(block.data(), block.size()) && filler.flush()) {
    }
  }
};

TEST_F(FaultsTest, UnusableStartUpStateIsFatalBeforeAnyTraffic) {
  auto server = StartApi();
  const std::string config_text = ConfigText(Enrolled(server->url()));
  static const struct {
    const char* name;
    std::function<void()> prepare;
    std::string message_part;
  } cases[] = {
      {"no configuration", [] { (void)RemoveAll(kConfigPath); },
       "open /etc/velm-corvane/agent.json: no such file or directory"},
      {"configuration without api_url",
       [] {
         velm::testing::WriteTestFile(kConfigPath, R"({"device_id":"d","device_secret":"s"})");
       },
       "api_url is required"},
      {"poll_seconds as text",
       [] { velm::testing::WriteTestFile(kConfigPath, R"({"api_url":"x","poll_seconds":"15"})"); },
       ""},
      {"state directory is a file",
       [] { velm::testing::WriteTestFile(kStateDir, "not a directory"); }, "not a directory"},
      {"device key file holds an array",
       [] {
         ASSERT_TRUE(MakeDirs(kStateDir, 0700));
         velm::testing::WriteTestFile(kKeyPath, "[]", 0600);
       },
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ResetAgentPaths();
    velm::testing::WriteTestFile(kConfigPath, config_text, 0600);
    c.prepare();
    ChildResult r = RunAgent({"-once"});
    EXPECT_EQ(r.exit_status, 1);
    auto logs = r.LogMessages();
    ASSERT_EQ(logs.size(), 1u) << r.err;
    EXPECT_THAT(logs[0], HasSubstr(c.message_part));
    EXPECT_FALSE(logs[0].empty());
  }
  EXPECT_THAT(server->requests(), IsEmpty());
  // A key file the agent cannot use is left for the administrator to look at.
  EXPECT_EQ(ReadOptional(kKeyPath), "[]");
}

TEST_F(FaultsTest, OnceEndsWithStatusZeroWhenTheServerIsUnreachable) {
  const std::string url = "http://127.0.0.1:" + std::to_string(UnusedLoopbackPort());
  WriteConfig(Enrolled(url));
  ChildResult r = RunAgent({"-once"});
  EXPECT_EQ(r.exit_status, 0);
  auto logs = r.LogMessages();
  ASSERT_EQ(logs.size(), 2u) << r.err;
  EXPECT_THAT(logs[0], StartsWith("heartbeat: Post \"" + url + "/api/v1/devices/heartbeat\": "));
  EXPECT_THAT(logs[1], StartsWith("poll: Get \"" + url + "/api/v1/devices/commands\": "));
  EXPECT_EQ(ModeOf(kReplayPath), -1);
}

TEST_F(FaultsTest, ServerVanishingBetweenHeartbeatAndPollEndsTheCycle) {
  OneShotServer server;
  WriteConfig(Enrolled(server.url()));
  ChildResult r = RunAgent({"-once"});
  EXPECT_EQ(r.exit_status, 0);
  auto logs = r.LogMessages();
  ASSERT_EQ(logs.size(), 1u) << r.err;
  EXPECT_THAT(logs[0], StartsWith("poll: Get \"" + server.url() + "/api/v1/devices/commands\": "));
  EXPECT_THAT(server.first_request(), StartsWith("POST /api/v1/devices/heartbeat HTTP/1.1\r\n"));
  EXPECT_EQ(ModeOf(kReplayPath), -1);
}

TEST_F(FaultsTest, PollRepliesThatDoNotDecodeHandleNoCommand) {
  const std::string good = devserver::CommandJson(Sign(Command("c-1", "HEALTH_CHECK")));
  // A list one longer than a poll may hold, its first element a valid command.
  std::string over_cap = R"({"commands":[)" + good;
  for (int i = 0; i < 10000; ++i) over_cap += ",null";
  over_cap += "]}";
  const struct {
    const char* name;
    int status;
    std::string body;
    std::string log_start;
  } cases[] = {
      {"issue time as text", 200,
       R"({"commands":[)" + good + R"(,{"id":"c-2","issued_at_unix":"5"}]})", "poll: "},
      {"expiry with a fraction", 200,
       R"({"commands":[)" + good + R"(,{"id":"c-2","expires_at_unix":1.5}]})", "poll: "},
      {"cut short", 200, R"({"commands":[)" + good, "poll: unexpected end of JSON input"},
      {"no content", 204, "", "poll: unexpected end of JSON input"},
      {"not found", 404, "no such device", "poll: api 404 Not Found: no such device"},
      {"more commands than a poll may hold", 200, over_cap,
       R"(poll: json: field "commands" holds more than 10000 elements)"},
      {"a command id longer than 256 bytes", 200,
       R"({"commands":[)" + good + R"(,{"id":")" + std::string(257, 'x') + R"("}]})",
       "poll: command 2: id of 257 bytes, more than 256"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ResetAgentPaths();
    auto server = StartApi();
    server->OnScript("GET", "/api/v1/devices/commands", {MakeReply(c.status, c.body)});
    WriteConfig(Enrolled(server->url()));
    ChildResult r = RunAgent({"-once"});
    EXPECT_EQ(r.exit_status, 0);
    auto logs = r.LogMessages();
    ASSERT_EQ(logs.size(), 1u) << r.err;
    EXPECT_THAT(logs[0], StartsWith(c.log_start));
    EXPECT_THAT(Results(*server), IsEmpty());
    EXPECT_EQ(ModeOf(kReplayPath), -1);
  }
}

TEST_F(FaultsTest, AThousandCommandsInOnePollAreEachHandledAndRecorded) {
  // The replay store is flushed to disk on every record; a memory file system keeps the
  // thousand flushes from dominating the test's time.
  MountTmpfs(kStateDir, 16 * 1024);
  std::vector<crypto::SignedCommand> commands;
  for (int i = 0; i < 1000; ++i) {
    char id[16];
    std::snprintf(id, sizeof id, "c-%04d", i);
    // Every tenth for another device: rejected without running, recorded all the same.
    auto c = Command(id, "HEALTH_CHECK");
    if (i % 10 == 0) c.DeviceID = "dev-other";
    commands.push_back(Sign(c));
  }
  auto server = StartApi(commands);
  WriteConfig(Enrolled(server->url()));
  ChildResult r = RunAgent({"-once"}, std::chrono::seconds(80));
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(r.err, "");
  auto results = Results(*server);
  ASSERT_EQ(results.size(), 1000u);
  for (int i = 0; i < 1000; ++i) {
    EXPECT_EQ(results[i].command_id, commands[i].ID);
    EXPECT_EQ(results[i].body, i % 10 == 0 ? ResultJson("rejected", "", "wrong device id")
                                           : ResultJson("success", "health check requested"));
  }
  std::optional<std::map<std::string, int64_t>> completed;
  ASSERT_TRUE(json::Decode(ReadOptional(kReplayPath).value_or(""),
                           [&](json::ObjectReader& rd) { rd.IntMap("completed", &completed); }));
  ASSERT_TRUE(completed);
  EXPECT_EQ(completed->size(), 1000u);
}

TEST_F(FaultsTest, FullDiskLosesReplayRecordsButTheCycleGoesOn) {
  // The state directory on a small file system of its own, filled up once the key and the
  // marker are in place.
  MountTmpfs(kStateDir, 64);
  auto server = StartApi({Sign(Command("c-dup", "INSTALL_PACKAGE", "vim")),
                          Sign(Command("c-dup", "INSTALL_PACKAGE", "vim")),
                          Sign(Command("c-next", "HEALTH_CHECK"))});
  WriteConfig(Enrolled(server->url()));
  ASSERT_NO_FATAL_FAILURE(FillStateDiskAfterAFirstRun());
  const size_t before = Results(*server).size();
  const size_t calls_before = Calls("apt-get").size();

  ChildResult r = RunAgent({"-once"});
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_THAT(r.LogMessages(), ElementsAre("replay store: save " + std::string(kReplayPath) +
                                           ": no space left on device"))
      << "one line for the cycle, however many records failed";
  auto results = Results(*server);
  ASSERT_EQ(results.size(), before + 3);
  // Nothing is recorded, yet the second copy in the same poll counts as handled and does not
  // run again.
  EXPECT_EQ(results[before].body, ResultJson("success", "Reading package lists...\n"));
  EXPECT_EQ(results[before + 1].body, ResultJson("rejected", "", "replayed command"));
  EXPECT_EQ(results[before + 2].body, ResultJson("success", "health check requested"));
  EXPECT_EQ(Calls("apt-get").size(), calls_before + 1);
  EXPECT_EQ(ReadOptional(kReplayPath), std::nullopt);
}

TEST_F(FaultsTest, FullDiskStillRefusesACommandResentInLaterCycles) {
  MountTmpfs(kStateDir, 64);
  auto server = StartApi({Sign(Command("c-install", "INSTALL_PACKAGE", "vim"))});
  AgentConfig config = Enrolled(server->url());
  config.poll_seconds = 1;
  WriteConfig(config);
  ASSERT_NO_FATAL_FAILURE(FillStateDiskAfterAFirstRun());
  const size_t before = Results(*server).size();
  const size_t calls_before = Calls("apt-get").size();

  // The service: the server sends the same signed install in every poll.
  ChildProcess agent = StartAgent({});
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (Results(*server).size() < before + 3 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Past the third cycle's last record, before a fourth cycle starts.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ChildResult r = agent.Kill(SIGKILL);

  auto results = Results(*server);
  ASSERT_GE(results.size(), before + 3);
  EXPECT_EQ(results[before].body, ResultJson("success", "Reading package lists...\n"));
  for (size_t i = before + 1; i < results.size(); ++i) {
    EXPECT_EQ(results[i].body, ResultJson("rejected", "", "replayed command")) << i;
  }
  EXPECT_EQ(Calls("apt-get").size(), calls_before + 1) << "ran once, although never recorded";
  EXPECT_EQ(ReadOptional(kReplayPath), std::nullopt);
  // One line per cycle that could not record.
  auto logs = r.LogMessages();
  EXPECT_EQ(logs.size(), results.size() - before) << r.err;
  for (const std::string& line : logs) {
    EXPECT_THAT(line, StartsWith("replay store: save " + std::string(kReplayPath) + ": "));
  }
}

}  // namespace
}  // namespace velm::e2e
