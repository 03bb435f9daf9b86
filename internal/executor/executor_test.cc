#include "internal/executor/executor.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "internal/testing/fake_programs.h"

namespace velm::executor {
namespace {

using Allowlist = std::optional<std::vector<std::string>>;
using Args = std::vector<std::string>;

const Allowlist kVimOnly = Args{"vim", "htop"};

struct DispatchCase {
  const char* name;
  std::string action;
  std::string package_name;
  std::string package_version;
  Allowlist allowlist;
  bool dry_run;
  std::string want_output;
  std::optional<std::string> want_error;
  const char* program = nullptr;  // the program that must have been run (once), if any
  Args want_args = {};
};

class RunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* program :
         {"apt-get", "systemd-run", "velm-web-shortcut", "velm-corvane-set-wallpaper"}) {
      fakes_.Add(program, std::string("printf '") + program + " ran\\n'");
    }
    // A fixed clock: the reboot unit's name is taken from it.
    env_.now = [] {
      return std::chrono::system_clock::time_point(std::chrono::seconds(1700000000));
    };
    env_.release_base_url = "https://127.0.0.1:1/unreachable";
    env_.wallpaper_base = "/nonexistent/velm-test/managed-wallpaper";
  }

  // Every program call across all fakes.
  size_t allCalls() const {
    size_t n = 0;
    for (const char* program :
         {"apt-get", "systemd-run", "velm-web-shortcut", "velm-corvane-set-wallpaper"}) {
      n += fakes_.Calls(program).size();
    }
    return n;
  }

  testing::FakePrograms fakes_;
  ExecutorEnv env_;
};

