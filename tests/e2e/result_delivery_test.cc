// retry_results with the real agent: every way a result post can fail, and every way the outbox
// can be in trouble. No result that fits the outbox's bounds may be lost, no command may run
// twice, and the agent must go on.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "internal/platform/files.h"
#include "internal/state/result_outbox.h"
#include "tests/e2e/scenario.h"
#include "tools/dev-server/messages.h"

namespace velm::e2e {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

constexpr char kInstalled[] = R"({"status":"success","output":"Reading package lists...\n"})";
constexpr char kReplayed[] = R"({"status":"rejected","output":"","error":"replayed command"})";
constexpr char kResultPath[] = "/api/v1/commands/c-1/result";

// The ids in the outbox file, oldest first; empty when there is none.
std::vector<std::string> keptIds() {
  std::vector<std::string> ids;
  auto text = ReadOptional(kOutboxPath);
  if (!text) return ids;
  auto kept = state::DecodeResultOutbox(*text);
  EXPECT_TRUE(kept) << *text;
  if (!kept) return ids;
  for (const state::KeptResult& k : *kept) ids.push_back(k.CommandID);
  return ids;
}

// Listens on a loopback port and resets every connection it accepts (SO_LINGER of 0).
class ResettingListener {
 public:
  explicit ResettingListener(int port) : listener_(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    // As the test server's own listener had: its connections in their last states keep the port.
    int one = 1;
    setsockopt(listener_.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    setsockopt(listener_.get(), SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    EXPECT_EQ(bind(listener_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(listen(listener_.get(), 8), 0);
    thread_ = std::thread([this] {
      for (;;) {
        UniqueFd conn(accept(listener_.get(), nullptr, nullptr));
        if (!conn.valid()) return;
        linger hard{.l_onoff = 1, .l_linger = 0};
        setsockopt(conn.get(), SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
      }
    });
  }
  ~ResettingListener() {
    shutdown(listener_.get(), SHUT_RDWR);
    thread_.join();
  }

 private:
  UniqueFd listener_;
  std::thread thread_;
};

class ResultDeliveryTest : public AgentTest {
 protected:
  // An enrolled agent with retry_results, polling `server`.
  void Configure(const testing::TestServer& server, int64_t poll_seconds = 0) {
    AgentConfig config = Enrolled(server.url());
    config.retry_results = true;
    config.poll_seconds = poll_seconds;
    WriteConfig(config);
  }

  // The first run's result post failed: the next run delivers it after its heartbeat, and the
  // command sent again is then a replay. apt-get has run `apt_runs` times in all: not again.
  void ExpectDeliveredByTheNextRun(size_t apt_runs) {
    auto server = StartApi({Sign(Command("c-1", "INSTALL_PACKAGE", "vim"))});
    Configure(*server);
    ChildResult r = RunAgent({"-once"});
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_THAT(Paths(*server),
                ElementsAre("POST /api/v1/devices/heartbeat", "POST " + std::string(kResultPath),
                            "GET /api/v1/devices/commands", "POST " + std::string(kResultPath)));
    EXPECT_THAT(Results(*server),
                ElementsAre(PostedResult{"c-1", kInstalled}, PostedResult{"c-1", kReplayed}));
    EXPECT_TRUE(keptIds().empty());
    EXPECT_EQ(Calls("apt-get").size(), apt_runs);
  }
};

TEST_F(ResultDeliveryTest, AResultTheServerRefusesIsKeptAndDeliveredByTheNextRun) {
  const struct {
    const char* name;
    testing::Reply reply;
  } cases[] = {
      {"500", MakeReply(500, "oops")},
      {"429", MakeReply(429)},
      {"429 with Retry-After", {.status = 429, .headers = {{"Retry-After", "3600"}}}},
      {"503 with an HTTP date",
       {.status = 503, .headers = {{"Retry-After", "Wed, 21 Oct 2026 07:28:00 GMT"}}}},
      {"404", MakeReply(404, "no such command")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ResetAgentPaths();
    auto server = StartApi({Sign(Command("c-1", "INSTALL_PACKAGE", "vim"))});
    server->OnScript("POST", kResultPath, {c.reply});
    Configure(*server);
    const size_t runs_before = Calls("apt-get").size();
    ChildResult r = RunAgent({"-once"});
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(r.err, "") << "a failed post is not logged";
    EXPECT_THAT(Results(*server), ElementsAre(PostedResult{"c-1", kInstalled}));
    EXPECT_EQ(keptIds(), std::vector<std::string>{"c-1"});
    EXPECT_EQ(ModeOf(kOutboxPath), 0600);
    EXPECT_EQ(Calls("apt-get").size(), runs_before + 1);
    server.reset();
    ExpectDeliveredByTheNextRun(runs_before + 1);
  }
}

TEST_F(ResultDeliveryTest, AServerGoneDuringTheActionLeavesTheResultKept) {
  for (bool reset : {false, true}) {
    SCOPED_TRACE(reset ? "connections reset" : "connections refused");
    ResetAgentPaths();
    FakeProgram("apt-get", "sleep 1; echo 'Reading package lists...'");
    auto server = StartApi({Sign(Command("c-1", "INSTALL_PACKAGE", "vim"))});
    Configure(*server);
    const int port = server->port();
    const size_t runs_before = Calls("apt-get").size();
    ChildProcess agent = StartAgent({"-once"});
    // The server goes away while the action runs, before its result is posted.
    for (int i = 0; i < 500 && Calls("apt-get").size() == runs_before; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    server.reset();
    std::optional<ResettingListener> resetting;
    if (reset) resetting.emplace(port);
    ChildResult r = agent.Wait(std::chrono::seconds(40));
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(keptIds(), std::vector<std::string>{"c-1"});
    resetting.reset();
    FakeProgram("apt-get", "echo 'Reading package lists...'");
    ExpectDeliveredByTheNextRun(runs_before + 1);
  }
}

TEST_F(ResultDeliveryTest, AReplyThatNeverComesIsAFailedPost) {
  auto server = StartApi({Sign(Command("c-1", "INSTALL_PACKAGE", "vim"))});
  // Longer than the agent's 30-second limit on an exchange.
  server->OnScript("POST", kResultPath, {{.status = 204, .delay = std::chrono::seconds(33)}});
  Configure(*server);
  ChildResult r = RunAgent({"-once"}, std::chrono::seconds(60));
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(keptIds(), std::vector<std::string>{"c-1"});
  server.reset();
  ExpectDeliveredByTheNextRun(1);
}

TEST_F(ResultDeliveryTest, ADamagedOutboxIsLoggedStartedEmptyAndReplaced) {
  ASSERT_TRUE(MakeDirs(kStateDir, 0700));
  velm::testing::WriteTestFile(kOutboxPath, "{\"results\": [{\"command_id\": ", 0600);
  auto server = StartApi({Sign(Command("c-1", "INSTALL_PACKAGE", "vim"))});
  server->OnScript("POST", kResultPath, {MakeReply(500)});
  Configure(*server);
  ChildResult r = RunAgent({"-once"});
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_THAT(r.LogMessages(),
              ElementsAre("results outbox: unexpected end of JSON input; starting empty"));
  EXPECT_EQ(keptIds(), std::vector<std::string>{"c-1"});
  server.reset();
  ExpectDeliveredByTheNextRun(1);
}

TEST_F(ResultDeliveryTest, AFullOutboxDropsItsOldestAndSaysHowMany) {
  const int64_t now = static_cast<int64_t>(std::time(nullptr));
  std::vector<state::KeptResult> full;
  for (size_t i = 0; i < state::kMaxKeptResults; ++i) {
    char id[16];
    std::snprintf(id, sizeof id, "k-%04zu", i);
    full.push_back({.CommandID = id, .Status = "success", .Output = "ok", .KeptAt = now - 60});
  }
  ASSERT_TRUE(MakeDirs(kStateDir, 0700));
  velm::testing::WriteTestFile(kOutboxPath, state::EncodeResultOutbox(full).value(), 0600);
  auto server = StartApi({Sign(Command("c-1", "INSTALL_PACKAGE", "vim"))});
  // The oldest kept result meets a server in trouble: the others are not tried this cycle.
  server->OnScript("POST", "/api/v1/commands/k-0000/result", {MakeReply(503)});
  server->OnScript("POST", kResultPath, {MakeReply(503)});
  Configure(*server);
  ChildResult r = RunAgent({"-once"});
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_THAT(r.LogMessages(), ElementsAre("results outbox: dropped 1 result beyond its bounds"));
  std::vector<std::string> ids = keptIds();
  ASSERT_EQ(ids.size(), state::kMaxKeptResults);
  EXPECT_EQ(ids.front(), "k-0001");
  EXPECT_EQ(ids.back(), "c-1");
  EXPECT_EQ(Results(*server).size(), 2u);
}

TEST_F(ResultDeliveryTest, AFullDiskKeepsTheResultInMemoryUntilItIsDelivered) {
  MountTmpfs(kStateDir, 64);
  // The key and the marker first, then the disk fills up.
  {
    auto first = StartApi();
    Configure(*first);
    ASSERT_EQ(RunAgent({"-once"}).exit_status, 0);
  }
  {
    std::ofstream filler(std::string(kStateDir) + "/filler", std::ios::binary);
    const std::string block(4096, 'x');
    while (filler.write(block.data(), block.size()) && filler.flush()) {
    }
  }
  auto server = StartApi();
  server->OnScript(
      "GET", "/api/v1/devices/commands",
      {MakeReply(200, devserver::CommandsJson({Sign(Command("c-1", "INSTALL_PACKAGE", "vim"))})),
       MakeReply(200, R"({"commands":[]})")});
  server->OnScript("POST", kResultPath, {MakeReply(500), MakeReply(204)});
  Configure(*server, /*poll_seconds=*/1);
  ChildProcess agent = StartAgent({});
  for (int i = 0; i < 500 && Results(*server).size() < 2; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ChildResult r = agent.Kill(SIGKILL);
  EXPECT_EQ(r.signal, SIGKILL) << "still running";
  // Refused, then posted again from memory in the next cycle.
  EXPECT_THAT(Results(*server),
              ElementsAre(PostedResult{"c-1", kInstalled}, PostedResult{"c-1", kInstalled}));
  EXPECT_EQ(Calls("apt-get").size(), 1u);
  EXPECT_THAT(r.err, HasSubstr("results outbox: "));
  EXPECT_THAT(
      r.err, HasSubstr("save /var/lib/velm-corvane/pending-results.json: no space left on device"));
}

}  // namespace
}  // namespace velm::e2e
