// Every action of the executor, reached through a signed command to the real agent: the programs
// it runs with their exact arguments, the files it installs, what it reports, and its dry-run
// form.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>

#include "internal/platform/codec.h"
#include "tests/e2e/scenario.h"

namespace velm::e2e {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The bytes the images server hands out; their digest goes into the wallpaper commands.
const std::string kPng = std::string("\x89PNG\r\n\x1a\n", 8) + "not really pixels";
const std::string kWallpaperPath = std::string(kWallpaperDir) + "/managed-wallpaper.png";

struct ActionCase {
  crypto::SignedCommand command;
  std::string result;  // the exact body posted; empty: checked separately
};

class ActionsTest : public AgentTest {
 protected:
  // A skipped test returns before any server starts.
  void SetUp() override {
    AgentTest::SetUp();
    if (IsSkipped()) return;
    // The agent must trust the shared CA to download from the HTTPS images server.
    InstallTrustBundle(testing::SharedTestCa().ca_file);
    images_ = testing::TestServer::StartHttps();
    // One scripted reply, repeated for any further request.
    images_->OnScript("GET", "/wall.png", {MakeReply(200, kPng)});
  }

  // Runs one cycle with the cases' commands and checks each posted result against its case.
  std::vector<PostedResult> RunCases(const std::vector<ActionCase>& cases, bool dry_run) {
    std::vector<crypto::SignedCommand> commands;
    // Each command is signed before the API server offers it.
    for (const auto& c : cases) commands.push_back(Sign(c.command));
    auto server = StartApi(commands);
    AgentConfig config = Enrolled(server->url());
    config.dry_run = dry_run;
    WriteConfig(config);
    // 60 seconds bounds the whole run.
    ChildResult r = RunAgent({"-once"}, std::chrono::seconds(60));
    // Every case requires a clean exit with nothing on standard error.
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(r.err, "");
    auto results = Results(*server);
    // Results must come back one per case and in the cases' order, matched by command ID.
    EXPECT_EQ(results.size(), cases.size());
    // The min keeps a count mismatch, already reported, from reading past either vector.
    for (size_t i = 0; i < std::min(results.size(), cases.size()); ++i) {
      EXPECT_EQ(results[i].command_id, cases[i].command.ID);
      // An empty expected body leaves the check to the caller, as for the reinstall case.
      if (!cases[i].result.empty()) {
        EXPECT_EQ(results[i].body, cases[i].result) << cases[i].command.ID;
      }
    }
    return results;
  }

