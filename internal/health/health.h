// The health snapshot: who the machine is, how it is doing, its hardware, reliability counters
// and security posture, collected from /proc, /sys, /etc and short runs of systemd tools.
// Collection never fails; every source that cannot be read gives a fixed fallback value.
//
//   health::Snapshot s = health::Collect(agentVersion);
//   json::Writer w;
//   health::WriteJson(w, s);  // {"hostname":"desk-7","os":"Corvane 2.1",...}
#pragma once

#include <sys/utsname.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "internal/json/json_writer.h"
#include "internal/platform/error.h"

namespace velm::health {

struct HardwareInventory {
  std::string Manufacturer;  // /sys/class/dmi/id/sys_vendor, trimmed
  std::string Model;         // /sys/class/dmi/id/product_name, trimmed
  std::string BIOSVersion;   // /sys/class/dmi/id/bios_version, trimmed
  std::string CPUModel;      // first "model name" or "Hardware" value of /proc/cpuinfo
  int64_t CPUCores = 0;      // CPUs in the agent's affinity mask at start-up (1 when unknown)
};

struct ReliabilityReport {
  int64_t FailedServiceCount = 0;  // lines of `systemctl --failed`
  int64_t CriticalEventCount = 0;  // journal lines at priorities 0..3 over the last 24 hours
  int64_t CrashCount = 0;          // core-dump list lines over the last 24 hours
};

struct SecurityReport {
  std::string Status;      // "healthy", "warning" or "critical"
  std::string SecureBoot;  // "enabled", "disabled", "unknown" or "unsupported"
  bool FirewallActive = false;
  bool RootDiskEncrypted = false;
  bool KernelTainted = false;
  bool SecurityUpdatesEnabled = false;
  bool AgentConfigProtected = false;  // the default configuration file grants nothing to 077
  int64_t FindingCount = 0;           // 0 to 6
};

struct Snapshot {
  std::string Hostname;
  std::string OS;      // PRETTY_NAME of /etc/os-release, "linux" when unknown
  std::string Arch;    // always "amd64"
  std::string Kernel;  // uname release
  int64_t UptimeSeconds = 0;
  int64_t MemoryTotalMB = 0;   // MiB
  int64_t MemoryUsedMB = 0;    // MiB: total minus available
  double DiskTotalGB = 0;      // GiB of the file system holding /
  double DiskFreeGB = 0;       // GiB available to unprivileged users
  std::string CorvaneVersion;  // VERSION of /etc/velm-corvane/release
  std::string AgentVersion;
  HardwareInventory Hardware;
  ReliabilityReport Reliability;
  SecurityReport Security;
  std::string CollectedAt;  // RFC 3339 UTC, whole seconds, e.g. "2026-12-15T04:50:39Z"
};

// Where Collect looks. The defaults are the real machine; tests move the file root, the clock,
// the uname answer, the file system whose size is reported and the program time-outs.
// Programs (systemctl, journalctl, coredumpctl) are always found through the process's PATH.
struct Host {
  // Prefix put before every fixed path under /proc, /sys and /etc (the configuration file's
  // default path included). Empty on a real machine.
  std::string root;
  // The file system whose size is reported.
  std::string statfs_path = "/";
  // The wall clock read for CollectedAt.
  std::function<std::chrono::system_clock::time_point()> now = [] {
    return std::chrono::system_clock::now();
  };
  // Fills `out` like the uname system call; false when the call failed.
  std::function<bool(struct utsname* out)> uname = [](struct utsname* out) {
    return ::uname(out) == 0;
  };
  // Time-outs of the counted programs and of each service check.
  std::chrono::milliseconds command_timeout{4000};
  std::chrono::milliseconds service_timeout{2000};
};

// Collects a snapshot of this machine. `agentVersion` is copied into AgentVersion. Takes up to
// about 20 seconds when the systemd tools hang (each is killed at its time-out). Never fails.
Snapshot Collect(std::string_view agentVersion);

// The same, looking where `host` says.
Snapshot Collect(std::string_view agentVersion, const Host& host);

// Writes the record as one JSON object with the keys of the wire form, in field order.
void WriteJson(json::Writer& w, const HardwareInventory& hardware);
void WriteJson(json::Writer& w, const ReliabilityReport& reliability);
void WriteJson(json::Writer& w, const SecurityReport& security);
void WriteJson(json::Writer& w, const Snapshot& snapshot);

}  // namespace velm::health
