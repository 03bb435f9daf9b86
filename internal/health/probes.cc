/*
 * Gathers the hardware, reliability and security facts for the snapshot. Hardware comes from
 * cpuinfo and DMI files under the host root plus a CPU count taken once at start-up. Reliability
 * counts non-blank output lines of three systemd tools. Security combines efivars, the taint mask,
 * the config file mode, device-mapper UUIDs and systemctl checks, then grade turns six booleans
 * into a finding count and status; escapeGlob lets glob take the root literally.
 */
#include "internal/health/probes.h"

#include <dirent.h>
#include <fnmatch.h>
#include <sched.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <functional>

#include "internal/config/config.h"
#include "internal/health/facts.h"
#include "internal/platform/files.h"
#include "internal/platform/process.h"
#include "internal/platform/text.h"

namespace velm::health {
namespace {

// Room for 65,536 CPUs.
constexpr size_t kAffinityMaskBytes = 8192;

// Allocation failure, a failing call or an empty mask all give 1, so the count is never below 1.
int64_t countAffinityCpus() {
  cpu_set_t* set = CPU_ALLOC(kAffinityMaskBytes * 8);
  if (set == nullptr) return 1;
  CPU_ZERO_S(kAffinityMaskBytes, set);
  int64_t count = 0;
  if (::sched_getaffinity(0, kAffinityMaskBytes, set) == 0)
    count = CPU_COUNT_S(kAffinityMaskBytes, set);
  CPU_FREE(set);
  return count > 0 ? count : 1;
}

// Read once while the process starts, before anything could change the affinity: later
// snapshots report the same number.
const int64_t kStartupCpuCount = countAffinityCpus();

// A backslash counts as a metacharacter. That way an element escaped by escapeGlob goes through
// fnmatch, which removes the escapes, instead of being joined with the backslashes still in it.
bool hasMeta(std::string_view element) {
  return element.find_first_of("*?[\\") != std::string_view::npos;
}

// The names in a directory; none when it cannot be read.
std::vector<std::string> listDir(const std::string& path) {
  std::vector<std::string> names;
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) return names;
  while (dirent* entry = ::readdir(dir)) {
    std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(std::move(name));
  }
  ::closedir(dir);
  return names;
}

bool checkOk(std::string_view verb, std::string_view unit, std::chrono::milliseconds timeout) {
  RunResult r = RunProgram("systemctl", {std::string(verb), "--quiet", std::string(unit)},
                           {.capture = Capture::kNone, .timeout = timeout});
  // Only the outcome matters: a missing program or a non-zero exit gives false.
  return !r.error;
}

bool isCpuModelKey(std::string_view line, std::string* model) {
  size_t colon = line.find(':');
  if (colon == std::string_view::npos) return false;
  std::string_view key = TrimWhiteSpace(line.substr(0, colon));
  // The key must match exactly after trimming. The model is written only on a match, and the true
  // result makes the line callbacks stop at the first one.
  if (key != "model name" && key != "Hardware") return false;
  *model = TrimWhiteSpace(line.substr(colon + 1));
  return true;
}

}  // namespace

// The whole output is trimmed, then split at newlines. Pieces blank after trimming are dropped,
// but kept pieces are stored untrimmed: "\n a \n\n b\n" gives "a " and " b".
std::vector<std::string> nonBlankLines(std::string_view output) {
  std::vector<std::string> lines;
  std::string_view rest = TrimWhiteSpace(output);
  for (;;) {
    size_t nl = rest.find('\n');
    std::string_view piece = rest.substr(0, nl);
    if (!TrimWhiteSpace(piece).empty()) lines.emplace_back(piece);
    if (nl == std::string_view::npos) return lines;
    rest.remove_prefix(nl + 1);
  }
}

std::vector<std::string> commandLines(std::string_view program,
                                      const std::vector<std::string>& args,
                                      std::chrono::milliseconds timeout) {
  RunResult r = RunProgram(program, args, {.capture = Capture::kStdout, .timeout = timeout});
  // Any run error yields no lines, so the count is 0 even if output was produced.
  if (r.error) return {};
  return nonBlankLines(r.output);
}

bool serviceActive(std::string_view unit, std::chrono::milliseconds timeout) {
  return checkOk("is-active", unit, timeout);
}

bool serviceEnabled(std::string_view unit, std::chrono::milliseconds timeout) {
  return checkOk("is-enabled", unit, timeout);
}

std::vector<std::string> glob(const std::string& pattern) {
  std::vector<std::string> current{pattern.starts_with('/') ? "/" : ""};
  size_t pos = 0;
  while (pos <= pattern.size() && !current.empty()) {
    size_t slash = pattern.find('/', pos);
    std::string element = pattern.substr(pos, slash - pos);
    // After the last element pos passes the end, which ends the loop.
    pos = slash == std::string::npos ? pattern.size() + 1 : slash + 1;
    // Leading, doubled and trailing slashes give empty elements, which are skipped.
    if (element.empty()) continue;
    std::vector<std::string> next;
    for (const std::string& prefix : current) {
      if (!hasMeta(element)) {
        next.push_back(JoinPath(prefix, element));
        continue;
      }
      // Each directory's names in byte order, so the results come out ordered level by level.
      std::vector<std::string> names = listDir(prefix.empty() ? "." : prefix);
      std::sort(names.begin(), names.end());
      for (const std::string& name : names) {
        // No FNM_PERIOD: a leading dot is matched like any other character.
        if (::fnmatch(element.c_str(), name.c_str(), 0) == 0) {
          next.push_back(JoinPath(prefix, name));
        }
      }
    }
    current = std::move(next);
  }
  // Literal elements were only joined: keep what exists.
  std::erase_if(current, [](const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) != 0;
  });
  return current;
}

