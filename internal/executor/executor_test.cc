/*
 * Tests Run's dispatch against recording fake programs. The fixture adds a fake for every program
 * an action may start, each printing "<program> ran". It also fixes the clock and points the
 * release URL and wallpaper base at places no test can use. The main table runs each case on a
 * copy of that env with its own lock time-out and warning minutes. It then checks the output, the
 * error, and that either exactly one program call or none was added. Further tests cover failing
 * and unfound programs, an argument holding a NUL byte, ActionNames against Run, and
 * FormatArgumentList.
 */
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

// Two entries despite the name: the update cases install htop, so it must be listed too.
const Allowlist kVimOnly = Args{"vim", "htop"};

// One command and its expected result; the defaults describe a real run with no allowlist, no lock
// wait and no reboot warning that succeeds with empty output and starts nothing.
struct DispatchCase {
  const char* name;
  std::string action;
  std::string package_name = "";
  std::string package_version = "";
  Allowlist allowlist = std::nullopt;
  bool dry_run = false;
  // These two are copied into the case's env; 0 means no lock option and the immediate reboot
  // path.
  int64_t apt_lock_timeout_seconds = 0;
  int64_t reboot_warning_minutes = 0;
  // The output must equal this exactly, error or not.
  std::string want_output = "";
  std::optional<std::string> want_error = std::nullopt;  // absent: the action succeeds
  const char* program = nullptr;  // the program that must have been run (once), if any
  // Compared with the latest call of `program`, the one this case made.
  Args want_args = {};
};

class RunTest : public ::testing::Test {
 protected:
  // Every program the dispatcher can start gets a fake, so a case that wrongly starts one shows up
  // in allCalls.
  void SetUp() override {
    for (const char* program : {"apt-get", "systemd-run", "shutdown", "velm-web-shortcut",
                                "velm-corvane-set-wallpaper"}) {
      // The C++ "\\n" reaches printf as \n, so each fake prints "<program> ran" and a line feed,
      // which the success cases expect as their output.
      fakes_.Add(program, std::string("printf '") + program + " ran\\n'");
    }
    // A fixed clock: the reboot unit's name is taken from it.
    env_.now = [] {
      // 1700000000 s since the epoch: the reboot case expects that number as the unit suffix, and
      // the warned reboot reports ten minutes later.
      return std::chrono::system_clock::time_point(std::chrono::seconds(1700000000));
    };
    // Loopback port 1 and a path under /nonexistent stand instead of the real release server and
    // wallpaper path, since no case here may fetch a release or write a wallpaper.
    env_.release_base_url = "https://127.0.0.1:1/unreachable";
    env_.wallpaper_base = "/nonexistent/velm-test/managed-wallpaper";
  }

  // Every program call across all fakes.
  size_t allCalls() const {
    // Calls accumulate on the fixture's fakes across the table's cases, so each case compares this
    // total before and after instead of expecting zero.
    size_t n = 0;
    for (const char* program : {"apt-get", "systemd-run", "shutdown", "velm-web-shortcut",
                                "velm-corvane-set-wallpaper"}) {
      n += fakes_.Calls(program).size();
    }
    return n;
  }

  testing::FakePrograms fakes_;
  ExecutorEnv env_;
};

