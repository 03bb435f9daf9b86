/*
 * Starts a program as a child with fork and execve, its standard output and error going into
 * files, then reaps it and gathers its end into a ChildResult. Start picks the file names and
 * calls ForkAgent. Wait either sees the child end or falls back to Kill. Both Wait and Kill finish
 * in collect, which reads the two files and sets pid_ to -1. The destructor, which kills any child
 * not yet reaped, relies on that -1.
 */
#include "tests/e2e/agent_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

namespace velm::e2e {
namespace {

// The pointers point into `strings`, so they stay valid only while that vector lives unchanged.
// The trailing null ends the array, as execve needs.
std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

}  // namespace

const char* AgentBinary() { return VELM_AGENT_BINARY; }
const char* DevServerBinary() { return VELM_DEV_SERVER_BINARY; }

std::vector<std::string> ChildResult::ErrLines() const {
  std::vector<std::string> lines;
  std::istringstream in(err);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::vector<std::string> ChildResult::LogMessages() const {
  // The stamp is anchored and exactly 20 characters long, so substr drops those 20 characters and
  // keeps the message.
  static const std::regex stamp(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
  std::vector<std::string> messages;
  for (const std::string& line : ErrLines()) {
    std::smatch m;
    if (std::regex_search(line, m, stamp)) {
      messages.push_back(line.substr(m.length(0)));
    } else {
      messages.push_back("UNSTAMPED: " + line);
    }
  }
  return messages;
}

std::string ReadFileOrEmpty(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

pid_t ForkAgent(const std::string& binary, const std::vector<std::string>& args,
                const std::vector<std::string>& env, const std::string& out_path,
                const std::string& err_path, bool traced) {
  // Everything the child needs is prepared before fork: after it, the child may only make
  // async-signal-safe calls, as test servers run threads in this process.
  std::vector<std::string> argv_strings{binary};
  // The binary path becomes argv[0] and is also the path handed to execve.
  argv_strings.insert(argv_strings.end(), args.begin(), args.end());
  std::vector<std::string> env_strings = env;
  std::vector<char*> argv = pointers(argv_strings), envp = pointers(env_strings);

  const pid_t pid = fork();
  if (pid < 0) {
    std::perror("fork");
    std::abort();
  }
  if (pid == 0) {
    // The codes 125, 126 and 127 show in exit_status which step of the child failed: the trace
    // request, the redirection, or the exec.
    if (traced && ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) _exit(125);
    const int in = open("/dev/null", O_RDONLY);
    // Both files are truncated on open, so a path reused by a later child never holds output from
    // an earlier one.
    const int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (in < 0 || out < 0 || err < 0 || dup2(in, 0) < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0) {
      _exit(126);
    }
    // Only the three standard streams go along: a listening socket of a test server left open in
    // the agent would keep a server "vanished" by the test reachable.
    close_range(3, ~0U, 0);
    // The agent's own process group, so a kill reaches nothing of the test's.
    setpgid(0, 0);
    execve(argv[0], argv.data(), envp.data());  // a traced child stops here for its tracer
    _exit(127);
  }
  return pid;
}

ChildProcess ChildProcess::Start(const std::string& binary, const std::vector<std::string>& args,
                                 const std::vector<std::string>& env, const std::string& dir) {
  static std::atomic<int> counter{0};
  // The atomic counter gives each Start in this process its own pair of files: the third call
  // writes dir/child-2.out and dir/child-2.err.
  const std::string base = dir + "/child-" + std::to_string(counter++);
  std::string out_path = base + ".out", err_path = base + ".err";
  const pid_t pid = ForkAgent(binary, args, env, out_path, err_path);
  return ChildProcess(pid, out_path, err_path);
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(other.pid_),
      out_path_(std::move(other.out_path_)),
      err_path_(std::move(other.err_path_)) {
  // Without this, the moved-from object's destructor would send SIGKILL to the child it no longer
  // owns.
  other.pid_ = -1;
}

ChildProcess::~ChildProcess() {
  if (pid_ > 0) Kill(SIGKILL);
}

ChildResult ChildProcess::collect(int wait_status, bool timed_out) {
  ChildResult r;
  r.timed_out = timed_out;
  // A status that is neither an exit nor a signal leaves both fields at their defaults.
  if (WIFEXITED(wait_status)) r.exit_status = WEXITSTATUS(wait_status);
  if (WIFSIGNALED(wait_status)) r.signal = WTERMSIG(wait_status);
  r.out = ReadFileOrEmpty(out_path_);
  r.err = ReadFileOrEmpty(err_path_);
  pid_ = -1;
  return r;
}

// Polls with WNOHANG every 5 ms. On timeout, Kill reaps and reads the child, and timed_out is set
// only afterwards because collect is always given false there.
ChildResult ChildProcess::Wait(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  int status = 0;
  while (true) {
    const pid_t done = waitpid(pid_, &status, WNOHANG);
    if (done == pid_) return collect(status, false);
    if (std::chrono::steady_clock::now() >= deadline) {
      ChildResult r = Kill(SIGKILL);
      r.timed_out = true;
      return r;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

ChildResult ChildProcess::Kill(int sig) {
  kill(pid_, sig);
  int status = 0;
  // Retries only when a signal interrupts the wait.
  while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  // Whatever the agent started (a fake program that sleeps) goes with it.
  kill(-pid_, SIGKILL);
  return collect(status, false);
}

std::string ChildProcess::OutputSoFar() const { return ReadFileOrEmpty(out_path_); }

ChildResult RunChild(const std::string& binary, const std::vector<std::string>& args,
                     const std::vector<std::string>& env, const std::string& dir,
                     std::chrono::milliseconds timeout) {
  // Wait reaps the temporary child, so its destructor sees pid_ -1 and sends nothing.
  return ChildProcess::Start(binary, args, env, dir).Wait(timeout);
}

}  // namespace velm::e2e
