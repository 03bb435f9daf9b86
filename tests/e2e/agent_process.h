// Runs a program of the build (the agent, the development server) as a child process with a
// chosen argument vector and environment, its standard output and standard error in files.
//
//   ChildProcess agent = ChildProcess::Start(AgentBinary(), {"-once"}, env, dir);
//   ChildResult r = agent.Wait(std::chrono::seconds(20));
//   EXPECT_EQ(r.exit_status, 0);
//   EXPECT_THAT(r.LogMessages(), ElementsAre("registration code: ..."));
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace velm::e2e {

// Paths of the binaries under test, from the build.
const char* AgentBinary();
const char* DevServerBinary();

struct ChildResult {
  int exit_status = -1;  // -1 when ended by a signal
  int signal = 0;        // the ending signal, 0 when it exited
  bool timed_out = false;
  std::string out;  // standard output
  std::string err;  // standard error

  // Standard error split into lines (without line feeds).
  std::vector<std::string> ErrLines() const;
  // The messages of the log lines: each line with its "YYYY/MM/DD HH:MM:SS " stamp removed. A line
  // without a well-formed stamp is kept whole, prefixed with "UNSTAMPED: ", so it shows in a diff.
  std::vector<std::string> LogMessages() const;
};

// Forks and execs `binary` with `args` and exactly the environment `env` ("NAME=value") in its
// own process group: standard input /dev/null, standard output and error into the two files,
// no other descriptor. With `traced` the child asks to be traced first, so it stops at the exec
// for the caller to attach as its ptrace tracer. Aborts the test binary when fork fails.
pid_t ForkAgent(const std::string& binary, const std::vector<std::string>& args,
                const std::vector<std::string>& env, const std::string& out_path,
                const std::string& err_path, bool traced = false);

// The whole content of `path`; empty when it cannot be read.
std::string ReadFileOrEmpty(const std::string& path);

class ChildProcess {
 public:
  // Starts `binary` with `args` and exactly the environment `env` ("NAME=value"); standard input
  // is /dev/null, standard output and error go to files in `dir`. Aborts the test binary when
  // the process cannot be started.
  static ChildProcess Start(const std::string& binary, const std::vector<std::string>& args,
                            const std::vector<std::string>& env, const std::string& dir);
  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&&) = delete;
  ~ChildProcess();  // kills and reaps a child still running

  pid_t pid() const { return pid_; }
  // Waits for the end, killing the child with SIGKILL after `timeout`.
  ChildResult Wait(std::chrono::milliseconds timeout);
  // Sends `sig` and waits for the end.
  ChildResult Kill(int sig);
  // What the child has written to standard output so far.
  std::string OutputSoFar() const;

 private:
  ChildProcess(pid_t pid, std::string out_path, std::string err_path)
      : pid_(pid), out_path_(std::move(out_path)), err_path_(std::move(err_path)) {}
  ChildResult collect(int wait_status, bool timed_out);

  pid_t pid_ = -1;
  std::string out_path_, err_path_;
};

// Runs `binary` to its end (SIGKILL after `timeout`).
ChildResult RunChild(const std::string& binary, const std::vector<std::string>& args,
                     const std::vector<std::string>& env, const std::string& dir,
                     std::chrono::milliseconds timeout = std::chrono::seconds(30));

}  // namespace velm::e2e