TEST_F(RunTest, DispatchesCheckedArgumentsOrRefusesThem) {
  // Ten thousand bytes, listed in its own allowlist, must still be refused by the name pattern.
  const std::string long_name(10000, 'a');
  // The 80-byte name is accepted and the 81-byte one refused, marking the shortcut name length
  // limit.
  static const std::string name80 = "A" + std::string(79, 'b');
  static const std::string name81 = "A" + std::string(80, 'b');
  // Groups: health check, web shortcuts, reinstall and reboot, the allowlist gate, packages and
  // wallpaper. Refusals expect empty output and no program run; several run in dry-run mode to
  // show the checks come before it. The reboot case passes option-like fields to show they are
  // ignored. "lower-case reboot" reports an empty package because unknown names meet the allowlist
  // first. The version cases refuse spaces, a leading or trailing hyphen, a slash and 102 bytes.
  const DispatchCase cases[] = {
      {.name = "health check",
       .action = "HEALTH_CHECK",
       .package_name = "-rf",
       .package_version = "x",
       .want_output = "health check requested"},
      {.name = "health check in dry run",
       .action = "HEALTH_CHECK",
       .dry_run = true,
       .want_output = "health check requested"},
      // Web shortcuts.
      {.name = "add shortcut dry run",
       .action = "ADD_WEB_SHORTCUT",
       .package_name = "Team Wiki",
       .package_version = "https://wiki.example/a b",
       .dry_run = true,
       .want_output = "DRY RUN: velm-web-shortcut [add Team Wiki https://wiki.example/a b]"},
      {.name = "remove shortcut dry run",
       .action = "REMOVE_WEB_SHORTCUT",
       .package_name = "Team Wiki",
       .dry_run = true,
       .want_output = "DRY RUN: velm-web-shortcut [remove Team Wiki]"},
      {.name = "add shortcut",
       .action = "ADD_WEB_SHORTCUT",
       .package_name = "Team Wiki",
       .package_version = "https://wiki.example/",
       .want_output = "velm-web-shortcut ran\n",
       .program = "velm-web-shortcut",
       .want_args = {"add", "Team Wiki", "https://wiki.example/"}},
      {.name = "add shortcut with bare scheme",
       .action = "ADD_WEB_SHORTCUT",
       .package_name = "w",
       .package_version = "https://",
       .want_output = "velm-web-shortcut ran\n",
       .program = "velm-web-shortcut",
       .want_args = {"add", "w", "https://"}},
      {.name = "remove shortcut ignores the URL",
       .action = "REMOVE_WEB_SHORTCUT",
       .package_name = "Team Wiki",
       .package_version = "ftp://x\n--all",
       .want_output = "velm-web-shortcut ran\n",
       .program = "velm-web-shortcut",
       .want_args = {"remove", "Team Wiki"}},
      {.name = "shortcut name of 80",
       .action = "REMOVE_WEB_SHORTCUT",
       .package_name = name80,
       .dry_run = true,
       .want_output = "DRY RUN: velm-web-shortcut [remove " + name80 + "]"},
      {.name = "shortcut name of 81",
       .action = "REMOVE_WEB_SHORTCUT",
       .package_name = name81,
       .want_error = "invalid shortcut name"},
      {.name = "shortcut name empty",
       .action = "ADD_WEB_SHORTCUT",
       .package_version = "https://x",
       .want_error = "invalid shortcut name"},
      {.name = "shortcut name with leading hyphen",
       .action = "ADD_WEB_SHORTCUT",
       .package_name = "-rf",
       .package_version = "https://x",
       .dry_run = true,
       .want_error = "invalid shortcut name"},
      {.name = "shortcut name with shell text",
       .action = "ADD_WEB_SHORTCUT",
       .package_name = "Wiki;rm -rf /",
       .package_version = "https://x",
       .want_error = "invalid shortcut name"},
      {.name = "shortcut name with line feed",
       .action = "REMOVE_WEB_SHORTCUT",
       .package_name = "Wiki\n",
       .want_error = "invalid shortcut name"},
      {.name = "shortcut name with look-alike letter",
       .action = "REMOVE_WEB_SHORTCUT",
       .package_name = "Wiki\xD0\xB0",
       .want_error = "invalid shortcut name"},
      {.name = "shortcut name checked before URL",
       .action = "ADD_WEB_SHORTCUT",
       .package_name = "Bad/Name",
       .package_version = "http://x",
       .want_error = "invalid shortcut name"},
      {.name = "shortcut URL plain http",
       .action = "ADD_WEB_SHORTCUT",
       .package_name = "Wiki",
       .package_version = "http://wiki",
       .want_error = "managed shortcut URL must use HTTPS"},
      {.name = "shortcut URL upper-case scheme",
       .action = "ADD_WEB_SHORTCUT",
       .package_name = "Wiki",
       .package_version = "HTTPS://wiki",
       .dry_run = true,
       .want_error = "managed shortcut URL must use HTTPS"},
      {.name = "shortcut URL shorter than the scheme",
       .action = "ADD_WEB_SHORTCUT",
       .package_name = "Wiki",
       .package_version = "https:/",
       .want_error = "managed shortcut URL must use HTTPS"},
      {.name = "shortcut URL with leading space",
       .action = "ADD_WEB_SHORTCUT",
       .package_name = "Wiki",
       .package_version = " https://x",
       .want_error = "managed shortcut URL must use HTTPS"},
      // Reinstall and reboot.
      {.name = "reinstall dry run",
       .action = "REINSTALL_CORVANE",
       .dry_run = true,
       .want_output =
           "DRY RUN: download checksum-verified latest Corvane packages and install them"},
      {.name = "reboot dry run",
       .action = "REBOOT",
       .dry_run = true,
       .want_output = "DRY RUN: schedule system reboot"},
      {.name = "reboot",
       .action = "REBOOT",
       .package_name = "-x",
       .package_version = "-y",
       .want_output = "Restart accepted; the computer will reboot in about 5 seconds.",
       .program = "systemd-run",
       .want_args = {"--unit=velm-corvane-reboot-1700000000", "--on-active=5s",
                     "/usr/bin/systemctl", "reboot"}},
      {.name = "warned reboot",
       .action = "REBOOT",
       .reboot_warning_minutes = 10,
       .want_output = "Restart scheduled for 2023-11-14T22:23:20Z (in 10 minutes); logged-in "
                      "users were warned. Cancel at the machine with shutdown -c.",
       .program = "shutdown",
       .want_args = {"-r", "+10",
                     "The administrator has requested a restart of this computer through the "
                     "management service. Save your work."}},
      {.name = "warned reboot dry run",
       .action = "REBOOT",
       .dry_run = true,
       .reboot_warning_minutes = 1,
       .want_output = "DRY RUN: shutdown [-r +1 The administrator has requested a restart of "
                      "this computer through the management service. Save your work.]"},
      {.name = "install waits for the dpkg lock",
       .action = "INSTALL_PACKAGE",
       .package_name = "vim",
       .allowlist = kVimOnly,
       .apt_lock_timeout_seconds = 300,
       .want_output = "apt-get ran\n",
       .program = "apt-get",
       .want_args = {"-o", "DPkg::Lock::Timeout=300", "install", "-y", "--no-install-recommends",
                     "vim"}},
      {.name = "remove dry run shows the lock wait",
       .action = "REMOVE_PACKAGE",
       .package_name = "vim",
       .allowlist = kVimOnly,
       .dry_run = true,
       .apt_lock_timeout_seconds = 3600,
       .want_output = "DRY RUN: apt-get [-o DPkg::Lock::Timeout=3600 remove -y vim]"},
      // The allowlist gate.
      {.name = "lower-case reboot is gated",
       .action = "reboot",
       .allowlist = kVimOnly,
       .want_error = "package \"\" is not allowlisted"},
      {.name = "unknown action with unlisted package",
       .action = "PURGE",
       .package_name = "nano",
       .allowlist = kVimOnly,
       .want_error = "package \"nano\" is not allowlisted"},
      {.name = "unknown action with listed package",
       .action = "PURGE",
       .package_name = "vim",
       .allowlist = kVimOnly,
       .dry_run = true,
       .want_error = "unsupported action \"PURGE\""},
      {.name = "unknown action quoted with escapes",
       .action = "REMOVE_PACKAGE\n",
       .package_name = "vim",
       .allowlist = kVimOnly,
       .want_error = "unsupported action \"REMOVE_PACKAGE\\n\""},
      {.name = "empty allowlist",
       .action = "INSTALL_PACKAGE",
       .package_name = "vim",
       .allowlist = Args{},
       .want_error = "package \"vim\" is not allowlisted"},
      {.name = "absent allowlist",
       .action = "REMOVE_PACKAGE",
       .package_name = "vim",
       .want_error = "package \"vim\" is not allowlisted"},
      {.name = "upper-case entry never matches",
       .action = "INSTALL_PACKAGE",
       .package_name = "Vim",
       .allowlist = Args{"Vim"},
       .want_error = "package \"Vim\" is not allowlisted"},
      {.name = "one-letter entry never matches",
       .action = "INSTALL_PACKAGE",
       .package_name = "r",
       .allowlist = Args{"r"},
       .want_error = "package \"r\" is not allowlisted"},
      {.name = "trailing line feed",
       .action = "INSTALL_PACKAGE",
       .package_name = "vim\n",
       .allowlist = Args{"vim\n", "vim"},
       .want_error = "package \"vim\\n\" is not allowlisted"},
      {.name = "entries are not trimmed",
       .action = "INSTALL_PACKAGE",
       .package_name = "vim",
       .allowlist = Args{" vim", "vim "},
       .want_error = "package \"vim\" is not allowlisted"},
      {.name = "option as package",
       .action = "INSTALL_PACKAGE",
       .package_name = "-oAPT::Get::Trivial-Only=false",
       .allowlist = Args{"-oAPT::Get::Trivial-Only=false"},
       .want_error = "package \"-oAPT::Get::Trivial-Only=false\" is not allowlisted"},
      {.name = "long package name",
       .action = "REMOVE_PACKAGE",
       .package_name = long_name,
       .allowlist = Args{long_name},
       .want_error = "package \"" + long_name + "\" is not allowlisted"},
      // Packages.
      {.name = "install bare name dry run",
       .action = "INSTALL_PACKAGE",
       .package_name = "vim",
       .allowlist = kVimOnly,
       .dry_run = true,
       .want_output = "DRY RUN: apt-get [install -y --no-install-recommends vim]"},
      {.name = "install with version",
       .action = "INSTALL_PACKAGE",
       .package_name = "vim",
       .package_version = "2:9.1.0016-1",
       .allowlist = kVimOnly,
       .want_output = "apt-get ran\n",
       .program = "apt-get",
       .want_args = {"install", "-y", "--no-install-recommends", "vim=2:9.1.0016-1"}},
      {.name = "update is install",
       .action = "UPDATE_PACKAGE",
       .package_name = "htop",
       .package_version = "3.2.2-2~bpo12+1_x",
       .allowlist = kVimOnly,
       .want_output = "apt-get ran\n",
       .program = "apt-get",
       .want_args = {"install", "-y", "--no-install-recommends", "htop=3.2.2-2~bpo12+1_x"}},
      {.name = "update dry run",
       .action = "UPDATE_PACKAGE",
       .package_name = "htop",
       .allowlist = kVimOnly,
       .dry_run = true,
       .want_output = "DRY RUN: apt-get [install -y --no-install-recommends htop]"},
      {.name = "version with space",
       .action = "INSTALL_PACKAGE",
       .package_name = "vim",
       .package_version = "9.1 beta",
       .allowlist = kVimOnly,
       .want_error = "invalid package version"},
      {.name = "version with space in dry run",
       .action = "UPDATE_PACKAGE",
       .package_name = "vim",
       .package_version = "9.1 beta",
       .allowlist = kVimOnly,
       .dry_run = true,
       .want_error = "invalid package version"},
      {.name = "version with leading hyphen",
       .action = "INSTALL_PACKAGE",
       .package_name = "vim",
       .package_version = "-1",
       .allowlist = kVimOnly,
       .want_error = "invalid package version"},
      {.name = "version ending in hyphen (apt-get would remove)",
       .action = "INSTALL_PACKAGE",
       .package_name = "vim",
       .package_version = "2:9.0-",
       .allowlist = kVimOnly,
       .want_error = "invalid package version"},
      {.name = "version with slash",
       .action = "INSTALL_PACKAGE",
       .package_name = "vim",
       .package_version = "1/../2",
       .allowlist = kVimOnly,
       .want_error = "invalid package version"},
      {.name = "version of 102 bytes",
       .action = "INSTALL_PACKAGE",
       .package_name = "vim",
       .package_version = std::string(102, '1'),
       .allowlist = kVimOnly,
       .want_error = "invalid package version"},
      {.name = "remove ignores the version",
       .action = "REMOVE_PACKAGE",
       .package_name = "vim",
       .package_version = "; not a version!",
       .allowlist = kVimOnly,
       .want_output = "apt-get ran\n",
       .program = "apt-get",
       .want_args = {"remove", "-y", "vim"}},
      {.name = "remove dry run",
       .action = "REMOVE_PACKAGE",
       .package_name = "vim",
       .allowlist = kVimOnly,
       .dry_run = true,
       .want_output = "DRY RUN: apt-get [remove -y vim]"},
      // Wallpaper arguments are checked before anything is fetched.
      {.name = "wallpaper dry run",
       .action = "SET_WALLPAPER",
       .package_name = std::string(64, 'a'),
       .package_version = "https://img.example/a.png",
       .dry_run = true,
       .want_output = "DRY RUN: download verified wallpaper and apply it"},
      {.name = "wallpaper arguments swapped",
       .action = "SET_WALLPAPER",
       .package_name = "https://img.example/a.png",
       .package_version = std::string(64, 'a'),
       .dry_run = true,
       .want_error = "wallpaper URL must use HTTPS"},
  };
  // All cases share the fixture's fakes, so calls from earlier cases stay recorded.
  for (const DispatchCase& c : cases) {
    // Names the failing case in each message, since every case runs inside one test.
    SCOPED_TRACE(c.name);
    // A copy keeps one case's lock time-out and warning minutes out of the next.
    ExecutorEnv env = env_;
    env.apt_lock_timeout_seconds = c.apt_lock_timeout_seconds;
    env.reboot_warning_minutes = c.reboot_warning_minutes;
    // Taken before Run so the after-count isolates this case's calls.
    size_t calls_before = allCalls();
    ActionOutcome out =
        executor::Run(env, c.action, c.package_name, c.package_version, c.allowlist, c.dry_run);
    // Checked even for errors: a refusal before any program runs must return empty output.
    EXPECT_EQ(out.output, c.want_output);
    if (c.want_error) {
      ASSERT_TRUE(out.error.has_value());
      EXPECT_EQ(out.error->message(), *c.want_error);
    } else {
      // The streamed message is evaluated only when the expectation fails, that is when an error
      // is present, so the dereference is reached only then.
      EXPECT_FALSE(out.error.has_value()) << out.error->message();
    }
    // No program expected: the total must not move, which also shows dry-run cases start nothing.
    if (c.program == nullptr) {
      EXPECT_EQ(allCalls(), calls_before) << "no program may run";
    } else {
      // Exactly one new call, and it must carry the expected arguments.
      EXPECT_EQ(allCalls(), calls_before + 1);
      auto calls = fakes_.Calls(c.program);
      // Guards calls.back(), which must not be used on an empty vector.
      ASSERT_FALSE(calls.empty());
      EXPECT_EQ(calls.back(), c.want_args);
    }
  }
}

