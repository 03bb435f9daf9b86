/*
 * Tests the local commands at two levels. Some tests call EnrollmentStateLine,
 * FormatSnapshotFields and RunLocalCommand directly with standard output and error captured.
 * Others run the built agent binary as a child process to check exit statuses, which stream each
 * text goes to, flag parsing and check-config results. LocalCommandTest gives each test a fresh
 * temporary state directory and a run directory that does not exist. Configuration files are
 * written per case and read back afterwards to show the commands left them unchanged.
 */
#include "cmd/velm-health-agent/cli.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <limits>

#include "cmd/velm-health-agent/flags.h"
#include "internal/testing/child_process.h"
#include "internal/testing/fd_capture.h"
#include "internal/testing/log_line.h"
#include "internal/testing/temp_dir.h"
#include "version.h"

namespace velm::driver {
namespace {

using ::testing::ContainsRegex;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using velm::testing::FdCapture;
using velm::testing::LogLine;
using velm::testing::ScopedTempDir;
using velm::testing::WriteTestFile;

// Each row sets five configuration fields and expects one line. The rows cover credentials taking
// precedence over a pending enrollment, a pending enrollment with an empty code and expiry, a
// device ID without a secret, an empty configuration, and quotes and backslashes passing through
// raw.
TEST(EnrollmentStateLineTest, FirstMatchingRowWins) {
  static const struct {
    const char* device_id;
    const char* secret;
    const char* enrollment_id;
    const char* code;
    const char* expiry;
    const char* line;
  } cases[] = {
      {.device_id = "dev-1",
       .secret = "s3cret",
       .enrollment_id = "",
       .code = "",
       .expiry = "",
       .line = "ONLINE configuration present; device_id=dev-1\n"},
      // Credentials win over a leftover enrollment; the secret is never printed.
      {.device_id = "dev-1",
       .secret = "s3cret",
       .enrollment_id = "enr-1",
       .code = "ABC",
       .expiry = "x",
       .line = "ONLINE configuration present; device_id=dev-1\n"},
      {.device_id = "dev-1",
       .secret = "",
       .enrollment_id = "enr-1",
       .code = "ABC-123",
       .expiry = "2026-12-15T05:00:00Z",
       .line = "PENDING; registration_code=ABC-123; expires_at=2026-12-15T05:00:00Z\n"},
      {.device_id = "",
       .secret = "s3cret",
       .enrollment_id = "enr-1",
       .code = "",
       .expiry = "",
       .line = "PENDING; registration_code=; expires_at=\n"},
      {.device_id = "dev-1",
       .secret = "",
       .enrollment_id = "",
       .code = "ABC",
       .expiry = "x",
       .line = "NOT ENROLLED\n"},
      {.device_id = "",
       .secret = "",
       .enrollment_id = "",
       .code = "",
       .expiry = "",
       .line = "NOT ENROLLED\n"},
      // Texts go in raw: no quoting or escaping.
      {.device_id = "a \"b\"\\n",
       .secret = "s",
       .enrollment_id = "",
       .code = "",
       .expiry = "",
       .line = "ONLINE configuration present; device_id=a \"b\"\\n\n"},
  };
  // A fresh Config for each row, so no field carries over between cases.
  for (const auto& c : cases) {
    config::Config config;
    config.DeviceID = c.device_id;
    config.DeviceSecret = c.secret;
    config.EnrollmentID = c.enrollment_id;
    config.EnrollmentCode = c.code;
    config.EnrollmentExpiry = c.expiry;
    EXPECT_EQ(EnrollmentStateLine(config), c.line);
  }
}

// Chosen to stress the format: a hostname with a space, an OS text with braces, a negative memory
// value, a float that prints in exponent form and empty texts. Hardware, Reliability and Security
// are filled by position, so their values follow the field order that the expected line shows.
health::Snapshot sampleSnapshot() {
  health::Snapshot s;
  s.Hostname = "desk 7";
  s.OS = "Corvane {2.1}";
  s.Arch = "amd64";
  s.Kernel = "6.1.0-18-amd64";
  s.UptimeSeconds = 345;
  s.MemoryTotalMB = 15935;
  s.MemoryUsedMB = -7146;
  s.DiskTotalGB = 465.25;
  s.DiskFreeGB = 1e6;
  s.CorvaneVersion = "";
  s.AgentVersion = VELM_VERSION;
  s.Hardware = {"", "", "", "", 4};
  s.Reliability = {0, 3, 1};
  s.Security = {"warning", "unknown", true, false, true, false, true, 2};
  s.CollectedAt = "2026-12-15T04:50:39Z";
  return s;
}

// Compares the whole line, so any change in field order, separator or number format fails here.
// VELM_VERSION is spliced between the string literals at compile time.
TEST(FormatSnapshotFieldsTest, WholeLine) {
  EXPECT_EQ(FormatSnapshotFields(sampleSnapshot()),
            "{Hostname:desk 7 OS:Corvane {2.1} Arch:amd64 Kernel:6.1.0-18-amd64 "
            "UptimeSeconds:345 MemoryTotalMB:15935 MemoryUsedMB:-7146 DiskTotalGB:465.25 "
            "DiskFreeGB:1e+06 CorvaneVersion: AgentVersion:" VELM_VERSION
            " "
            "Hardware:{Manufacturer: Model: BIOSVersion: CPUModel: CPUCores:4} "
            "Reliability:{FailedServiceCount:0 CriticalEventCount:3 CrashCount:1} "
            "Security:{Status:warning SecureBoot:unknown FirewallActive:true "
            "RootDiskEncrypted:false KernelTainted:true SecurityUpdatesEnabled:false "
            "AgentConfigProtected:true FindingCount:2} CollectedAt:2026-12-15T04:50:39Z}\n");
}

// A default Snapshot prints zeroes, false and empty texts in every field. The second half sets the
// most negative int64, NaN and negative infinity. It also puts a newline and a tab in the
// hostname, and they appear unescaped, so the line can contain a raw newline.
TEST(FormatSnapshotFieldsTest, EmptySnapshotAndEdgeValues) {
  health::Snapshot s;
  EXPECT_EQ(FormatSnapshotFields(s),
            "{Hostname: OS: Arch: Kernel: UptimeSeconds:0 MemoryTotalMB:0 MemoryUsedMB:0 "
            "DiskTotalGB:0 DiskFreeGB:0 CorvaneVersion: AgentVersion: "
            "Hardware:{Manufacturer: Model: BIOSVersion: CPUModel: CPUCores:0} "
            "Reliability:{FailedServiceCount:0 CriticalEventCount:0 CrashCount:0} "
            "Security:{Status: SecureBoot: FirewallActive:false RootDiskEncrypted:false "
            "KernelTainted:false SecurityUpdatesEnabled:false AgentConfigProtected:false "
            "FindingCount:0} CollectedAt:}\n");

  s.UptimeSeconds = std::numeric_limits<int64_t>::min();
  s.DiskTotalGB = std::nan("");
  s.DiskFreeGB = -std::numeric_limits<double>::infinity();
  s.Hostname = "a\nb\tc";
  std::string line = FormatSnapshotFields(s);
  EXPECT_THAT(line, HasSubstr("{Hostname:a\nb\tc OS:"));
  EXPECT_THAT(line, HasSubstr(" UptimeSeconds:-9223372036854775808 "));
  EXPECT_THAT(line, HasSubstr(" DiskTotalGB:NaN DiskFreeGB:-Inf "));
}

// Runs one command word in process with both standard output and standard error captured.
class LocalCommandTest : public ::testing::Test {
 protected:
  struct Output {
    int status;
    std::string out;
    std::string err;
  };
  // The collector returns sampleSnapshot, the state directory is the test's temporary directory,
  // and the run directory does not exist.
  Output run(std::string_view word, const std::string& config_path) {
    FdCapture out(STDOUT_FILENO);
    FdCapture err(STDERR_FILENO);
    int status = RunLocalCommand(
        word, config_path, dir_.path(), [] { return sampleSnapshot(); }, "/nonexistent/velm-run");
    std::string err_text = err.Finish();
    return {status, out.Finish(), err_text};
  }
  ScopedTempDir dir_;
};

// Each configuration is tried with both status and enroll-status, which must print the same line
// with nothing on stderr. The third case has an upper-case API_URL key and a negative
// poll_seconds, yet it loads and reports NOT ENROLLED.
TEST_F(LocalCommandTest, StatusReadsTheConfiguration) {
  static const struct {
    const char* json;
    const char* line;
  } cases[] = {
      {R"({"api_url":"https://m.example","device_id":"d-9","device_secret":"x"})",
       "ONLINE configuration present; device_id=d-9\n"},
      {R"({"api_url":"https://m.example","enrollment_id":"e","enrollment_code":"K-1",)"
       R"("enrollment_expires_at":"soon"})",
       "PENDING; registration_code=K-1; expires_at=soon\n"},
      {R"({"API_URL":"https://m.example","poll_seconds":-3})", "NOT ENROLLED\n"},
  };
  std::string path = dir_.Join("agent.json");
  for (const auto& c : cases) {
    WriteTestFile(path, c.json, 0600);
    for (std::string_view word : {"status", "enroll-status"}) {
      Output got = run(word, path);
      EXPECT_EQ(got.status, 0) << c.json;
      EXPECT_EQ(got.out, c.line) << c.json;
      EXPECT_EQ(got.err, "") << c.json;
    }
    // Local commands never write the agent's files.
    EXPECT_EQ(velm::testing::ReadTestFile(path), c.json);
  }
}

// Four load failures: a missing file, a file without api_url, truncated JSON, and an empty path,
// which the expected message shows as "open ?". Each must exit with 1, print nothing on stdout and
// log a line matching LogLine's pattern.
TEST_F(LocalCommandTest, StatusLogsLoadErrorsAndFails) {
  std::string missing = dir_.Join("missing.json");
  std::string no_url = dir_.Join("no-url.json");
  std::string broken = dir_.Join("broken.json");
  WriteTestFile(no_url, R"({"allowed_packages":["vim"]})");
  WriteTestFile(broken, R"({"api_url":)");
  const struct {
    std::string path;
    std::string message;
  } cases[] = {
      {missing, "open " + missing + ": no such file or directory"},
      {no_url, "api_url is required"},
      {broken, "unexpected end of JSON input"},
      {"", "open ?: no such file or directory"},
  };
  for (const auto& c : cases) {
    Output got = run("status", c.path);
    EXPECT_EQ(got.status, 1) << c.path;
    EXPECT_EQ(got.out, "") << c.path;
    EXPECT_THAT(got.err, MatchesRegex(LogLine(c.message))) << c.path;
  }
}

// health is compared with the formatter's own output rather than a literal, so it only checks that
// the collector's snapshot is what gets printed. The rejected words are a different case, an empty
// word, a lone dash, a longer word and a trailing space; each exits with 2.
TEST_F(LocalCommandTest, HealthVersionAndUnknownWords) {
  Output health = run("health", dir_.Join("unused.json"));
  EXPECT_EQ(health.status, 0);
  EXPECT_EQ(health.out, FormatSnapshotFields(sampleSnapshot()));

  Output version = run("version", "");
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, VELM_VERSION "\n");
  EXPECT_EQ(version.err, "");

  for (std::string_view word : {"Status", "", "-", "versions", "status "}) {
    Output got = run(word, "");
    EXPECT_EQ(got.status, 2) << word;
    EXPECT_EQ(got.out, "") << word;
    EXPECT_EQ(got.err, "usage: velm-health-agent [status|enroll-status|health|version]\n") << word;
  }
}

// The real binary: exit statuses, and what goes to which stream.
TEST(AgentBinaryTest, ExitStatusesAndStreams) {
  ScopedTempDir dir;
  std::string pending = dir.Join("pending.json");
  WriteTestFile(pending, R"({"api_url":"http://127.0.0.1:9","enrollment_id":"e-1",)"
                         R"("enrollment_code":"C-7","enrollment_expires_at":"later"})");
  std::string missing = dir.Join("missing.json");
  // The usage line is a regular expression here, so its brackets and bars are escaped.
  const std::string usage_line =
      "usage: velm-health-agent \\[status\\|enroll-status\\|health\\|version\\]\n";
  // The cases show that words after the first are ignored, that -- ends the flags, and that
  // -config works both as -config PATH and as --config=PATH. They also show that -once false takes
  // "false" as the command word rather than as the flag's value, which produces the usage error.
  const struct {
    std::vector<std::string> args;
    int status;
    std::string out;
    std::string err;  // a regular expression
  } cases[] = {
      {.args = {"version"}, .status = 0, .out = VELM_VERSION "\n", .err = ""},
      {.args = {"--", "version"}, .status = 0, .out = VELM_VERSION "\n", .err = ""},
      {.args = {"-once", "version", "extra"}, .status = 0, .out = VELM_VERSION "\n", .err = ""},
      {.args = {"-config", pending, "status", "more", "words"},
       .status = 0,
       .out = "PENDING; registration_code=C-7; expires_at=later\n",
       .err = ""},
      {.args = {"--config=" + pending, "enroll-status"},
       .status = 0,
       .out = "PENDING; registration_code=C-7; expires_at=later\n",
       .err = ""},
      {.args = {"-config", missing, "status"},
       .status = 1,
       .out = "",
       .err = LogLine("open " + missing + ": no such file or directory")},
      // No word left: the service path, which fails to load the configuration.
      {.args = {"-config", missing, "--"},
       .status = 1,
       .out = "",
       .err = LogLine("open " + missing + ": no such file or directory")},
      {.args = {"-once", "false"}, .status = 2, .out = "", .err = usage_line},
      {.args = {"Status"}, .status = 2, .out = "", .err = usage_line},
      {.args = {""}, .status = 2, .out = "", .err = usage_line},
      {.args = {"-"}, .status = 2, .out = "", .err = usage_line},
  };
  for (const auto& c : cases) {
    std::string label = ::testing::PrintToString(c.args);
    // argv0 is set to "agent", which fixes the program name the child sees.
    velm::testing::ChildResult got =
        velm::testing::RunChild(VELM_AGENT_BINARY, c.args, {.argv0 = "agent"});
    EXPECT_EQ(got.exit_status, c.status) << label;
    EXPECT_EQ(got.out, c.out) << label;
    // err must match the whole regular expression, so an empty pattern requires an empty stderr.
    EXPECT_THAT(got.err, MatchesRegex(c.err)) << label << ": " << got.err;
  }
}

// check-config through the real binary: what it prints on which stream, and the exit statuses an
// installer or a configuration management run acts on.
TEST(AgentBinaryTest, CheckConfigExitStatuses) {
  ScopedTempDir dir;
  // A fixed key text copied into every file, so that only the part under test differs between
  // them.
  const std::string key = "rVJ2MjJ/zHVM5LjTkMa7Jn15VkWkg05XTbFy9Iavql8=";
  const std::string clean = dir.Join("clean.json");
  WriteTestFile(
      clean, R"({"api_url":"https://m.example","server_public_key_b64":")" + key + R"("})", 0600);
  const std::string noted = dir.Join("noted.json");
  WriteTestFile(noted,
                R"({"api_url":"https://m.example","server_public_key_b64":")" + key +
                    R"(","allowed_packages":["velm-health-agent"]})",
                0600);
  const std::string warned = dir.Join("warned.json");
  WriteTestFile(
      warned,
      R"({"api_url":"https://m.example","server_public_key_b64":")" + key + R"(","dry-run":true})",
      0600);
  const std::string broken = dir.Join("broken.json");
  WriteTestFile(broken, "{\n  \"api_url\": \"https://m.example\",\n}", 0600);
  const std::string missing = dir.Join("missing.json");
  // Each expected output starts with the path and, when there is a position, line:column. A file
  // with only a note still exits 0, warnings alone exit 2, and errors and a missing file exit 1.
  // All of it goes to stdout and stderr stays empty.
  const struct {
    std::string path;
    int status;
    std::string out;  // a regular expression
  } cases[] = {
      {.path = clean, .status = 0, .out = clean + ": no problems found\n"},
      {.path = noted,
       .status = 0,
       .out = noted + ":1:123: note: allowed_packages holds the agent's own package[^\n]*\n"},
      {.path = warned,
       .status = 2,
       .out = warned + R"(:1:103: warning: unknown key "dry-run" \(did you mean "dry_run"\?\))" +
              "\n"},
      {.path = broken,
       .status = 1,
       .out = broken + ":3:1: error: syntax error: invalid character '}'; expected [^\n]*\n"},
      {.path = missing,
       .status = 1,
       .out = missing + ": error: open " + missing + ": no such file or directory\n"},
  };
  for (const auto& c : cases) {
    // Each case runs once with -config PATH and once with -config=PATH plus an extra word, and
    // both must give the same result.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"-config", c.path, "check-config"},
          std::vector<std::string>{"-config=" + c.path, "check-config", "extra"}}) {
      velm::testing::ChildResult got =
          velm::testing::RunChild(VELM_AGENT_BINARY, args, {.argv0 = "agent"});
      EXPECT_EQ(got.exit_status, c.status) << c.path;
      // The whole output must match, so each case allows exactly one problem line.
      EXPECT_THAT(got.out, MatchesRegex(c.out)) << got.out;
      EXPECT_EQ(got.err, "") << c.path;
    }
  }
  // Nothing was written.
  EXPECT_EQ(velm::testing::ReadTestFile(broken), "{\n  \"api_url\": \"https://m.example\",\n}");
}