TEST_F(RunTest, DispatchesCheckedArgumentsOrRefusesThem) {
  const std::string long_name(10000, 'a');
  static const std::string name80 = "A" + std::string(79, 'b');
  static const std::string name81 = "A" + std::string(80, 'b');
  const DispatchCase cases[] = {
      {"health check", "HEALTH_CHECK", "-rf", "x", std::nullopt, false, "health check requested",
       std::nullopt},
      {"health check in dry run", "HEALTH_CHECK", "", "", std::nullopt, true,
       "health check requested", std::nullopt},
      // Web shortcuts.
      {"add shortcut dry run",
       "ADD_WEB_SHORTCUT",
       "Team Wiki",
       "https://wiki.example/a b",
       {},
       true,
       "DRY RUN: velm-web-shortcut [add Team Wiki https://wiki.example/a b]",
       std::nullopt},
      {"remove shortcut dry run",
       "REMOVE_WEB_SHORTCUT",
       "Team Wiki",
       "",
       {},
       true,
       "DRY RUN: velm-web-shortcut [remove Team Wiki]",
       std::nullopt},
      {"add shortcut",
       "ADD_WEB_SHORTCUT",
       "Team Wiki",
       "https://wiki.example/",
       {},
       false,
       "velm-web-shortcut ran\n",
       std::nullopt,
       "velm-web-shortcut",
       {"add", "Team Wiki", "https://wiki.example/"}},
      {"add shortcut with bare scheme",
       "ADD_WEB_SHORTCUT",
       "w",
       "https://",
       {},
       false,
       "velm-web-shortcut ran\n",
       std::nullopt,
       "velm-web-shortcut",
       {"add", "w", "https://"}},
      {"remove shortcut ignores the URL",
       "REMOVE_WEB_SHORTCUT",
       "Team Wiki",
       "ftp://x\n--all",
       {},
       false,
       "velm-web-shortcut ran\n",
       std::nullopt,
       "velm-web-shortcut",
       {"remove", "Team Wiki"}},
      {"shortcut name of 80",
       "REMOVE_WEB_SHORTCUT",
       name80,
       "",
       {},
       true,
       "DRY RUN: velm-web-shortcut [remove " + name80 + "]",
       std::nullopt},
      {"shortcut name of 81",
       "REMOVE_WEB_SHORTCUT",
       name81,
       "",
       {},
       false,
       "",
       "invalid shortcut name"},
      {"shortcut name empty",
       "ADD_WEB_SHORTCUT",
       "",
       "https://x",
       {},
       false,
       "",
       "invalid shortcut name"},
      {"shortcut name with leading hyphen",
       "ADD_WEB_SHORTCUT",
       "-rf",
       "https://x",
       {},
       true,
       "",
       "invalid shortcut name"},
      {"shortcut name with shell text",
       "ADD_WEB_SHORTCUT",
       "Wiki;rm -rf /",
       "https://x",
       {},
       false,
       "",
       "invalid shortcut name"},
      {"shortcut name with line feed",
       "REMOVE_WEB_SHORTCUT",
       "Wiki\n",
       "",
       {},
       false,
       "",
       "invalid shortcut name"},
      {"shortcut name with look-alike letter",
       "REMOVE_WEB_SHORTCUT",
       "Wiki\xD0\xB0",
       "",
       {},
       false,
       "",
       "invalid shortcut name"},
      {"shortcut name checked before URL",
       "ADD_WEB_SHORTCUT",
       "Bad/Name",
       "http://x",
       {},
       false,
       "",
       "invalid shortcut name"},
      {"shortcut URL plain http",
       "ADD_WEB_SHORTCUT",
       "Wiki",
       "http://wiki",
       {},
       false,
       "",
       "managed shortcut URL must use HTTPS"},
      {"shortcut URL upper-case scheme",
       "ADD_WEB_SHORTCUT",
       "Wiki",
       "HTTPS://wiki",
       {},
       true,
       "",
       "managed shortcut URL must use HTTPS"},
      {"shortcut URL shorter than the scheme",
       "ADD_WEB_SHORTCUT",
       "Wiki",
       "https:/",
       {},
       false,
       "",
       "managed shortcut URL must use HTTPS"},
      {"shortcut URL with leading space",
       "ADD_WEB_SHORTCUT",
       "Wiki",
       " https://x",
       {},
       false,
       "",
       "managed shortcut URL must use HTTPS"},
      // Reinstall and reboot.
      {"reinstall dry run",
       "REINSTALL_CORVANE",
       "",
       "",
       {},
       true,
       "DRY RUN: download checksum-verified latest Corvane packages and install them",
       std::nullopt},
      {"reboot dry run",
       "REBOOT",
       "",
       "",
       {},
       true,
       "DRY RUN: schedule system reboot",
       std::nullopt},
      {"reboot",
       "REBOOT",
       "-x",
       "-y",
       {},
       false,
       "Restart accepted; the computer will reboot in about 5 seconds.",
       std::nullopt,
       "systemd-run",
       {"--unit=velm-corvane-reboot-1700000000", "--on-active=5s", "/usr/bin/systemctl", "reboot"}},
      // The allowlist gate.
      {"lower-case reboot is gated", "reboot", "", "", kVimOnly, false, "",
       "package \"\" is not allowlisted"},
      {"unknown action with unlisted package", "PURGE", "nano", "", kVimOnly, false, "",
       "package \"nano\" is not allowlisted"},
      {"unknown action with listed package", "PURGE", "vim", "", kVimOnly, true, "",
       "unsupported action \"PURGE\""},
      {"unknown action quoted with escapes", "REMOVE_PACKAGE\n", "vim", "", kVimOnly, false, "",
       "unsupported action \"REMOVE_PACKAGE\\n\""},
      {"empty allowlist", "INSTALL_PACKAGE", "vim", "", Args{}, false, "",
       "package \"vim\" is not allowlisted"},
      {"absent allowlist", "REMOVE_PACKAGE", "vim", "", std::nullopt, false, "",
       "package \"vim\" is not allowlisted"},
      {"upper-case entry never matches", "INSTALL_PACKAGE", "Vim", "", Args{"Vim"}, false, "",
       "package \"Vim\" is not allowlisted"},
      {"one-letter entry never matches", "INSTALL_PACKAGE", "r", "", Args{"r"}, false, "",
       "package \"r\" is not allowlisted"},
      {"trailing line feed", "INSTALL_PACKAGE", "vim\n", "", Args{"vim\n", "vim"}, false, "",
       "package \"vim\\n\" is not allowlisted"},
      {"entries are not trimmed", "INSTALL_PACKAGE", "vim", "", Args{" vim", "vim "}, false, "",
       "package \"vim\" is not allowlisted"},
      {"option as package", "INSTALL_PACKAGE", "-oAPT::Get::Trivial-Only=false", "",
       Args{"-oAPT::Get::Trivial-Only=false"}, false, "",
       "package \"-oAPT::Get::Trivial-Only=false\" is not allowlisted"},
      {"long package name", "REMOVE_PACKAGE", long_name, "", Args{long_name}, false, "",
       "package \"" + long_name + "\" is not allowlisted"},
      // Packages.
      {"install bare name dry run", "INSTALL_PACKAGE", "vim", "", kVimOnly, true,
       "DRY RUN: apt-get [install -y --no-install-recommends vim]", std::nullopt},
      {"install with version",
       "INSTALL_PACKAGE",
       "vim",
       "2:9.1.0016-1",
       kVimOnly,
       false,
       "apt-get ran\n",
       std::nullopt,
       "apt-get",
       {"install", "-y", "--no-install-recommends", "vim=2:9.1.0016-1"}},
      {"update is install",
       "UPDATE_PACKAGE",
       "htop",
       "3.2.2-2~bpo12+1_x",
       kVimOnly,
       false,
       "apt-get ran\n",
       std::nullopt,
       "apt-get",
       {"install", "-y", "--no-install-recommends", "htop=3.2.2-2~bpo12+1_x"}},
      {"update dry run", "UPDATE_PACKAGE", "htop", "", kVimOnly, true,
       "DRY RUN: apt-get [install -y --no-install-recommends htop]", std::nullopt},
      {"version with space", "INSTALL_PACKAGE", "vim", "9.1 beta", kVimOnly, false, "",
       "invalid package version"},
      {"version with space in dry run", "UPDATE_PACKAGE", "vim", "9.1 beta", kVimOnly, true, "",
       "invalid package version"},
      {"version with leading hyphen", "INSTALL_PACKAGE", "vim", "-1", kVimOnly, false, "",
       "invalid package version"},
      {"version ending in hyphen (apt-get would remove)", "INSTALL_PACKAGE", "vim", "2:9.0-",
       kVimOnly, false, "", "invalid package version"},
      {"version with slash", "INSTALL_PACKAGE", "vim", "1/../2", kVimOnly, false, "",
       "invalid package version"},
      {"version of 102 bytes", "INSTALL_PACKAGE", "vim", std::string(102, '1'), kVimOnly, false, "",
       "invalid package version"},
      {"remove ignores the version",
       "REMOVE_PACKAGE",
       "vim",
       "; not a version!",
       kVimOnly,
       false,
       "apt-get ran\n",
       std::nullopt,
       "apt-get",
       {"remove", "-y", "vim"}},
      {"remove dry run", "REMOVE_PACKAGE", "vim", "", kVimOnly, true,
       "DRY RUN: apt-get [remove -y vim]", std::nullopt},
      // Wallpaper arguments are checked before anything is fetched.
      {"wallpaper dry run",
       "SET_WALLPAPER",
       std::string(64, 'a'),
       "https://img.example/a.png",
       {},
       true,
       "DRY RUN: download verified wallpaper and apply it",
       std::nullopt},
      {"wallpaper arguments swapped",
       "SET_WALLPAPER",
       "https://img.example/a.png",
       std::string(64, 'a'),
       {},
       true,
       "",
       "wallpaper URL must use HTTPS"},
  };
  for (const DispatchCase& c : cases) {
    SCOPED_TRACE(c.name);
    ExecutorEnv env = env_;
    size_t calls_before = allCalls();
    ActionOutcome out =
        executor::Run(env, c.action, c.package_name, c.package_version, c.allowlist, c.dry_run);
    EXPECT_EQ(out.output, c.want_output);
    if (c.want_error) {
      ASSERT_TRUE(out.error.has_value());
      EXPECT_EQ(out.error->message(), *c.want_error);
    } else {
      EXPECT_FALSE(out.error.has_value()) << out.error->message();
    }
    if (c.program == nullptr) {
      EXPECT_EQ(allCalls(), calls_before) << "no program may run";
    } else {
      EXPECT_EQ(allCalls(), calls_before + 1);
      auto calls = fakes_.Calls(c.program);
      ASSERT_FALSE(calls.empty());
      EXPECT_EQ(calls.back(), c.want_args);
    }
  }
}

