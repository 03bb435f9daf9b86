/*
 * Runs Collect end to end against a FakeHost, which supplies files under a temporary root, fake
 * systemd programs on PATH, and a fixed clock and uname answer. Each test compares the compact
 * JSON byte for byte. Other tests cover the fallback for every missing source, odd uname fields,
 * the production entry on the real machine, and number formatting.
 */
#include "internal/health/health.h"

#include <regex>

#include "gtest/gtest.h"
#include "internal/health/fake_host_test_util.h"
#include "internal/health/probes.h"
#include "internal/json/json_writer.h"
#include "version.h"

namespace velm::health {
namespace {

// The snapshot as compact JSON, as the agent sends it.
ErrorOr<std::string> toJson(const Snapshot& snapshot) {
  json::Writer w(json::Writer::Style::kCompact);
  WriteJson(w, snapshot);
  return w.Finish();
}

// The count comes from this process's real affinity, so the expected JSON splices it in.
std::string cores() { return std::to_string(startupCpuCount()); }

TEST(CollectTest, EveryFactFromAFakeMachine) {
  FakeHost fake;
  fake.File("etc/os-release", "NAME=Corvane\nPRETTY_NAME=\"Corvane <2.1> & Aster\u2028\"\n");
  fake.File("etc/velm-corvane/release", "VERSION=\"2.1.0\"\n");
  // Mode 0600 grants nothing to group or others, so agent_config_protected comes out true.
  fake.File("etc/velm-corvane/agent.json", "{}", 0600);
  fake.File("proc/uptime", "345.99 900.10\n");
  fake.File("proc/meminfo", "MemTotal: 16318412 kB\nMemAvailable: 9000000 kB\n");
  fake.File("proc/cpuinfo", "model name\t: AMD Ryzen 7\n");
  fake.File("proc/sys/kernel/tainted", "0\n");
  fake.File("sys/class/dmi/id/sys_vendor", "LENOVO\n");
  fake.File("sys/class/dmi/id/product_name", "20XW\n");
  fake.File("sys/class/dmi/id/bios_version", "N32ET86W (1.62 )\n");
  // Four attribute bytes, then the value byte 1, which reads as enabled.
  fake.File("sys/firmware/efi/efivars/SecureBoot-x", std::string("\x06\0\0\0\x01", 5));
  fake.File("sys/block/dm-0/dm/uuid", "CRYPT-LUKS2-abc-root\n");
  // Only --failed prints a line, while is-active and is-enabled exit 0. So the first firewall and
  // update units pass, and the second ones are never queried, as the recorded calls show.
  fake.Program("systemctl",
               "case \"$1\" in --failed) echo 'x.service loaded failed failed X';; esac\n");
  fake.Program("journalctl", "printf 'one\\ntwo\\n'\n");
  // A failing exit drops any output, so the crash count is 0.
  fake.Program("coredumpctl", "exit 1\n");

  Host host = fake.host();
  host.statfs_path = "/no/such/file/system";  // sizes of a real one vary; see DiskOfTheRealRoot
  // The time is taken last, after every program has run.
  std::string calls_before_clock;
  auto clock = host.now;
  // Recording calls when the clock is read proves every program ran before the time was taken.
  host.now = [&] {
    calls_before_clock = fake.Calls();
    return clock();
  };

  Snapshot s = Collect(VELM_VERSION, host);
  auto json = toJson(s);
  ASSERT_TRUE(json) << json.error().message();
  EXPECT_EQ(*json,
            "{\"hostname\":\"desk-7\",\"os\":\"Corvane \\u003c2.1\\u003e \\u0026 Aster\\u2028\","
            "\"arch\":\"amd64\",\"kernel\":\"6.1.0-corvane-amd64\",\"uptime_seconds\":345,"
            "\"memory_total_mb\":15935,\"memory_used_mb\":7146,\"disk_total_gb\":0,"
            "\"disk_free_gb\":0,\"corvane_version\":\"2.1.0\",\"agent_version\":\"" VELM_VERSION
            "\","
            "\"hardware\":{\"manufacturer\":\"LENOVO\",\"model\":\"20XW\","
            "\"bios_version\":\"N32ET86W (1.62 )\",\"cpu_model\":\"AMD Ryzen 7\",\"cpu_cores\":" +
                cores() +
                "},\"reliability\":{\"failed_service_count\":1,\"critical_event_count_24h\":2,"
                "\"crash_count_24h\":0},\"security\":{\"status\":\"healthy\","
                "\"secure_boot\":\"enabled\",\"firewall_active\":true,"
                "\"root_disk_encrypted\":true,\"kernel_tainted\":false,"
                "\"security_updates_enabled\":true,\"agent_config_protected\":true,"
                "\"finding_count\":0},\"collected_at\":\"2026-12-14T05:06:07Z\"}");
  EXPECT_EQ(calls_before_clock,
            "systemctl --failed --no-legend --plain\n"
            "journalctl --since=-24h -p 0..3 --no-pager --output=short-monotonic\n"
            "coredumpctl --since=-24h --no-pager --no-legend\n"
            "systemctl is-active --quiet ufw.service\n"
            "systemctl is-enabled --quiet unattended-upgrades.service\n");
}

TEST(CollectTest, EverySourceMissingStillGivesEveryKey) {
  FakeHost fake;  // empty root, no programs at all
  Host host = fake.host();
  // With nothing readable, firewall, encryption, updates and config protection fail, giving 4
  // findings. An unsupported secure boot and a missing taint file add none, and the unprotected
  // config alone makes the status critical.
  host.uname = [](struct utsname*) { return false; };
  host.statfs_path = "/no/such/file/system";
  auto json = toJson(Collect(VELM_VERSION, host));
  ASSERT_TRUE(json);
  EXPECT_EQ(*json,
            "{\"hostname\":\"\",\"os\":\"linux\",\"arch\":\"amd64\",\"kernel\":\"\","
            "\"uptime_seconds\":0,\"memory_total_mb\":0,\"memory_used_mb\":0,\"disk_total_gb\":0,"
            "\"disk_free_gb\":0,\"corvane_version\":\"\",\"agent_version\":\"" VELM_VERSION
            "\","
            "\"hardware\":{\"manufacturer\":\"\",\"model\":\"\",\"bios_version\":\"\","
            "\"cpu_model\":\"\",\"cpu_cores\":" +
                cores() +
                "},\"reliability\":{\"failed_service_count\":0,\"critical_event_count_24h\":0,"
                "\"crash_count_24h\":0},\"security\":{\"status\":\"critical\","
                "\"secure_boot\":\"unsupported\",\"firewall_active\":false,"
                "\"root_disk_encrypted\":false,\"kernel_tainted\":false,"
                "\"security_updates_enabled\":false,\"agent_config_protected\":false,"
                "\"finding_count\":4},\"collected_at\":\"2026-12-14T05:06:07Z\"}");
}

TEST(CollectTest, KernelReleaseWithoutNulAndLongNodeName) {
  FakeHost fake;
  fake.File("proc/sys/kernel/hostname", "from-proc\n");
  Host host = fake.host();
  host.uname = [](struct utsname* out) {
    std::memset(out->nodename, 'n', sizeof out->nodename);
    out->nodename[64] = '\0';                             // 64 bytes: too long to be used
    std::memset(out->release, 'r', sizeof out->release);  // no NUL at all
    return true;
  };
  Snapshot s = Collect(VELM_VERSION, host);
  EXPECT_EQ(s.Hostname, "from-proc");
  // All 65 release bytes are taken because none is NUL.
  EXPECT_EQ(s.Kernel, std::string(65, 'r'));
}

// The real files are read, so only values that hold on any machine are checked.
TEST(CollectTest, RealMachineThroughTheProductionEntry) {
  FakeHost fake;  // PATH without any program, so the machine's own tools are not run
  Snapshot s = Collect(VELM_VERSION);
  EXPECT_EQ(s.Arch, "amd64");
  EXPECT_EQ(s.AgentVersion, VELM_VERSION);
  EXPECT_FALSE(s.OS.empty());
  EXPECT_GT(s.MemoryTotalMB, 0);
  EXPECT_GT(s.DiskTotalGB, 0);
  EXPECT_LE(s.DiskFreeGB, s.DiskTotalGB);
  EXPECT_EQ(s.Hardware.CPUCores, startupCpuCount());
  EXPECT_TRUE(std::regex_match(
      s.CollectedAt, std::regex("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z")))
      << s.CollectedAt;
}

TEST(SnapshotJsonTest, FloatsAndNegativeNumbers) {
  Snapshot s;
  // 122094662 blocks of 4096 bytes, and 1000 bytes small enough to print in exponent form.
  s.DiskTotalGB = 122094662.0 * 4096 / (1 << 30);
  s.DiskFreeGB = 1000 * 0x1p-30;
  s.MemoryUsedMB = -8789;
  auto json = toJson(s);
  ASSERT_TRUE(json);
  EXPECT_NE(json->find("\"memory_used_mb\":-8789,\"disk_total_gb\":465.7541732788086,"
                       "\"disk_free_gb\":9.313225746154785e-7,"),
            std::string::npos)
      << *json;

  // NaN has no JSON form, so serialisation fails as a whole.
  s.DiskFreeGB = std::numeric_limits<double>::quiet_NaN();
  EXPECT_FALSE(toJson(s));
}

}  // namespace
}  // namespace velm::health
