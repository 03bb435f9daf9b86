// Runs an outside program by name, without a shell, and collects its output and how it ended.
//
//   RunResult r = RunProgram("apt-get", {"install", "-y", "--", name});
//   if (r.error) return {r.output, Wrap("apt-get install", *r.error)};  // "...: exit status 100"
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/error.h"

namespace velm {

// What becomes of the program's standard output and standard error.
enum class Capture {
  kNone,  // both go to /dev/null
  // Standard output is collected through a pipe until it closes, also by a descendant that
  // inherited it; standard error goes to /dev/null.
  kStdout,
  // Both go to one pipe, so the output keeps the order in which they were written, also when
  // the program reopens it (`echo x >/dev/stderr`). A small process of ours reads the pipe while
  // the program runs; the output is complete once the program has ended. The program never
  // depends on us: if we are killed meanwhile, that process goes on reading until the program
  // and whatever holds its output have ended, so it runs to its end (apt-get and dpkg must not
  // die of SIGPIPE halfway through configuring packages). Descendants it leaves running are not
  // waited for, and what they write later is dropped.
  kCombined,
};

struct RunOptions {
  Capture capture = Capture::kCombined;
  // Counted from just before the start; when it passes, the program is killed with SIGKILL.
  std::optional<std::chrono::milliseconds> timeout{};
};

struct [[nodiscard]] RunResult {
  // What was collected (empty for Capture::kNone or when the program could not be started).
  std::string output{};
  // Absent when the program exited with status 0. Otherwise "exit status N", "signal: killed",
  // "signal: segmentation fault (core dumped)", the lookup error of LookPath, or
  // "fork/exec PATH: reason" when the start itself failed.
  std::optional<Error> error{};
  // True when the program was killed because the time-out passed.
  bool timed_out = false;
};

// Finds the program `name` in the directories of $PATH. Only absolute directories are searched
// (empty, "." and other relative entries are skipped), and only regular files the process may
// execute count. A name containing "/" is not looked up but checked as it stands. A name holding
// a NUL byte matches nothing.
// Error: `exec: "NAME": executable file not found in $PATH`.
[[nodiscard]] ErrorOr<std::string> LookPath(std::string_view name);

// Runs `name` (found by LookPath) with `args` as argv[1..], standard input from /dev/null, the
// process's environment and working directory, and no other inherited descriptors. Waits until
// the program has ended and its output is closed, or the time-out has passed; the program is
// always reaped. Output is read whole, however long. An argument holding a NUL byte cannot be
// passed whole: nothing is started and the error is "fork/exec PATH: invalid argument".
RunResult RunProgram(std::string_view name, const std::vector<std::string>& args,
                     const RunOptions& options = {});

// The error text RunProgram gives for a wait status from waitpid: "exit status 2",
// "signal: terminated", "signal: aborted (core dumped)", "signal: signal 40" for unnamed ones.
// Empty for exit status 0.
std::string DescribeWaitStatus(int wait_status);

}  // namespace velm
