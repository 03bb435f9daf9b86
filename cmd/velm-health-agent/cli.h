// The local commands an administrator runs at the machine: status, enroll-status, health,
// check-config, version and help. They read the configuration at most; they never contact the
// server and never write the agent's files.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "internal/config/config.h"
#include "internal/health/health.h"
#include "version.h"

namespace velm::driver {

// The agent's version: printed by `version`, sent in every snapshot.
inline constexpr std::string_view kAgentVersion = VELM_VERSION;

// Runs the local command named exactly by `word`, writing its answer to standard output:
//   status, enroll-status: loads `config_path` (with `state_dir` as the recovery directory, see
//                          config::Load) and prints EnrollmentStateLine; when loading fails,
//                          logs the load error's text and returns 1 with nothing on stdout;
//   health:  prints FormatSnapshotFields of collect();
//   check-config: checks `config_path` (RunCheckConfig) and returns its status: 0 clean, 1
//                 errors, 2 warnings only;
//   version: prints kAgentVersion and a line feed;
//   help:    prints HelpText;
//   report:  prints the running service's report (JSON, "schema": 1) from `run_dir`/status.json,
//            or, without that file, one from the configuration; exit status ReportExitFor. A
//            damaged status file (or an unreadable configuration) logs the reason and returns 1;
//   poll-now: sends SIGUSR1 to the service found through `run_dir`/agent.pid and prints
//            "poll-now: asked velm-health-agent (pid N) to start a cycle now"; without a service
//            that passes every check of FindRunningAgent, logs
//            "poll-now: velm-health-agent is not running: <reason>" and returns 1;
//   any other word: prints the usage line on standard error and returns 2.
// Returns the process's exit status (0 on success). Write errors are ignored.
[[nodiscard]] int RunLocalCommand(std::string_view word, const std::string& config_path,
                                  const std::string& state_dir,
                                  const std::function<health::Snapshot()>& collect,
                                  const std::string& run_dir);

// What `help` prints: the command words, the flags and where the manual is.
[[nodiscard]] std::string HelpText();

// The enrollment state line, with its line feed: "ONLINE configuration present; device_id=ID",
// "PENDING; registration_code=CODE; expires_at=EXPIRY" or "NOT ENROLLED". Texts go in raw.
[[nodiscard]] std::string EnrollmentStateLine(const config::Config& config);

// The snapshot on one line with its line feed, fields as Name:value in declaration order
// separated by single spaces, sub-records in braces: "{Hostname:pc-1 OS:... CollectedAt:...}\n".
// Texts raw, integers in decimal, booleans true/false, floating values in their shortest form.
[[nodiscard]] std::string FormatSnapshotFields(const health::Snapshot& snapshot);

}  // namespace velm::driver