TEST_F(RunTest, ProgramFailuresReturnOutputAndError) {
  static const struct {
    const char* name;
    const char* program;
    const char* script;  // empty: the program is missing
    std::string action;
    std::string package_name;
    std::string package_version;
    std::string want_output;
    std::string want_error;
    const char* want_cause;  // the wrapped error's text, if the error wraps one
  } cases[] = {
      {"apt-get exit status", "apt-get", "printf 'E: Unable to locate package\\n'; exit 100",
       "INSTALL_PACKAGE", "vim", "", "E: Unable to locate package\n", "exit status 100", nullptr},
      {"output and error streams together", "apt-get",
       "printf 'a\\n'; printf 'b\\n' >&2; printf 'c'; exit 1", "REMOVE_PACKAGE", "vim", "",
       "a\nb\nc", "exit status 1", nullptr},
      {"shortcut killed", "velm-web-shortcut", "printf partial; kill -KILL $$",
       "REMOVE_WEB_SHORTCUT", "Wiki", "", "partial", "signal: killed", nullptr},
      {"apt-get missing", "apt-get", "", "INSTALL_PACKAGE", "vim", "", "",
       "exec: \"apt-get\": executable file not found in $PATH", nullptr},
      {"reboot refused", "systemd-run", "printf 'Failed to start transient timer unit\\n'; exit 1",
       "REBOOT", "", "", "Failed to start transient timer unit\n", "schedule reboot: exit status 1",
       "exit status 1"},
      {"systemd-run missing", "systemd-run", "", "REBOOT", "", "", "",
       "schedule reboot: exec: \"systemd-run\": executable file not found in $PATH",
       "exec: \"systemd-run\": executable file not found in $PATH"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::FakePrograms fakes;
    if (*c.script != '\0') fakes.Add(c.program, c.script);
    ActionOutcome out =
        executor::Run(env_, c.action, c.package_name, c.package_version, kVimOnly, false);
    EXPECT_EQ(out.output, c.want_output);
    ASSERT_TRUE(out.error.has_value());
    EXPECT_EQ(out.error->message(), c.want_error);
    if (c.want_cause != nullptr) {
      ASSERT_NE(out.error->cause(), nullptr);
      EXPECT_EQ(out.error->cause()->message(), c.want_cause);
    }
  }
}

TEST(FormatArgumentList, JoinsWithoutQuoting) {
  EXPECT_EQ(FormatArgumentList({}), "[]");
  EXPECT_EQ(FormatArgumentList({"remove", "Team Wiki", ""}), "[remove Team Wiki ]");
}

}  // namespace
}  // namespace velm::executor