// A root such as "/tmp/a[1]" becomes "/tmp/a\[1\]" and then matches only itself.
std::string escapeGlob(std::string_view literal) {
  std::string escaped;
  for (char c : literal) {
    if (c == '*' || c == '?' || c == '[' || c == ']' || c == '\\') escaped += '\\';
    escaped += c;
  }
  return escaped;
}

std::string secureBootFromVariable(const std::optional<std::string>& content) {
  // efivarfs content starts with four attribute bytes, so the fifth is the value: 1 means enabled
  // and any other byte disabled. A missing or shorter file gives unknown.
  if (!content || content->size() < 5) return "unknown";
  return (*content)[4] == 1 ? "enabled" : "disabled";
}

// The kernel's taint mask is tainted when it is any decimal but zero, however long.
bool parseTainted(std::string_view trimmed) {
  // Checked as text, so "000" is untainted and a very long mask cannot overflow; an empty value or
  // "12a" also counts as untainted.
  return !trimmed.empty() && trimmed.find_first_not_of("0123456789") == std::string_view::npos &&
         trimmed.find_first_not_of('0') != std::string_view::npos;
}

bool rootDiskEncrypted(const std::string& root) {
  for (const std::string& uuid_file : glob(escapeGlob(root) + "/sys/block/dm-*/dm/uuid")) {
    std::string uuid = readTrimmed(uuid_file);
    if (uuid.size() < 6) continue;
    // Any device-mapper UUID starting with CRYPT-, in any letter case, is enough.
    if (EqualsIgnoringAsciiCase(std::string_view(uuid).substr(0, 6), "CRYPT-")) return true;
  }
  return false;
}

// Each of six checks adds one finding, and secure boot counts only when "disabled". An unprotected
// config or a tainted kernel makes the status critical whatever else holds; otherwise any finding
// gives warning.
void grade(SecurityReport* report) {
  int64_t findings = 0;
  if (report->SecureBoot == "disabled") ++findings;
  if (!report->FirewallActive) ++findings;
  if (!report->RootDiskEncrypted) ++findings;
  if (report->KernelTainted) ++findings;
  if (!report->SecurityUpdatesEnabled) ++findings;
  if (!report->AgentConfigProtected) ++findings;
  report->FindingCount = findings;
  if (!report->AgentConfigProtected || report->KernelTainted) {
    report->Status = "critical";
  } else if (findings > 0) {
    report->Status = "warning";
  } else {
    report->Status = "healthy";
  }
}

int64_t startupCpuCount() { return kStartupCpuCount; }

std::string parseCpuModel(std::string_view cpuinfo) {
  std::string model;
  forEachLine(cpuinfo, [&](std::string_view line) { return !isCpuModelKey(line, &model); });
  return model;
}

HardwareInventory collectHardware(const Host& host) {
  HardwareInventory hw;
  // Read line by line and only up to the first match: the file is long on big machines.
  forEachFileLine(host.root + "/proc/cpuinfo",
                  [&](std::string_view line) { return !isCpuModelKey(line, &hw.CPUModel); });
  hw.Manufacturer = readTrimmed(host.root + "/sys/class/dmi/id/sys_vendor");
  hw.Model = readTrimmed(host.root + "/sys/class/dmi/id/product_name");
  hw.BIOSVersion = readTrimmed(host.root + "/sys/class/dmi/id/bios_version");
  hw.CPUCores = startupCpuCount();
  return hw;
}

ReliabilityReport collectReliability(const Host& host) {
  ReliabilityReport r;
  // The programs run one after another in this order, each for at most command_timeout.
  auto count = [&](std::string_view program, const std::vector<std::string>& args) {
    return static_cast<int64_t>(commandLines(program, args, host.command_timeout).size());
  };
  r.FailedServiceCount = count("systemctl", {"--failed", "--no-legend", "--plain"});
  r.CriticalEventCount =
      count("journalctl", {"--since=-24h", "-p", "0..3", "--no-pager", "--output=short-monotonic"});
  r.CrashCount = count("coredumpctl", {"--since=-24h", "--no-pager", "--no-legend"});
  return r;
}

SecurityReport collectSecurity(const Host& host) {
  SecurityReport s;
  std::vector<std::string> vars =
      glob(escapeGlob(host.root) + "/sys/firmware/efi/efivars/SecureBoot-*");
  if (vars.empty()) {
    s.SecureBoot = "unsupported";
  } else {
    // vars is sorted, so the first SecureBoot-* entry is used; a read error gives unknown.
    ErrorOr<std::string> content = ReadFile(vars.front());
    s.SecureBoot =
        secureBootFromVariable(content ? std::optional<std::string>(*content) : std::nullopt);
  }

  s.KernelTainted = parseTainted(readTrimmed(host.root + "/proc/sys/kernel/tainted"));

  // Always the default path: a copy started with another configuration file is still judged by
  // the file the service uses.
  struct stat st;
  // stat follows symlinks, so the target's mode is judged; a missing file counts as unprotected.
  s.AgentConfigProtected =
      ::stat((host.root + std::string(config::kDefaultPath)).c_str(), &st) == 0 &&
      (st.st_mode & 077) == 0;

  // The second unit is checked only when the first fails. At the default time-outs, three counted
  // programs and up to four checks bound collection at 3 × 4 s + 4 × 2 s = 20 s.
  s.FirewallActive = serviceActive("ufw.service", host.service_timeout) ||
                     serviceActive("nftables.service", host.service_timeout);
  s.RootDiskEncrypted = rootDiskEncrypted(host.root);
  s.SecurityUpdatesEnabled = serviceEnabled("unattended-upgrades.service", host.service_timeout) ||
                             serviceEnabled("apt-daily-upgrade.timer", host.service_timeout);
  grade(&s);
  return s;
}

}  // namespace velm::health
