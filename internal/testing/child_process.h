// Test helper: runs a program (the agent, the development server, a tool) as a child process with
// a chosen argument vector and environment, standard input from /dev/null and its standard output
// and error captured in files, either to its end or in the background.
//
//   ChildResult r = RunChild(AgentBinary(), {"-once"}, {.env = env});
//   EXPECT_EQ(r.exit_status, 0);
//   EXPECT_THAT(r.LogMessages(), ElementsAre("registration code: ..."));
//
//   ChildProcess agent = ChildProcess::Start(AgentBinary(), {}, {.env = env});
//   ... the test talks to the running agent ...
//   ChildResult end = agent.Kill(SIGTERM);
//
// Every step of the start (opening the streams, moving them into place, the exec) is checked: a
// child that cannot be started fails the test with the step and the reason, and so does a child
// still running when its time is up, which is killed rather than left to hang the test.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/testing/temp_dir.h"

namespace velm::testing {

struct ChildResult {
  int exit_status = -1;  // -1 when ended by a signal or never started
  int signal = 0;        // the ending signal, 0 when it exited
  bool timed_out = false;
  std::string start_error{};  // why the program could not be started, "" when it was
  std::string out{};          // standard output
  std::string err{};          // standard error

  // Standard error split into lines (without line feeds).
  std::vector<std::string> ErrLines() const;
  // The messages of the log lines: each line with its "YYYY/MM/DD HH:MM:SS " stamp removed. A line
  // without a well-formed stamp is kept whole, prefixed with "UNSTAMPED: ", so it shows in a diff.
  std::vector<std::string> LogMessages() const;
};

struct ChildOptions {
  // Argument zero; the program's path when empty.
  std::string argv0{};
  // Exactly this environment ("NAME=value"); this process's own environment when unset.
  std::optional<std::vector<std::string>> env{};
  // Descriptors of this process to give the child as standard output or error instead of the
  // captured files (-1: captured).
  int stdout_fd = -1;
  int stderr_fd = -1;
  // The child asks to be traced before the exec, so it stops there for this process to attach as
  // its ptrace tracer; the tracer reaps it and hands the status to ChildProcess::Reaped.
  bool traced = false;
};

class ChildProcess {
 public:
  // Starts `program` (a path) with `args` in its own process group, with only the three standard
  // streams open. A start that fails fails the test; the result of the process then carries
  // start_error.
  static ChildProcess Start(const std::string& program, const std::vector<std::string>& args,
                            const ChildOptions& options = {});
  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&&) = delete;
  ~ChildProcess();  // kills and reaps a child still running

  pid_t pid() const { return pid_; }
  // Waits for the end. A child still running after `timeout` is killed with SIGKILL and fails
  // the test.
  ChildResult Wait(std::chrono::milliseconds timeout);
  // Sends `sig` and waits for the end; a child still running `timeout` later is killed with
  // SIGKILL and fails the test. Whatever is left of its process group is killed too.
  ChildResult Kill(int sig, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // For a caller that reaped the child itself (a ptrace tracer): the result for `wait_status`.
  ChildResult Reaped(int wait_status);
  // What the child has written to standard output so far.
  std::string OutputSoFar() const;

 private:
  ChildProcess(std::string program, std::unique_ptr<ScopedTempDir> dir);
  // Polls for the end until `deadline`; true with the status when the child ended.
  bool reapBy(std::chrono::steady_clock::time_point deadline, int* wait_status);
  ChildResult overran(std::chrono::milliseconds timeout);
  ChildResult collect(int wait_status);

  std::string program_;
  std::unique_ptr<ScopedTempDir> dir_;  // the captured standard output and error
  pid_t pid_ = -1;
  std::string start_error_;
};

// Runs `program` to its end (killed, and the test failed, after `timeout`).
ChildResult RunChild(const std::string& program, const std::vector<std::string>& args,
                     const ChildOptions& options = {},
                     std::chrono::milliseconds timeout = std::chrono::seconds(30));

}  // namespace velm::testing