  std::unique_ptr<testing::TestServer> images_;
};

TEST_F(ActionsTest, EachActionRunsItsProgramWithExactArguments) {
  const std::string wall = images_->url() + "/wall.png";
  // The hex SHA-256 of the served bytes, given with the image address in the wallpaper command.
  const std::string digest = Sha256Hex(kPng);
  const std::vector<ActionCase> cases = {
      {Command("install", "INSTALL_PACKAGE", "vim", "2:9.1.0016-1"),
       ResultJson("success", "Reading package lists...\n")},
      {Command("update", "UPDATE_PACKAGE", "htop"),
       ResultJson("success", "Reading package lists...\n")},
      {Command("remove", "REMOVE_PACKAGE", "vim", "not a version"),
       ResultJson("success", "Reading package lists...\n")},
      // One refused command, the allowlist read from the configuration file: every other way a
      // command's arguments are refused is in RunTest.DispatchesCheckedArgumentsOrRefusesThem
      // (internal/executor/executor_test.cc).
      {Command("not-allowed", "INSTALL_PACKAGE", "nano"),
       ResultJson("failed", "", "package \"nano\" is not allowlisted")},
      {Command("add-shortcut", "ADD_WEB_SHORTCUT", "Team Wiki", "https://wiki.example/team"),
       ResultJson("success", "shortcut add done\n")},
      {Command("remove-shortcut", "REMOVE_WEB_SHORTCUT", "Team Wiki"),
       ResultJson("success", "shortcut remove done\n")},
      {Command("reboot", "REBOOT"),
       ResultJson("success", "Restart accepted; the computer will reboot in about 5 seconds.")},
      {Command("health", "HEALTH_CHECK"), ResultJson("success", "health check requested")},
      {Command("wallpaper", "SET_WALLPAPER", digest, wall),
       ResultJson("success", "wallpaper applied\n")},
      {Command("reinstall", "REINSTALL_CORVANE"), ""},
  };
  auto results = RunCases(cases, /*dry_run=*/false);

  // Update installs without a version, remove drops the version argument, and the refused case
  // adds no call: three calls in all, each argument in brackets.
  EXPECT_THAT(
      Calls("apt-get"),
      ElementsAre("[install] [-y] [--no-install-recommends] [vim=2:9.1.0016-1]",
                  "[install] [-y] [--no-install-recommends] [htop]", "[remove] [-y] [vim]"));
  EXPECT_THAT(Calls("velm-web-shortcut"),
              ElementsAre("[add] [Team Wiki] [https://wiki.example/team]", "[remove] [Team Wiki]"));
  // Exactly one scheduled reboot. The unit name ends in varying digits, so it is matched with a
  // regex.
  auto reboots = Calls("systemd-run");
  ASSERT_EQ(reboots.size(), 1u);
  EXPECT_TRUE(std::regex_match(
      reboots[0], std::regex(R"(\[--unit=velm-corvane-reboot-\d+\] \[--on-active=5s\] )"
                             R"(\[/usr/bin/systemctl\] \[reboot\])")))
      << reboots[0];

  // The wallpaper is installed under its type's name, world-readable, and handed to the program.
  EXPECT_EQ(ReadOptional(kWallpaperPath), kPng);
  EXPECT_EQ(ModeOf(kWallpaperPath), 0644);
  EXPECT_EQ(ModeOf(kWallpaperDir), 0755);
  EXPECT_THAT(Calls("velm-corvane-set-wallpaper"), ElementsAre("[" + kWallpaperPath + "]"));
  EXPECT_EQ(images_->requests_to("/wall.png").size(), 1u);

  // The release repository is out of reach from the private network: a transport failure of the
  // manifest download, nothing installed.
  ASSERT_EQ(results.size(), cases.size());
  // The assertion above guards back() against an empty vector; the reinstall case is last in
  // cases, so its result is the last one posted.
  const std::string& reinstall = results.back().body;
  // The address in the error varies, so only its shape is matched: a failed status, empty output
  // and a download error for latest.json.
  EXPECT_TRUE(std::regex_match(
      reinstall, std::regex(R"(^\{"status":"failed","output":"","error":"download release )"
                            R"(manifest: Get \\"https://[^"]+/latest\.json\\": .+"\}$)")))
      << reinstall;
}

TEST_F(ActionsTest, DryRunReportsWhatWouldBeDoneAndTouchesNothing) {
  const std::string wall = images_->url() + "/wall.png";
  const std::vector<ActionCase> cases = {
      {Command("install", "INSTALL_PACKAGE", "vim", "2:9.1"),
       ResultJson("success", "DRY RUN: apt-get [install -y --no-install-recommends vim=2:9.1]")},
      {Command("remove", "REMOVE_PACKAGE", "htop"),
       ResultJson("success", "DRY RUN: apt-get [remove -y htop]")},
      {Command("add-shortcut", "ADD_WEB_SHORTCUT", "Team Wiki", "https://wiki.example/team"),
       ResultJson("success",
                  "DRY RUN: velm-web-shortcut [add Team Wiki https://wiki.example/team]")},
      {Command("reboot", "REBOOT"), ResultJson("success", "DRY RUN: schedule system reboot")},
      {Command("health", "HEALTH_CHECK"), ResultJson("success", "health check requested")},
      {Command("wallpaper", "SET_WALLPAPER", Sha256Hex(kPng), wall),
       ResultJson("success", "DRY RUN: download verified wallpaper and apply it")},
      {Command("reinstall", "REINSTALL_CORVANE"),
       ResultJson("success",
                  "DRY RUN: download checksum-verified latest Corvane packages and install them")},
  };
  // The same runner with dry_run set; here every expected body is compared exactly.
  RunCases(cases, /*dry_run=*/true);
  // A dry run must start none of the programs the live run starts.
  for (const char* program :
       {"apt-get", "systemd-run", "velm-web-shortcut", "velm-corvane-set-wallpaper"}) {
    EXPECT_THAT(Calls(program), IsEmpty()) << program;
  }
  // Not even the wallpaper image is downloaded.
  EXPECT_THAT(images_->requests(), IsEmpty());
  // -1 means the wallpaper directory was never created.
  EXPECT_EQ(ModeOf(kWallpaperDir), -1);
}

}  // namespace
}  // namespace velm::e2e