// Failed or unfound programs: the outcome carries whatever the program printed plus its error, and
// the reboot wraps that error with a cause.
TEST_F(RunTest, ProgramFailuresReturnOutputAndError) {
  // Each row names the program to fake, its shell script and the command that leads to it.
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
      {.name = "apt-get exit status",
       .program = "apt-get",
       .script = "printf 'E: Unable to locate package\\n'; exit 100",
       .action = "INSTALL_PACKAGE",
       .package_name = "vim",
       .package_version = "",
       .want_output = "E: Unable to locate package\n",
       .want_error = "exit status 100",
       .want_cause = nullptr},
      {.name = "output and error streams together",
       .program = "apt-get",
       .script = "printf 'a\\n'; printf 'b\\n' >&2; printf 'c'; exit 1",
       .action = "REMOVE_PACKAGE",
       .package_name = "vim",
       .package_version = "",
       .want_output = "a\nb\nc",
       .want_error = "exit status 1",
       .want_cause = nullptr},
      {.name = "shortcut killed",
       .program = "velm-web-shortcut",
       .script = "printf partial; kill -KILL $$",
       .action = "REMOVE_WEB_SHORTCUT",
       .package_name = "Wiki",
       .package_version = "",
       .want_output = "partial",
       .want_error = "signal: killed",
       .want_cause = nullptr},
      {.name = "apt-get missing",
       .program = "apt-get",
       .script = "",
       .action = "INSTALL_PACKAGE",
       .package_name = "vim",
       .package_version = "",
       .want_output = "",
       .want_error = "exec: \"apt-get\": executable file not found in $PATH",
       .want_cause = nullptr},
      {.name = "reboot refused",
       .program = "systemd-run",
       .script = "printf 'Failed to start transient timer unit\\n'; exit 1",
       .action = "REBOOT",
       .package_name = "",
       .package_version = "",
       .want_output = "Failed to start transient timer unit\n",
       .want_error = "schedule reboot: exit status 1",
       .want_cause = "exit status 1"},
      {.name = "systemd-run missing",
       .program = "systemd-run",
       .script = "",
       .action = "REBOOT",
       .package_name = "",
       .package_version = "",
       .want_output = "",
       .want_error = "schedule reboot: exec: \"systemd-run\": executable file not found in $PATH",
       .want_cause = "exec: \"systemd-run\": executable file not found in $PATH"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh set of fakes for each case, holding at most the one program the case needs.
    testing::FakePrograms fakes;
    // An empty script adds no fake, and the case then expects the not-found error.
    if (*c.script != '\0') fakes.Add(c.program, c.script);
    ActionOutcome out =
        executor::Run(env_, c.action, c.package_name, c.package_version, kVimOnly, false);
    // Output survives failure: apt-get's message, both streams interleaved in order, or what was
    // printed before the kill.
    EXPECT_EQ(out.output, c.want_output);
    ASSERT_TRUE(out.error.has_value());
    // The top-level message: the bare program error, or for REBOOT the "schedule reboot: " prefix
    // before it.
    EXPECT_EQ(out.error->message(), c.want_error);
    // Only the reboot cases wrap; their cause must be the bare program error.
    if (c.want_cause != nullptr) {
      // Asserted first so a null cause is never dereferenced.
      ASSERT_NE(out.error->cause(), nullptr);
      EXPECT_EQ(out.error->cause()->message(), c.want_cause);
    }
  }
}

