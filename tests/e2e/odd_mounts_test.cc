// Files the agent writes that cannot be replaced by a rename in their directory: agent.json
// bind-mounted from elsewhere (as a container or an image hands it over), and a replay store
// that is a symbolic link into another file system.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include "internal/platform/files.h"
#include "tests/e2e/scenario.h"

namespace velm::e2e {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

class OddMountsTest : public AgentTest {};

TEST_F(OddMountsTest, BindMountedConfigurationIsRewrittenInPlace) {
  auto server = StartApi();
  server->OnScript("POST", "/api/v1/enrollment/request", {MakeReply(200, kTicket)});
  server->OnScript("POST", "/api/v1/enrollment/status",
                   {MakeReply(200, R"({"status":"pending"})"), MakeReply(200, kClaimed)});
  WriteConfig(Fresh(server->url()));
  // The administrator's file, mounted over agent.json.
  const std::string handed = tmp_.Join("handed-agent.json");
  ASSERT_TRUE(WriteFile(handed, *ReadFile(kConfigPath), 0600));
  ASSERT_EQ(::mount(handed.c_str(), kConfigPath, nullptr, MS_BIND, nullptr), 0);
  struct Unmount {
    ~Unmount() { ::umount2(kConfigPath, MNT_DETACH); }
  } unmount;

  ChildResult first = RunAgent({});
  EXPECT_EQ(first.exit_status, 1);
  EXPECT_THAT(first.LogMessages(),
              ElementsAre("registration code: ABCD-EFGH (expires 2030-01-01T00:00:00Z)",
                          "device enrollment has not been claimed"));
  EXPECT_EQ(ReadOptional(handed), ConfigText(Pending(server->url())));
  EXPECT_EQ(ModeOf(kConfigPath + std::string(".tmp")), -1) << "no temporary file left";

  // The next start goes on with the stored enrollment instead of requesting a new one.
  ChildResult second = RunAgent({"-once"});
  EXPECT_EQ(second.exit_status, 0) << second.err;
  EXPECT_THAT(second.LogMessages(), ElementsAre("activated as Org / Site / Desk"));
  EXPECT_THAT(Paths(*server),
              ElementsAre("POST /api/v1/enrollment/request", "POST /api/v1/enrollment/status",
                          "POST /api/v1/enrollment/status", "POST /api/v1/devices/heartbeat",
                          "GET /api/v1/devices/commands"));
  AgentConfig enrolled = Fresh(server->url());
  enrolled.device_id = kDeviceId;
  enrolled.device_secret = kDeviceSecret;
  EXPECT_EQ(ReadOptional(handed), ConfigText(enrolled));
}

TEST_F(OddMountsTest, ReplayStoreLinkedIntoAnotherFileSystemRecords) {
  auto server = StartApi({Sign(Command("c-1", "HEALTH_CHECK"))});
  WriteConfig(Enrolled(server->url()));
  const std::string elsewhere = tmp_.Join("elsewhere");
  MountTmpfs(elsewhere, 256);
  const std::string store = elsewhere + "/completed-commands.json";
  ASSERT_TRUE(MakeDirs(kStateDir, 0700));
  ASSERT_EQ(::symlink(store.c_str(), kReplayPath), 0);

  ChildResult first = RunAgent({"-once"});
  EXPECT_EQ(first.exit_status, 0) << first.err;
  EXPECT_THAT(ReadOptional(store).value_or(""), HasSubstr("\"c-1\": "));
  struct stat st;
  ASSERT_EQ(::lstat(kReplayPath, &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode)) << "the link stays";
  EXPECT_EQ(ModeOf(kReplayPath + std::string(".tmp")), -1);
  EXPECT_EQ(ModeOf(store + ".tmp"), -1);

  // Recorded, so the command does not run again.
  ChildResult second = RunAgent({"-once"});
  EXPECT_EQ(second.exit_status, 0) << second.err;
  std::vector<PostedResult> results = Results(*server);
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[1].body, ResultJson("rejected", "", "replayed command"));
}

}  // namespace
}  // namespace velm::e2e
