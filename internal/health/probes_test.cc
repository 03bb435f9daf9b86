/*
 * Tests for the health probes: the pure helpers are driven by tables of cases, and the collectors
 * run against a FakeHost that places files under a temporary root and installs scripted programs.
 * Each case builds a fresh FakeHost, so files and programs never carry over from one case to the
 * next. Call order is checked through fake.Calls(), which lists each program run as one command
 * line, in order.
 */
#include "internal/health/probes.h"

#include <sched.h>
#include <unistd.h>

#include <filesystem>

#include "gtest/gtest.h"
#include "internal/health/fake_host_test_util.h"

namespace velm::health {
namespace {

using std::chrono::milliseconds;

// Trimming applies to the whole output before splitting, so only the first line loses its leading
// blanks and only the last its trailing ones. For example, "x\r\ny\r\n" gives "x\r" and "y". Lines
// holding only U+00A0 or U+3000 count as blank too.
TEST(ProbesTest, NonBlankLines) {
  static const struct {
    const char* output;
    std::vector<std::string> lines;
  } cases[] = {
      {"\n  \n\t\nfirst\n\n   \n second\n\n", {"first", " second"}},
      {"  lead\n  indented  \n", {"lead", "  indented"}},
      {"x\r\ny\r\n", {"x\r", "y"}},
      {"0 loaded units listed.\n", {"0 loaded units listed."}},
      {"\u00a0\n\u3000\nreal\n", {"real"}},
      {"", {}},
      {"\n\n", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(nonBlankLines(c.output), c.lines) << c.output;
}

// Output counts only when the program exits with 0 inside the 300 ms limit. The "killed" case
// prints "early" and is then killed, and yields nothing. A null body leaves the program
// uninstalled.
TEST(ProbesTest, CommandLinesCountsOnlyCleanRuns) {
  static const struct {
    const char* name;
    const char* body;  // nullptr: no such program
    size_t count;
  } cases[] = {
      {.name = "blank lines around two",
       .body = "printf '\\n  \\n\\t\\nfirst\\n\\n second\\n\\n'\n",
       .count = 2},
      {.name = "standard error ignored",
       .body = "echo noise >&2; echo out; echo more noise >&2\n",
       .count = 1},
      {.name = "non-zero exit", .body = "echo one; echo two; exit 1\n", .count = 0},
      {.name = "killed at the time-out", .body = "echo early\nexec sleep 5\n", .count = 0},
      {.name = "not installed", .body = nullptr, .count = 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHost fake;
    if (c.body != nullptr) fake.Program("velm-counted", c.body);
    EXPECT_EQ(commandLines("velm-counted", {"--arg"}, milliseconds(300)).size(), c.count);
  }
}

// Each count is a number of non-blank lines, not of lines in a particular format: "b.service x"
// still counts as a failed service, which makes 2. The blank line between e1 and e2 is skipped,
// which makes 3 events.
TEST(ProbesTest, ReliabilityRunsThreeProgramsInOrder) {
  FakeHost fake;
  fake.Program("systemctl", "printf 'a.service loaded failed failed A\\nb.service x\\n'\n");
  fake.Program("journalctl", "printf 'e1\\n\\ne2\\ne3\\n'\n");
  fake.Program("coredumpctl", "echo 'Mon 2026-12-14 1234 0 0 SIGSEGV present /usr/bin/x'\n");
  ReliabilityReport r = collectReliability(fake.host());
  EXPECT_EQ(r.FailedServiceCount, 2);
  EXPECT_EQ(r.CriticalEventCount, 3);
  EXPECT_EQ(r.CrashCount, 1);
  EXPECT_EQ(fake.Calls(),
            "systemctl --failed --no-legend --plain\n"
            "journalctl --since=-24h -p 0..3 --no-pager --output=short-monotonic\n"
            "coredumpctl --since=-24h --no-pager --no-legend\n");
}

// The firewall check tries ufw.service and then nftables.service with is-active. The updates check
// tries unattended-upgrades.service and then apt-daily-upgrade.timer with is-enabled. Each check
// stops at its first exit 0. The third case answers yes only to the other verb, so both checks
// fail and all four calls run.
TEST(ProbesTest, ServiceChecksStopAtTheFirstYes) {
  static const struct {
    const char* yes;  // "verb:unit" pairs the fake systemctl answers 0 for
    bool firewall, updates;
    const char* calls;
  } cases[] = {
      {.yes = "is-active:ufw.service|is-enabled:unattended-upgrades.service",
       .firewall = true,
       .updates = true,
       .calls = "systemctl is-active --quiet ufw.service\n"
                "systemctl is-enabled --quiet unattended-upgrades.service\n"},
      {.yes = "is-active:nftables.service|is-enabled:apt-daily-upgrade.timer",
       .firewall = true,
       .updates = true,
       .calls = "systemctl is-active --quiet ufw.service\n"
                "systemctl is-active --quiet nftables.service\n"
                "systemctl is-enabled --quiet unattended-upgrades.service\n"
                "systemctl is-enabled --quiet apt-daily-upgrade.timer\n"},
      {.yes = "is-enabled:ufw.service|is-active:unattended-upgrades.service",
       .firewall = false,
       .updates = false,
       .calls = "systemctl is-active --quiet ufw.service\n"
                "systemctl is-active --quiet nftables.service\n"
                "systemctl is-enabled --quiet unattended-upgrades.service\n"
                "systemctl is-enabled --quiet apt-daily-upgrade.timer\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.yes);
    FakeHost fake;
    // Output must go nowhere: a fake that prints a lot would otherwise fill a pipe.
    fake.Program("systemctl", std::string("head -c 200000 /dev/zero\ncase \"$1:$3\" in\n  ") +
                                  c.yes + ") exit 0;;\nesac\nexit 3\n");
    SecurityReport s = collectSecurity(fake.host());
    EXPECT_EQ(s.FirewallActive, c.firewall);
    EXPECT_EQ(s.SecurityUpdatesEnabled, c.updates);
    EXPECT_EQ(fake.Calls(), c.calls);
  }
}

// A check that is killed at its time limit counts as no, just like a non-zero exit.
TEST(ProbesTest, ServiceCheckKilledAtTheTimeOutIsNo) {
  FakeHost fake;
  fake.Program("systemctl", "exec sleep 5\n");
  EXPECT_FALSE(serviceActive("ufw.service", milliseconds(200)));
  EXPECT_FALSE(serviceEnabled("apt-daily-upgrade.timer", milliseconds(200)));
}

// "unsupported" means no SecureBoot variable exists, whether or not efivars exists. "unknown"
// means a variable exists but is unreadable or shorter than 5 bytes. Only the fifth byte decides:
// 1 gives enabled, and any other value gives disabled.
TEST(ProbesTest, SecureBoot) {
  const std::string var =
      "sys/firmware/efi/efivars/SecureBoot-8be4df61-93ca-11d2-aa0d-00e098032b8c";
  static const struct {
    const char* name;
    std::string bytes;  // "-": no efivars directory; "+": efivars without the variable
    const char* state;
  } cases[] = {
      {.name = "set", .bytes = std::string("\x06\0\0\0\x01", 5), .state = "enabled"},
      {.name = "set with more data",
       .bytes = std::string("\x06\0\0\0\x01\0", 6),
       .state = "enabled"},
      {.name = "clear", .bytes = std::string("\x06\0\0\0\0", 5), .state = "disabled"},
      {.name = "other value", .bytes = std::string("\x06\0\0\0\x02", 5), .state = "disabled"},
      {.name = "only the attribute word",
       .bytes = std::string("\x06\0\0\0", 4),
       .state = "unknown"},
      {.name = "empty", .bytes = "", .state = "unknown"},
      {.name = "no efivars", .bytes = "-", .state = "unsupported"},
      {.name = "efivars without it", .bytes = "+", .state = "unsupported"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHost fake;
    if (c.bytes == "+") {
      fake.File("sys/firmware/efi/efivars/Boot0000-8be4df61-93ca-11d2-aa0d-00e098032b8c", "x");
    } else if (c.bytes != "-") {
      fake.File(var, c.bytes);
    }
    EXPECT_EQ(collectSecurity(fake.host()).SecureBoot, c.state);
  }

  FakeHost fake;
  // Of two variables the lowest name is read; an unreadable one is "unknown".
  std::filesystem::create_directories(fake.root() + "/sys/firmware/efi/efivars/SecureBoot-0");
  fake.File("sys/firmware/efi/efivars/SecureBoot-1", std::string("\x06\0\0\0\x01", 5));
  EXPECT_EQ(collectSecurity(fake.host()).SecureBoot, "unknown");

  EXPECT_EQ(secureBootFromVariable(std::nullopt), "unknown");
}

// Only plain unsigned decimals are parsed, so "-1", "+5" and "0x10" count as 0. "00" parses to 0.
// 2^64-1 and values past 64 bits both count as tainted.
TEST(ProbesTest, Taint) {
  static const struct {
    const char* text;
    bool tainted;
  } cases[] = {
      {"0", false},
      {"4096", true},
      {"1", true},
      {"", false},
      {"abc", false},
      {"-1", false},
      {"+5", false},
      {"0x10", false},
      {"00", false},
      {"18446744073709551615", true},
      {"99999999999999999999999", true},
  };
  for (const auto& c : cases) EXPECT_EQ(parseTainted(c.text), c.tainted) << c.text;

  FakeHost fake;
  EXPECT_FALSE(collectSecurity(fake.host()).KernelTainted);  // no file
  // The trailing newline is trimmed before parsing.
  fake.File("proc/sys/kernel/tainted", "4096\n");
  EXPECT_TRUE(collectSecurity(fake.host()).KernelTainted);
}

// The file is protected only when no group or other permission bit is set. Even execute-only bits,
// as in 0610 and 0601, fail the check, while the setuid bit does not. A missing file is
// unprotected, and an unprotected file always makes Status "critical".
TEST(ProbesTest, ConfigProtection) {
  static const struct {
    const char* name;
    int mode;  // -1: missing
    bool protected_;
  } cases[] = {
      {.name = "0600", .mode = 0600, .protected_ = true},
      {.name = "0700", .mode = 0700, .protected_ = true},
      {.name = "0400", .mode = 0400, .protected_ = true},
      {.name = "setuid 04600", .mode = 04600, .protected_ = true},
      {.name = "0640", .mode = 0640, .protected_ = false},
      {.name = "0604", .mode = 0604, .protected_ = false},
      {.name = "0610", .mode = 0610, .protected_ = false},
      {.name = "0601", .mode = 0601, .protected_ = false},
      {.name = "missing", .mode = -1, .protected_ = false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHost fake;
    if (c.mode >= 0) fake.File("etc/velm-corvane/agent.json", "{}", c.mode);
    SecurityReport s = collectSecurity(fake.host());
    EXPECT_EQ(s.AgentConfigProtected, c.protected_);
    if (!c.protected_) {
      EXPECT_EQ(s.Status, "critical");
    }
  }

  FakeHost fake;
  // The status of the file a link names is what counts.
  fake.File("etc/velm-corvane/real.json", "{}", 0600);
  std::filesystem::create_symlink("real.json", fake.root() + "/etc/velm-corvane/agent.json");
  EXPECT_TRUE(collectSecurity(fake.host()).AgentConfigProtected);
}

// Each failed check adds one finding. Secure Boot counts only when "disabled"; "unsupported" and
// "unknown" do not. A tainted kernel or an open config makes the status critical, and any other
// finding makes it a warning. With everything wrong there are 6 findings, and critical outweighs
// warning.
TEST(ProbesTest, Grading) {
  struct Case {
    const char* name;
    const char* secure_boot;
    bool firewall, encrypted, tainted, updates, config;
    const char* status;
    int64_t findings;
  };
  static const Case cases[] = {
      {.name = "all well, enabled",
       .secure_boot = "enabled",
       .firewall = true,
       .encrypted = true,
       .tainted = false,
       .updates = true,
       .config = true,
       .status = "healthy",
       .findings = 0},
      {.name = "all well, unsupported",
       .secure_boot = "unsupported",
       .firewall = true,
       .encrypted = true,
       .tainted = false,
       .updates = true,
       .config = true,
       .status = "healthy",
       .findings = 0},
      {.name = "all well, unknown",
       .secure_boot = "unknown",
       .firewall = true,
       .encrypted = true,
       .tainted = false,
       .updates = true,
       .config = true,
       .status = "healthy",
       .findings = 0},
      {.name = "no firewall",
       .secure_boot = "enabled",
       .firewall = false,
       .encrypted = true,
       .tainted = false,
       .updates = true,
       .config = true,
       .status = "warning",
       .findings = 1},
      {.name = "secure boot off",
       .secure_boot = "disabled",
       .firewall = true,
       .encrypted = true,
       .tainted = false,
       .updates = true,
       .config = true,
       .status = "warning",
       .findings = 1},
      {.name = "no encryption",
       .secure_boot = "enabled",
       .firewall = true,
       .encrypted = false,
       .tainted = false,
       .updates = true,
       .config = true,
       .status = "warning",
       .findings = 1},
      {.name = "no updates",
       .secure_boot = "enabled",
       .firewall = true,
       .encrypted = true,
       .tainted = false,
       .updates = false,
       .config = true,
       .status = "warning",
       .findings = 1},
      {.name = "tainted",
       .secure_boot = "enabled",
       .firewall = true,
       .encrypted = true,
       .tainted = true,
       .updates = true,
       .config = true,
       .status = "critical",
       .findings = 1},
      {.name = "config open",
       .secure_boot = "enabled",
       .firewall = true,
       .encrypted = true,
       .tainted = false,
       .updates = true,
       .config = false,
       .status = "critical",
       .findings = 1},
      {.name = "no systemctl",
       .secure_boot = "unsupported",
       .firewall = false,
       .encrypted = true,
       .tainted = false,
       .updates = false,
       .config = true,
       .status = "warning",
       .findings = 2},
      {.name = "everything wrong",
       .secure_boot = "disabled",
       .firewall = false,
       .encrypted = false,
       .tainted = true,
       .updates = false,
       .config = false,
       .status = "critical",
       .findings = 6},
  };
  for (const auto& c : cases) {
    SecurityReport r;
    r.SecureBoot = c.secure_boot;
    r.FirewallActive = c.firewall;
    r.RootDiskEncrypted = c.encrypted;
    r.KernelTainted = c.tainted;
    r.SecurityUpdatesEnabled = c.updates;
    r.AgentConfigProtected = c.config;
    grade(&r);
    EXPECT_EQ(r.Status, c.status) << c.name;
    EXPECT_EQ(r.FindingCount, c.findings) << c.name;
  }
}

// The prefix match ignores case and surrounding white space, but the hyphen is required: "CRYPT"
// and "CRYPTO-x" fail. One matching device among several is enough.
TEST(ProbesTest, EncryptedDeviceMapperUuid) {
  static const struct {
    std::vector<std::string> uuids;
    bool encrypted;
  } cases[] = {
      {{"CRYPT-LUKS2-0123abcd-root"}, true},
      {{"crypt-luks2-0123abcd-root"}, true},
      {{"CRYPT-"}, true},
      {{"  CRYPT-LUKS1-x \n"}, true},
      {{"LVM-abc"}, false},
      {{"CRYPT"}, false},
      {{"CRYPTO-x"}, false},
      {{"LVM-a", "", "CrYpT-b"}, true},
      {{}, false},
  };
  for (const auto& c : cases) {
    FakeHost fake;
    for (size_t i = 0; i < c.uuids.size(); ++i) {
      fake.File("sys/block/dm-" + std::to_string(i) + "/dm/uuid", c.uuids[i]);
    }
    // This is a UUID file outside any dm-* entry. It must not count, or every case without a dm-
    // match would come out true.
    fake.File("sys/block/sda/dm/uuid", "CRYPT-not-a-dm-device");
    EXPECT_EQ(rootDiskEncrypted(fake.root()), c.encrypted) << ::testing::PrintToString(c.uuids);
  }
}

// ".hidden" is matched by "*", and names are ordered by bytes. '-' (0x2D) sorts before '0' (0x30),
// which gives a, a-b, a0. Directory c has no x, and only paths that exist are returned.
TEST(ProbesTest, GlobOrdersByLevelAndTakesTheRootLiterally) {
  FakeHost fake;
  // A root whose name holds pattern characters must still be matched as written.
  std::string root = fake.root() + "/we[i]rd*?";
  for (const char* dir : {"b", "a-b", "a", ".hidden", "a0"}) {
    std::filesystem::create_directories(root + "/" + dir);
    velm::testing::WriteTestFile(root + "/" + dir + "/x", "");
  }
  std::filesystem::create_directories(root + "/c");  // no x inside
  std::vector<std::string> want;
  for (const char* dir : {".hidden", "a", "a-b", "a0", "b"})
    want.push_back(root + "/" + dir + "/x");
  // Without escapeGlob, the "[i]" and "*?" in the root would act as pattern characters.
  EXPECT_EQ(glob(escapeGlob(root) + "/*/x"), want);
  EXPECT_EQ(glob(escapeGlob(root) + "/a?/x"), std::vector<std::string>{root + "/a0/x"});
  // An unclosed bracket matches nothing rather than matching '[' literally.
  EXPECT_TRUE(glob(escapeGlob(root) + "/[/x").empty());
  EXPECT_TRUE(glob(fake.root() + "/missing/*").empty());
}

// The first "model name" or "Hardware" line wins, whichever comes first. Its value is the text
// after the first colon, trimmed, and later colons stay in it. Keys must match exactly in case and
// spacing, with tabs allowed before the colon. A first match with an empty value gives "" rather
// than going on to the "Hardware" line.
TEST(ProbesTest, CpuModel) {
  static const struct {
    const char* cpuinfo;
    const char* model;
  } cases[] = {
      {"processor\t: 0\nvendor_id\t: GenuineIntel\nmodel name\t\t: Intel(R) Core(TM) i7: 8th "
       "gen @ 1.80GHz \nmodel name\t: second\n",
       "Intel(R) Core(TM) i7: 8th gen @ 1.80GHz"},
      {"processor\t: 0\nHardware\t: BCM2835\n", "BCM2835"},
      {"Hardware\t: BCM2835\nmodel name\t: ARMv7 Processor\n", "BCM2835"},
      {"model name:\nHardware: later\n", ""},
      {"Model Name\t: upper\nmodel  name\t: doubled\nHARDWARE: x\n", ""},
      {"model name\nno colon at all\n", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(parseCpuModel(c.cpuinfo), c.model) << c.cpuinfo;
}

// The model line follows a 70000-byte line and is not found, so CPUModel stays empty. DMI values
// are trimmed, and a missing file gives "".
TEST(ProbesTest, HardwareFromFiles) {
  FakeHost fake;
  fake.File("proc/cpuinfo",
            std::string(70000, 'p') + "\nmodel name\t: hidden behind a too long line\n");
  fake.File("sys/class/dmi/id/sys_vendor", "  LENOVO \n");
  fake.File("sys/class/dmi/id/product_name", "ThinkPad X1\n");
  HardwareInventory hw = collectHardware(fake.host());
  EXPECT_EQ(hw.CPUModel, "");
  EXPECT_EQ(hw.Manufacturer, "LENOVO");
  EXPECT_EQ(hw.Model, "ThinkPad X1");
  EXPECT_EQ(hw.BIOSVersion, "");  // missing
  EXPECT_EQ(hw.CPUCores, startupCpuCount());

  // Rewriting cpuinfo changes the next result, so each collectHardware call reads the file again.
  fake.File("proc/cpuinfo", "processor\t: 0\nmodel name\t: AMD Ryzen 7 PRO 5850U\n");
  EXPECT_EQ(collectHardware(fake.host()).CPUModel, "AMD Ryzen 7 PRO 5850U");
}

// The count should equal the current affinity count, provided the process's affinity has not
// changed since start-up.
TEST(ProbesTest, CpuCountIsTheAffinityMask) {
  cpu_set_t set;
  CPU_ZERO(&set);
  ASSERT_EQ(::sched_getaffinity(0, sizeof set, &set), 0);
  EXPECT_EQ(startupCpuCount(), CPU_COUNT(&set));
  EXPECT_GE(startupCpuCount(), 1);
}

}  // namespace
}  // namespace velm::health