// Runs the binary with help, compares the output with HelpText computed in this process, then
// checks the listed words, including the default configuration path.
TEST(AgentBinaryTest, HelpNamesTheWordsTheFlagsAndTheManual) {
  velm::testing::ChildResult got =
      velm::testing::RunChild(VELM_AGENT_BINARY, {"help"}, {.argv0 = "agent"});
  EXPECT_EQ(got.exit_status, 0);
  EXPECT_EQ(got.out, HelpText());
  EXPECT_EQ(got.err, "");
  for (const char* word : {"status", "enroll-status", "health", "check-config", "version", "help",
                           "-config", "-once", "man 8 velm-health-agent",
                           "man 5 velm-health-agent.json", "/etc/velm-corvane/agent.json"}) {
    EXPECT_THAT(got.out, HasSubstr(word));
  }
}

// argv0 holds a space and a directory, so UsageText is checked with an awkward program name. Help
// flags exit 0 with the usage on stderr even when a word follows them. Flag errors print their
// message before the usage and exit 2, and nothing goes to stdout.
TEST(AgentBinaryTest, UsageTextAndFlagErrors) {
  const std::string argv0 = "./some dir/agent-under-test";
  const std::string usage = UsageText(argv0);
  const struct {
    std::vector<std::string> args;
    int status;
    std::string err;
  } cases[] = {
      {.args = {"-h"}, .status = 0, .err = usage},
      {.args = {"-help"}, .status = 0, .err = usage},
      {.args = {"--help", "status"}, .status = 0, .err = usage},
      {.args = {"-x"}, .status = 2, .err = "flag provided but not defined: -x\n" + usage},
      {.args = {"-config"}, .status = 2, .err = "flag needs an argument: -config\n" + usage},
      {.args = {"-once=maybe"},
       .status = 2,
       .err = "invalid boolean value \"maybe\" for -once: parse error\n" + usage},
      {.args = {"---once"}, .status = 2, .err = "bad flag syntax: ---once\n" + usage},
  };
  for (const auto& c : cases) {
    std::string label = ::testing::PrintToString(c.args);
    velm::testing::ChildResult got =
        velm::testing::RunChild(VELM_AGENT_BINARY, c.args, {.argv0 = argv0});
    EXPECT_EQ(got.exit_status, c.status) << label;
    EXPECT_EQ(got.out, "") << label;
    EXPECT_EQ(got.err, c.err) << label;
  }
}

