// What the running service tells the people at the machine: the status file under /run that
// `report` reads, the one-line status for the service manager, and the Prometheus text file.
//
//   status.Update(summary, next_due);  (void)PublishFile(path, EncodeStatusFile(status), 0640);
//   std::string doc = ReportDocument(*DecodeStatusFile(text), /*running=*/true);
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "cmd/velm-health-agent/cycle.h"
#include "internal/config/config.h"
#include "internal/platform/error.h"

namespace velm::driver {

// Where the service keeps its runtime files (tmpfs: rewriting them costs no disk writes).
inline constexpr std::string_view kRunDir = "/run/velm-corvane";
inline constexpr std::string_view kStatusFileName = "status.json";
inline constexpr std::string_view kPidFileName = "agent.pid";

// The last cycle as the status file keeps it: times in RFC 3339 UTC, "ok" or the error's text.
struct CycleRecord {
  std::string started{}, ended{};
  std::string heartbeat{}, poll{};
  int64_t commands = 0;
};

// The content of the status file, format "schema": 1. No secret: never the device secret.
struct AgentStatus {
  std::string version;
  std::string enrollment;  // "ONLINE", "PENDING" or "NOT ENROLLED", as `status` words them
  std::string device_id;
  std::string server;  // api_url with a password in it shown as "***"
  std::optional<CycleRecord> last_cycle;
  std::vector<HandledCommand> recent_commands;  // oldest first, at most kRecentCommands
  std::string next_cycle_due;                   // RFC 3339 UTC; empty when none is planned
  // Results kept by the outbox for a later post; absent without retry_results.
  std::optional<int64_t> outbox_size;

  static constexpr size_t kRecentCommands = 20;

  // The identity part, from the configuration.
  static AgentStatus For(const config::Config& config, std::string version);
  // Takes in a finished cycle; `next_due` is when the next one starts. `outbox` tells whether
  // the results outbox is in use.
  void Update(const CycleReport& summary, std::chrono::system_clock::time_point next_due,
              bool outbox);
};

// The status file's bytes (indented JSON, "schema": 1 first).
[[nodiscard]] std::string EncodeStatusFile(const AgentStatus& status);

// Reads the status file's bytes. Errors: the JSON reader's, "unknown schema N" for a schema
// other than 1 (a missing one included).
[[nodiscard]] ErrorOr<AgentStatus> DecodeStatusFile(std::string_view text);

// The `report` document: the status with "service": "running" or "not running" after "version".
[[nodiscard]] std::string ReportDocument(const AgentStatus& status, bool running);

// Exit statuses of `report`.
enum ReportExit : int {
  kReportOk = 0,           // enrolled, and the last cycle reached the server; or no service
  kReportError = 1,        // the status file is damaged or the configuration cannot be read
  kReportCycleFailed = 3,  // enrolled, but the last cycle's heartbeat or poll failed
  kReportNotEnrolled = 4,  // the running service is not enrolled (yet)
  kReportNoCycleYet = 5,   // enrolled, the service runs, no cycle has ended yet
};
[[nodiscard]] ReportExit ReportExitFor(const AgentStatus& status, bool running);

// The service manager's status line after a cycle, times in local time of day:
// "last cycle 12:00:03: heartbeat ok, poll ok, 2 commands (2 success); next 12:00:18".
[[nodiscard]] std::string CycleStatusLine(const CycleReport& summary,
                                          std::chrono::system_clock::time_point next_due);

// The service manager's status line while enrollment is pending.
[[nodiscard]] std::string PendingStatusLine(const config::Config& config);

// Counters the metrics file carries across cycles.
class Metrics {
 public:
  void Add(const CycleReport& summary, bool enrolled, bool outbox);
  // The Prometheus text exposition of everything added so far.
  [[nodiscard]] std::string Text() const;

 private:
  int64_t cycles_ = 0;
  std::map<std::string, int64_t> heartbeat_failures_, poll_failures_;
  std::map<std::pair<std::string, std::string>, int64_t> commands_;  // (action, status)
  int64_t result_post_failures_ = 0;
  std::optional<int64_t> last_success_unix_;
  double snapshot_seconds_ = 0;
  std::string security_status_;
  int64_t security_findings_ = 0;
  bool enrolled_ = false;
  std::optional<size_t> outbox_size_;
};

}  // namespace velm::driver
