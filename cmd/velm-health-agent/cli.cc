/*
 * Dispatches the agent's local command words to small handlers that print to standard output and
 * return the process exit status. RunLocalCommand compares the word against each known name in
 * turn. report and poll-now look for a running service through the run directory, status and
 * check-config go through the configuration file, and health formats whatever the supplied
 * collector returns. FieldList builds the brace-wrapped one-line text for FormatSnapshotFields,
 * and it nests a sub-record by passing an already closed list as a plain text value. All output
 * goes through writeAll, which flushes after each write.
 */
#include "cmd/velm-health-agent/cli.h"

#include <signal.h>

#include <cerrno>
#include <cstdio>

#include "cmd/velm-health-agent/agent_status.h"
#include "cmd/velm-health-agent/check_config.h"
#include "cmd/velm-health-agent/flags.h"
#include "cmd/velm-health-agent/poll_now.h"
#include "internal/platform/files.h"
#include "internal/platform/format.h"
#include "internal/platform/log.h"

namespace velm::driver {
namespace {

// Builds "{Name:value Name:value}" one field at a time.
class FieldList {
 public:
  // Starts with the opening brace, so a size of exactly 1 means no field has been added yet.
  // separate relies on that to put no space before the first field.
  FieldList() { text_ = "{"; }
  // Appends name:value with no quoting or escaping, so a value holding spaces, colons, braces or
  // newlines is copied as is. It returns the list so calls chain: Text("A","x").Text("B","y")
  // builds "{A:x B:y".
  FieldList& Text(std::string_view name, std::string_view value) {
    separate();
    text_.append(name).append(":").append(value);
    return *this;
  }
  // Uses std::to_string for decimal text, so the most negative int64 prints in full as
  // -9223372036854775808.
  FieldList& Int(std::string_view name, int64_t value) { return Text(name, std::to_string(value)); }
  // Float text comes from FormatFloat. The tests expect it to give 465.25, 1e+06, NaN and -Inf.
  FieldList& Float(std::string_view name, double value) { return Text(name, FormatFloat(value)); }
  FieldList& Bool(std::string_view name, bool value) {
    return Text(name, value ? "true" : "false");
  }
  // Returns a copy with the closing brace and leaves text_ as it was. An empty list gives "{}".
  std::string Close() { return text_ + "}"; }

