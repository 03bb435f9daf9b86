// Files the agent writes that cannot be replaced by a rename in their directory: agent.json
// bind-mounted from elsewhere (as a container or an image hands it over), also on a full file
// system or under a read-only directory (ProtectSystem=strict with ReadWritePaths=), and a replay
// store that is a symbolic link into another file system or bind-mounted on a full one.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>

#include "internal/json/json_writer.h"
#include "internal/platform/files.h"
#include "tests/e2e/scenario.h"

namespace velm::e2e {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::UnorderedElementsAre;
using velm::testing::ListDir;

// A tmpfs of two pages; one of them holds the files a test puts there.
constexpr int kSmallDiskKib = 8;
constexpr size_t kPage = 4096;

class OddMountsTest : public AgentTest {
 protected:
  // Takes every free block of the file system holding `dir` with a file there.
  static void Fill(const std::string& dir) {
    UniqueFd fd(::open((dir + "/filler").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    ASSERT_TRUE(fd.valid());
    const std::string block(kPage, 'x');
    while (::write(fd.get(), block.data(), block.size()) > 0) {
    }
  }
};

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

TEST_F(OddMountsTest, BindMountedConfigurationOnAFullFileSystemKeepsItsContent) {
  auto server = StartApi();
  server->OnScript("POST", "/api/v1/enrollment/request", {MakeReply(200, kTicket)});
  server->OnScript("POST", "/api/v1/enrollment/status", {MakeReply(200, kClaimed)});
  // A configuration that fits in one page, and needs a second once the enrollment is added.
  AgentConfig fresh = Fresh(server->url()), pending = Pending(server->url());
  for (int n = 0; ConfigText(pending).size() <= kPage; ++n) {
    fresh.allowed_packages->push_back("package-" + std::to_string(n));
    pending.allowed_packages = fresh.allowed_packages;
  }
  ASSERT_LE(ConfigText(fresh).size(), kPage);
  const std::string disk = tmp_.Join("small");
  MountTmpfs(disk, kSmallDiskKib);
  const std::string handed = disk + "/agent.json";
  WriteConfig(fresh);
  ASSERT_TRUE(WriteFile(handed, ConfigText(fresh), 0600));
  BindMount(handed, kConfigPath);
  Fill(disk);

  ChildResult full = RunAgent({"-once"});
  EXPECT_EQ(full.exit_status, 1);
  EXPECT_THAT(full.LogMessages(),
              ElementsAre("allocate /etc/velm-corvane/agent.json: no space left on device"));
  EXPECT_EQ(ReadOptional(handed), ConfigText(fresh));
  EXPECT_THAT(ListDir(kConfigDir), ElementsAre("agent.json"));

  // With room again, the next start enrolls from the intact file.
  ASSERT_EQ(::unlink((disk + "/filler").c_str()), 0);
  ChildResult roomy = RunAgent({"-once"});
  EXPECT_EQ(roomy.exit_status, 0) << roomy.err;
  EXPECT_THAT(roomy.LogMessages(),
              ElementsAre("registration code: ABCD-EFGH (expires 2030-01-01T00:00:00Z)",
                          "activated as Org / Site / Desk"));
  AgentConfig enrolled = fresh;
  enrolled.device_id = kDeviceId;
  enrolled.device_secret = kDeviceSecret;
  EXPECT_EQ(ReadOptional(handed), ConfigText(enrolled));
  EXPECT_THAT(ListDir(kConfigDir), ElementsAre("agent.json"));
}

TEST_F(OddMountsTest, BindMountedReplayStoreOnAFullFileSystemKeepsItsIds) {
  auto server =
      StartApi({Sign(Command("c-old", "HEALTH_CHECK")), Sign(Command("c-new", "HEALTH_CHECK"))});
  WriteConfig(Enrolled(server->url()));
  // A store holding c-old that fits in one page, and needs a second once c-new is added.
  const int64_t now = std::time(nullptr);
  auto storeText = [&](const std::vector<std::string>& ids) {
    json::Writer w(json::Writer::Style::kIndented);
    w.BeginObject();
    w.Key("completed");
    w.BeginObject();
    for (const std::string& id : ids) {
      w.Key(id);
      w.Int(now);
    }
    w.EndObject();
    w.EndObject();
    return *w.Finish();
  };
  std::vector<std::string> ids = {"c-old"};
  auto withNew = [&] {
    std::vector<std::string> more = ids;
    more.push_back("c-new");
    return storeText(more);
  };
  for (int n = 0; withNew().size() <= kPage; ++n) ids.push_back("f-" + std::to_string(n));
  const std::string before = storeText(ids);
  ASSERT_LE(before.size(), kPage);
  const std::string disk = tmp_.Join("small");
  MountTmpfs(disk, kSmallDiskKib);
  const std::string handed = disk + "/completed-commands.json";
  ASSERT_TRUE(WriteFile(handed, before, 0600));
  ASSERT_TRUE(MakeDirs(kStateDir, 0700));
  ASSERT_TRUE(WriteFile(kReplayPath, "", 0600));
  BindMount(handed, kReplayPath);
  Fill(disk);

  for (int run = 1; run <= 2; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    ChildResult r = RunAgent({"-once"});
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(ReadOptional(handed), before);
    std::vector<PostedResult> results = Results(*server);
    ASSERT_EQ(results.size(), 2u * run);
    EXPECT_EQ(results[2 * run - 2].command_id, "c-old");
    EXPECT_EQ(results[2 * run - 2].body, ResultJson("rejected", "", "replayed command"));
  }
}

TEST_F(OddMountsTest, ConfigurationUnderAReadOnlyDirectoryIsRewrittenInPlace) {
  auto server = StartApi();
  server->OnScript("POST", "/api/v1/enrollment/request", {MakeReply(200, kTicket)});
  server->OnScript("POST", "/api/v1/enrollment/status", {MakeReply(200, kClaimed)});
  WriteConfig(Fresh(server->url()));
  BindMount(kConfigDir, kConfigDir, /*read_only=*/true);

  // Nothing there is writable: the error names the file the agent tried to save.
  ChildResult nowhere = RunAgent({"-once"});
  EXPECT_EQ(nowhere.exit_status, 1);
  EXPECT_THAT(nowhere.LogMessages(),
              ElementsAre("open /etc/velm-corvane/agent.json: read-only file system"));
  EXPECT_EQ(ReadOptional(kConfigPath), ConfigText(Fresh(server->url())));
  EXPECT_THAT(ListDir(kStateDir), ElementsAre("device-key.json"));

  // The administrator's writable file over it: both enrollment saves go through, the recovery
  // copy taken by the state directory and removed again.
  const std::string handed = tmp_.Join("handed-agent.json");
  ASSERT_TRUE(WriteFile(handed, ConfigText(Fresh(server->url())), 0600));
  BindMount(handed, kConfigPath);
  ChildResult writable = RunAgent({"-once"});
  EXPECT_EQ(writable.exit_status, 0) << writable.err;
  EXPECT_THAT(writable.LogMessages(),
              ElementsAre("registration code: ABCD-EFGH (expires 2030-01-01T00:00:00Z)",
                          "activated as Org / Site / Desk"));
  EXPECT_EQ(ReadOptional(handed), ConfigText(Enrolled(server->url())));
  EXPECT_EQ(ModeOf(handed), 0600);
  EXPECT_THAT(ListDir(kStateDir), ElementsAre("device-key.json", "enrolled"));
}

TEST_F(OddMountsTest, ReplayStoreUnderAReadOnlyDirectoryRecords) {
  auto server = StartApi({Sign(Command("c-1", "HEALTH_CHECK"))});
  WriteConfig(Enrolled(server->url()));
  // The store is a link into a read-only directory, where a writable file is mounted over it.
  const std::string locked = tmp_.Join("locked"), handed = tmp_.Join("handed-store.json");
  const std::string store = locked + "/completed-commands.json";
  ASSERT_TRUE(MakeDirs(locked, 0700));
  ASSERT_TRUE(WriteFile(store, "", 0600));
  ASSERT_TRUE(WriteFile(handed, R"({"completed":{}})", 0600));
  BindMount(locked, locked, /*read_only=*/true);
  BindMount(handed, store);
  ASSERT_TRUE(MakeDirs(kStateDir, 0700));
  ASSERT_EQ(::symlink(store.c_str(), kReplayPath), 0);

  ChildResult first = RunAgent({"-once"});
  EXPECT_EQ(first.exit_status, 0) << first.err;
  EXPECT_THAT(ReadOptional(handed).value_or(""), HasSubstr("\"c-1\": "));
  EXPECT_THAT(ListDir(kStateDir),
              UnorderedElementsAre("device-key.json", "enrolled", "completed-commands.json"));

  ChildResult second = RunAgent({"-once"});
  EXPECT_EQ(second.exit_status, 0) << second.err;
  std::vector<PostedResult> results = Results(*server);
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[1].body, ResultJson("rejected", "", "replayed command"));
}

}  // namespace
}  // namespace velm::e2e
