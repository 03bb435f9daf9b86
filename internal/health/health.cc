/*
 * Builds a Snapshot by running each fact reader and probe against the paths, clock and uname
 * function a Host supplies, then converts the raw memory and disk figures to MiB and GiB. The
 * WriteJson overloads emit each record as one object in field order, and the Snapshot overload
 * nests the three sub-records under their keys.
 */
#include "internal/health/health.h"

#include <cstring>

#include "internal/health/facts.h"
#include "internal/health/probes.h"
#include "internal/platform/format.h"

namespace velm::health {

// A default Host reads the real machine: empty root, "/" for disk size, the system clock and the
// real uname call.
Snapshot Collect(std::string_view agentVersion) { return Collect(agentVersion, Host{}); }

Snapshot Collect(std::string_view agentVersion, const Host& host) {
  // The steps run in a fixed order, each to completion; the time is taken last so that it marks
  // the end of collection.
  struct utsname uts;
  // uts is zeroed before the call and again when the call fails, so a failure yields an empty
  // Kernel rather than partly filled bytes.
  std::memset(&uts, 0, sizeof uts);
  bool have_uname = host.uname(&uts);
  if (!have_uname) std::memset(&uts, 0, sizeof uts);

  Snapshot s;
  // The node name is offered only when uname succeeded; otherwise readHostname goes straight to
  // the hostname file.
  s.Hostname = readHostname(have_uname ? &uts.nodename : nullptr, host.root);
  s.OS = readOSName(host.root);
  s.UptimeSeconds = readUptime(host.root);
  MemInfo mem = readMem(host.root);
  DiskSpace disk = readDisk(host.statfs_path);
  s.Kernel = chars(uts.release);
  s.CorvaneVersion = readCorvaneVersion(host.root);
  s.Hardware = collectHardware(host);
  s.Reliability = collectReliability(host);
  s.Security = collectSecurity(host);
  s.CollectedAt = FormatRfc3339(host.now());

  // Fixed here, not taken from uname.
  s.Arch = "amd64";
  s.MemoryTotalMB = memoryTotalMB(mem);
  s.MemoryUsedMB = memoryUsedMB(mem);
  s.DiskTotalGB = toGiB(disk.total_bytes);
  s.DiskFreeGB = toGiB(disk.free_bytes);
  s.AgentVersion = std::string(agentVersion);
  return s;
}

void WriteJson(json::Writer& w, const HardwareInventory& hardware) {
  w.BeginObject();
  w.Member("manufacturer", hardware.Manufacturer);
  w.Member("model", hardware.Model);
  w.Member("bios_version", hardware.BIOSVersion);
  w.Member("cpu_model", hardware.CPUModel);
  w.Member("cpu_cores", hardware.CPUCores);
  w.EndObject();
}

void WriteJson(json::Writer& w, const ReliabilityReport& reliability) {
  w.BeginObject();
  w.Member("failed_service_count", reliability.FailedServiceCount);
  w.Member("critical_event_count_24h", reliability.CriticalEventCount);
  w.Member("crash_count_24h", reliability.CrashCount);
  w.EndObject();
}

void WriteJson(json::Writer& w, const SecurityReport& security) {
  w.BeginObject();
  w.Member("status", security.Status);
  w.Member("secure_boot", security.SecureBoot);
  w.Member("firewall_active", security.FirewallActive);
  w.Member("root_disk_encrypted", security.RootDiskEncrypted);
  w.Member("kernel_tainted", security.KernelTainted);
  w.Member("security_updates_enabled", security.SecurityUpdatesEnabled);
  w.Member("agent_config_protected", security.AgentConfigProtected);
  w.Member("finding_count", security.FindingCount);
  w.EndObject();
}

void WriteJson(json::Writer& w, const Snapshot& snapshot) {
  w.BeginObject();
  w.Member("hostname", snapshot.Hostname);
  w.Member("os", snapshot.OS);
  w.Member("arch", snapshot.Arch);
  w.Member("kernel", snapshot.Kernel);
  w.Member("uptime_seconds", snapshot.UptimeSeconds);
  w.Member("memory_total_mb", snapshot.MemoryTotalMB);
  w.Member("memory_used_mb", snapshot.MemoryUsedMB);
  // A non-finite disk size written here makes the writer's Finish report an error, so the whole
  // object fails.
  w.Key("disk_total_gb");
  w.Double(snapshot.DiskTotalGB);
  w.Key("disk_free_gb");
  w.Double(snapshot.DiskFreeGB);
  w.Member("corvane_version", snapshot.CorvaneVersion);
  w.Member("agent_version", snapshot.AgentVersion);
  w.Key("hardware");
  WriteJson(w, snapshot.Hardware);
  w.Key("reliability");
  WriteJson(w, snapshot.Reliability);
  w.Key("security");
  WriteJson(w, snapshot.Security);
  w.Member("collected_at", snapshot.CollectedAt);
  w.EndObject();
}

}  // namespace velm::health
