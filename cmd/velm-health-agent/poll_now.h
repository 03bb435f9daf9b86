// "Check in now": the service's pid file, the verified lookup of the running service that
// `poll-now` signals and `report` asks about, and the SIGUSR1 wake-up of the main loop's wait.
//
//   ErrorOr<RunningAgent> agent = FindRunningAgent("/run/velm-corvane");
//   if (agent) (void)agent->Signal(SIGUSR1);
#pragma once

#include <chrono>
#include <string>

#include "internal/platform/error.h"
#include "internal/platform/files.h"

namespace velm::driver {

// Writes "<pid>\n" as `run_dir`/agent.pid (mode 0644), creating `run_dir` (0755) if missing.
[[nodiscard]] Status WritePidFile(const std::string& run_dir);

// The running service, held by a pidfd so that a pid taken over by another process after the
// checks is never signalled.
class RunningAgent {
 public:
  RunningAgent(int pid, UniqueFd pidfd) : pid_(pid), pidfd_(std::move(pidfd)) {}
  int pid() const { return pid_; }
  // Errors: "signal PID: reason" (the process has ended since: "no such process").
  [[nodiscard]] Status Signal(int signal) const;

 private:
  int pid_;
  UniqueFd pidfd_;
};

// The service named by `run_dir`/agent.pid, after every check that it is the agent: `run_dir` is
// a real directory owned by root and writable by nobody else, the pid file a regular file owned
// by root (not a link) holding a decimal pid, and that process is alive and runs an executable
// named velm-health-agent. Any failed check is an error saying which ("... is a symbolic link",
// "no process with pid N", "pid N is not velm-health-agent (/usr/bin/x)").
[[nodiscard]] ErrorOr<RunningAgent> FindRunningAgent(const std::string& run_dir);

// SIGUSR1 for the main loop: the handler only writes a byte to a pipe that WaitUntil watches, so
// no work happens in the handler and signals that arrive during a cycle are one queued wake-up.
class PollNowSignal {
 public:
  // Installs the handler (once per process); SIGUSR1 then no longer ends the process.
  static void Install();
  // Waits until `deadline` or a wake-up, whichever is first. True when woken; the pending
  // wake-ups, however many signals made them, are all taken by this one return.
  static bool WaitUntil(std::chrono::steady_clock::time_point deadline);
};

}  // namespace velm::driver