 private:
  // Adds a single space only after the first field, because text_ holds just "{" until then.
  void separate() {
    if (text_.size() > 1) text_ += ' ';
  }
  std::string text_;
};

// Writes the whole text and flushes at once. The results of fwrite and fflush are not checked, so
// a failed write goes unreported and does not change the exit status.
void writeAll(std::FILE* stream, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

// Prints the service's report from the status file in run_dir, or builds one from the
// configuration when that file does not exist. running is looked up first and passed to both the
// document and ReportExitFor, so the exit status depends on whether a service was found even when
// the status file is present. Any other read error, a status file that will not decode, or a
// configuration that will not load logs a message and returns kReportError with nothing on stdout.
int report(const std::string& config_path, const std::string& state_dir,
           const std::string& run_dir) {
  bool running = FindRunningAgent(run_dir).has_value();
  std::string path = JoinPath(run_dir, std::string(kStatusFileName));
  ErrorOr<std::string> text = ReadFileNoFollow(path);
  AgentStatus status;
  if (text) {
    ErrorOr<AgentStatus> decoded = DecodeStatusFile(*text);
    if (!decoded) {
      log::Print("report: damaged status file " + path + ": " + decoded.error().message());
      return kReportError;
    }
    status = std::move(*decoded);
  } else if (HasErrno(text.error(), ENOENT)) {
    // No service has run since boot: what the configuration says is all there is.
    ErrorOr<config::Config> config = config::Load(config_path, state_dir);
    if (!config) {
      log::Print(config.error().message());
      return kReportError;
    }
    // Builds the status from the configuration alone, stamped with this binary's version.
    status = AgentStatus::For(*config, std::string(kAgentVersion));
  } else {
    log::Print("report: " + text.error().message());
    return kReportError;
  }
  // Output is written only after every failure branch has returned, so a failure leaves stdout
  // empty.
  writeAll(stdout, ReportDocument(status, running));
  return ReportExitFor(status, running);
}

// Sends SIGUSR1 to the service found through run_dir and reports its pid. When FindRunningAgent
// fails, its error is moved into signalled. A missing service and a failed signal therefore share
// one log line and exit status 1.
int pollNow(const std::string& run_dir) {
  ErrorOr<RunningAgent> agent = FindRunningAgent(run_dir);
  Status signalled = agent ? agent->Signal(SIGUSR1) : Status(std::unexpected(agent.error()));
  if (!signalled) {
    log::Print("poll-now: velm-health-agent is not running: " + signalled.error().message());
    return 1;
  }
  // agent holds a value here, because signalled can only succeed through the Signal branch.
  writeAll(stdout, "poll-now: asked velm-health-agent (pid " + std::to_string(agent->pid()) +
                       ") to start a cycle now\n");
  return 0;
}

}  // namespace

// Joins the version and the default configuration path into fixed text. The help test checks the
// words, flags and manual references it contains.
std::string HelpText() {
  return "velm-health-agent " + std::string(kAgentVersion) +
         ", the management and health agent of Corvane desktops\n"
         "\n"
         "Usage:\n"
         "  velm-health-agent [-config PATH] [-once]   run as the service\n"
         "  velm-health-agent [-config PATH] WORD      run a local command\n"
         "\n"
         "Command words (they never contact the server and never write a file):\n"
         "  status          ONLINE, PENDING with the registration code, or NOT ENROLLED\n"
         "  enroll-status   the same as status\n"
         "  health          the health snapshot a heartbeat would send, on one line\n"
         "  check-config    every problem of the configuration file, one per line;\n"
         "                  exit status 0 clean, 1 errors, 2 warnings only\n"
         "  report          the running service's last cycle and recent commands, as JSON\n"
         "  poll-now        make the running service start a cycle at once (SIGUSR1)\n"
         "  version         the agent's version\n"
         "  help            this text\n"
         "\n"
         "Flags (before the word):\n"
         "  -config PATH    the configuration file (default " +
         std::string(config::kDefaultPath) +
         ")\n"
         "  -once           the service runs the enrollment pass and at most one cycle\n"
         "\n"
         "Manual: man 8 velm-health-agent (commands, actions, troubleshooting)\n"
         "        man 5 velm-health-agent.json (every key of the configuration file)\n";
}

// Picks the first state that matches: Enrolled() first, then any non-empty EnrollmentID, then
// neither. The tests show that a device ID without a secret counts as not enrolled. Code and
// expiry are printed even when empty, giving "PENDING; registration_code=; expires_at=". The
// device secret is never part of the line.
std::string EnrollmentStateLine(const config::Config& config) {
  if (config.Enrolled()) return "ONLINE configuration present; device_id=" + config.DeviceID + "\n";
  if (!config.EnrollmentID.empty()) {
    return "PENDING; registration_code=" + config.EnrollmentCode +
           "; expires_at=" + config.EnrollmentExpiry + "\n";
  }
  return "NOT ENROLLED\n";
}

// Builds the three sub-records first, then passes each closed text into the outer list through
// Text, so each appears as Name:{...} with its braces unescaped. Fields come out in the order of
// these calls.
std::string FormatSnapshotFields(const health::Snapshot& s) {
  const health::HardwareInventory& hw = s.Hardware;
  const health::ReliabilityReport& rel = s.Reliability;
  const health::SecurityReport& sec = s.Security;
  std::string hardware = FieldList()
                             .Text("Manufacturer", hw.Manufacturer)
                             .Text("Model", hw.Model)
                             .Text("BIOSVersion", hw.BIOSVersion)
                             .Text("CPUModel", hw.CPUModel)
                             .Int("CPUCores", hw.CPUCores)
                             .Close();
  std::string reliability = FieldList()
                                .Int("FailedServiceCount", rel.FailedServiceCount)
                                .Int("CriticalEventCount", rel.CriticalEventCount)
                                .Int("CrashCount", rel.CrashCount)
                                .Close();
  std::string security = FieldList()
                             .Text("Status", sec.Status)
                             .Text("SecureBoot", sec.SecureBoot)
                             .Bool("FirewallActive", sec.FirewallActive)
                             .Bool("RootDiskEncrypted", sec.RootDiskEncrypted)
                             .Bool("KernelTainted", sec.KernelTainted)
                             .Bool("SecurityUpdatesEnabled", sec.SecurityUpdatesEnabled)
                             .Bool("AgentConfigProtected", sec.AgentConfigProtected)
                             .Int("FindingCount", sec.FindingCount)
                             .Close();
  return FieldList()
             .Text("Hostname", s.Hostname)
             .Text("OS", s.OS)
             .Text("Arch", s.Arch)
             .Text("Kernel", s.Kernel)
             .Int("UptimeSeconds", s.UptimeSeconds)
             .Int("MemoryTotalMB", s.MemoryTotalMB)
             .Int("MemoryUsedMB", s.MemoryUsedMB)
             .Float("DiskTotalGB", s.DiskTotalGB)
             .Float("DiskFreeGB", s.DiskFreeGB)
             .Text("CorvaneVersion", s.CorvaneVersion)
             .Text("AgentVersion", s.AgentVersion)
             .Text("Hardware", hardware)
             .Text("Reliability", reliability)
             .Text("Security", security)
             .Text("CollectedAt", s.CollectedAt)
             .Close() +
         "\n";
}

// Compares word exactly and case-sensitively against each name, so "Status" or "status " falls
// through to the usage line on standard error with exit status 2. report and poll-now are checked
// first and never load the configuration.
int RunLocalCommand(std::string_view word, const std::string& config_path,
                    const std::string& state_dir, const std::function<health::Snapshot()>& collect,
                    const std::string& run_dir) {
  if (word == "report") return report(config_path, state_dir, run_dir);
  if (word == "poll-now") return pollNow(run_dir);
  if (word == "status" || word == "enroll-status") {
    ErrorOr<config::Config> config = config::Load(config_path, state_dir);
    if (!config) {
      log::Print(config.error().message());
      return 1;
    }
    writeAll(stdout, EnrollmentStateLine(*config));
    return 0;
  }
  if (word == "health") {
    // collect is called only for health, so other words never gather a snapshot.
    writeAll(stdout, FormatSnapshotFields(collect()));
    return 0;
  }
  // Returns RunCheckConfig's status unchanged. Only config_path is passed, not state_dir.
  if (word == "check-config") return RunCheckConfig(config_path);
  if (word == "version") {
    writeAll(stdout, std::string(kAgentVersion) + "\n");
    return 0;
  }
  if (word == "help") {
    writeAll(stdout, HelpText());
    return 0;
  }
  writeAll(stderr, "usage: velm-health-agent [status|enroll-status|health|version]\n");
  return 2;
}

}  // namespace velm::driver