// Only the relation to the temporary file is checked: the output must not show that file's empty
// pending line, and stderr must not name its path. Nothing is asserted about the default path's
// contents, so the test does not depend on whether that file exists.
TEST(AgentBinaryTest, FlagsAfterTheWordAreNotParsed) {
  ScopedTempDir dir;
  std::string pending = dir.Join("pending.json");
  WriteTestFile(pending, R"({"api_url":"http://127.0.0.1:9","enrollment_id":"e-1"})");
  // The path after the word is ignored: the default path is read instead, whatever it holds.
  velm::testing::ChildResult got = velm::testing::RunChild(
      VELM_AGENT_BINARY, {"status", "-config", pending}, {.argv0 = "agent"});
  EXPECT_THAT(got.out, ::testing::Not(HasSubstr("PENDING; registration_code=;")));
  EXPECT_THAT(got.err, ::testing::Not(HasSubstr(pending)));
}

// Uses the real collector, so only the shape is checked. It expects one line with the field order,
// an Arch of amd64, the AgentVersion text, sub-records in braces, and a timestamp made only of
// digits, T, Z, colons and dashes.
TEST(AgentBinaryTest, HealthPrintsOneLine) {
  velm::testing::ChildResult got =
      velm::testing::RunChild(VELM_AGENT_BINARY, {"health"}, {.argv0 = "agent"});
  EXPECT_EQ(got.exit_status, 0);
  EXPECT_THAT(got.out, MatchesRegex("\\{Hostname:[^\n]* Arch:amd64 [^\n]* AgentVersion:0\\.8\\.5 "
                                    "Hardware:\\{[^\n]*\\} CollectedAt:[0-9TZ:-]+\\}\n"));
  EXPECT_EQ(got.err, "");
}

}  // namespace
}  // namespace velm::driver