// A URL the shortcut program would receive cut at the NUL, as "https://ok.example/", reporting
// success for an address the server never sent.
TEST_F(RunTest, AnArgumentWithANulByteFailsTheCommand) {
  using namespace std::string_literals;
  // The s suffix keeps the bytes after the NUL in the std::string; a plain literal would end at
  // it.
  ActionOutcome out = executor::Run(env_, "ADD_WEB_SHORTCUT", "Wiki", "https://ok.example/\0evil"s,
                                    std::nullopt, false);
  // Nothing was printed because the program never started.
  EXPECT_EQ(out.output, "");
  ASSERT_TRUE(out.error.has_value());
  // The failure comes from starting the program, with the fake's directory in the message, not
  // from the shortcut program's own checks.
  EXPECT_EQ(out.error->message(),
            "fork/exec " + fakes_.dir() + "/velm-web-shortcut: invalid argument");
}

// ActionNames lists what Run dispatches: each name reaches its action (in dry-run mode, so nothing
// runs), and no other name does.
TEST_F(RunTest, ActionNamesAreTheActionsRunKnows) {
  // vim is listed so gated names pass allowed() and reach their handler.
  const std::optional<std::vector<std::string>> allow = std::vector<std::string>{"vim"};
  const std::vector<std::string_view> names = ActionNames();
  ASSERT_FALSE(names.empty());
  for (std::string_view name : names) {
    // Dry run with an empty version: some handlers refuse these arguments, but any error must come
    // from the action, never from the lookup.
    ActionOutcome out = executor::Run(env_, name, "vim", "", allow, /*dryRun=*/true);
    if (out.error) {
      EXPECT_EQ(out.error->message().find("unsupported action"), std::string::npos) << name;
    }
  }
  // Unknown, lower-case and trailing-space names with a listed package all reach the
  // unsupported-action error.
  for (std::string_view other : {"PURGE", "reboot", "INSTALL_PACKAGE "}) {
    ActionOutcome out = executor::Run(env_, other, "vim", "", allow, /*dryRun=*/true);
    ASSERT_TRUE(out.error) << other;
    // The name is quoted back as given, so a trailing space shows inside the quotes.
    EXPECT_EQ(out.error->message(), "unsupported action \"" + std::string(other) + "\"");
  }
  // Dry run throughout, so neither loop started a fake.
  EXPECT_EQ(allCalls(), 0u);
}

// Dry-run texts show argument lists without quoting, so the exact arguments cannot be read back
// from them.
TEST(FormatArgumentList, JoinsWithoutQuoting) {
  // No arguments still give the brackets.
  EXPECT_EQ(FormatArgumentList({}), "[]");
  // The empty last argument leaves a trailing space, and the space in "Team Wiki" cannot be told
  // from a separator.
  EXPECT_EQ(FormatArgumentList({"remove", "Team Wiki", ""}), "[remove Team Wiki ]");
}

}  // namespace
}  // namespace velm::executor
