#include "internal/health/health.h"

#include <cstring>

#include "internal/health/facts.h"
#include "internal/health/probes.h"
#include "internal/platform/format.h"

namespace velm::health {

Snapshot Collect(std::string_view agentVersion) { return Collect(agentVersion, Host{}); }

Snapshot Collect(std::string_view agentVersion, const Host& host) {
  // The steps run in a fixed order, each to completion; the time is taken last so that it marks
  // the end of collection.
  struct utsname uts;
  std::memset(&uts, 0, sizeof uts);
  bool have_uname = host.uname(&uts);
  if (!have_uname) std::memset(&uts, 0, sizeof uts);

  Snapshot s;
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
  w.Key("manufacturer");
  w.String(hardware.Manufacturer);
  w.Key("model");
  w.String(hardware.Model);
  w.Key("bios_version");
  w.String(hardware.BIOSVersion);
  w.Key("cpu_model");
  w.String(hardware.CPUModel);
  w.Key("cpu_cores");
  w.Int(hardware.CPUCores);
  w.EndObject();
}

void WriteJson(json::Writer& w, const ReliabilityReport& reliability) {
  w.BeginObject();
  w.Key("failed_service_count");
  w.Int(reliability.FailedServiceCount);
  w.Key("critical_event_count_24h");
  w.Int(reliability.CriticalEventCount);
  w.Key("crash_count_24h");
  w.Int(reliability.CrashCount);
  w.EndObject();
}

void WriteJson(json::Writer& w, const SecurityReport& security) {
  w.BeginObject();
  w.Key("status");
  w.String(security.Status);
  w.Key("secure_boot");
  w.String(security.SecureBoot);
  w.Key("firewall_active");
  w.Bool(security.FirewallActive);
  w.Key("root_disk_encrypted");
  w.Bool(security.RootDiskEncrypted);
  w.Key("kernel_tainted");
  w.Bool(security.KernelTainted);
  w.Key("security_updates_enabled");
  w.Bool(security.SecurityUpdatesEnabled);
  w.Key("agent_config_protected");
  w.Bool(security.AgentConfigProtected);
  w.Key("finding_count");
  w.Int(security.FindingCount);
  w.EndObject();
}

void WriteJson(json::Writer& w, const Snapshot& snapshot) {
  w.BeginObject();
  w.Key("hostname");
  w.String(snapshot.Hostname);
  w.Key("os");
  w.String(snapshot.OS);
  w.Key("arch");
  w.String(snapshot.Arch);
  w.Key("kernel");
  w.String(snapshot.Kernel);
  w.Key("uptime_seconds");
  w.Int(snapshot.UptimeSeconds);
  w.Key("memory_total_mb");
  w.Int(snapshot.MemoryTotalMB);
  w.Key("memory_used_mb");
  w.Int(snapshot.MemoryUsedMB);
  w.Key("disk_total_gb");
  w.Double(snapshot.DiskTotalGB);
  w.Key("disk_free_gb");
  w.Double(snapshot.DiskFreeGB);
  w.Key("corvane_version");
  w.String(snapshot.CorvaneVersion);
  w.Key("agent_version");
  w.String(snapshot.AgentVersion);
  w.Key("hardware");
  WriteJson(w, snapshot.Hardware);
  w.Key("reliability");
  WriteJson(w, snapshot.Reliability);
  w.Key("security");
  WriteJson(w, snapshot.Security);
  w.Key("collected_at");
  w.String(snapshot.CollectedAt);
  w.EndObject();
}

}  // namespace velm::health
