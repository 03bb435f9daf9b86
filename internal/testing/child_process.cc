#include "internal/testing/child_process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

extern char** environ;

namespace velm::testing {
namespace {

// The steps of the child between fork and exec, in order; the one that failed is reported back
// to the parent with its errno.
enum class Step : int {
  kTrace,
  kOpenStdin,
  kOpenStdout,
  kOpenStderr,
  kMoveStdin,
  kMoveStdout,
  kMoveStderr,
  kCloseOthers,
  kOwnGroup,
  kSignals,
  kExec,
};

struct StartFailure {
  Step step;
  int error;
};

std::string describe(Step step, const std::string& program, const std::string& out_path,
                     const std::string& err_path) {
  switch (step) {
    case Step::kTrace:
      return "ptrace(PTRACE_TRACEME)";
    case Step::kOpenStdin:
      return "open /dev/null for standard input";
    case Step::kOpenStdout:
      return "open " + out_path + " for standard output";
    case Step::kOpenStderr:
      return "open " + err_path + " for standard error";
    case Step::kMoveStdin:
      return "dup2 onto standard input";
    case Step::kMoveStdout:
      return "dup2 onto standard output";
    case Step::kMoveStderr:
      return "dup2 onto standard error";
    case Step::kCloseOthers:
      return "close_range of the inherited descriptors";
    case Step::kOwnGroup:
      return "setpgid";
    case Step::kSignals:
      return "sigaction(SIGPIPE)";
    case Step::kExec:
      return "execve " + program;
  }
  return "an unknown step";
}

std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

std::string readOrEmpty(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// In the child, after fork: only async-signal-safe calls from here on, as test servers run
// threads in the parent.
[[noreturn]] void failAt(int report_fd, Step step) {
  const StartFailure failure{step, errno};
  if (write(report_fd, &failure, sizeof failure) != sizeof failure) {
    // Nothing more can be told: the parent sees exit status 127 without a reason.
  }
  _exit(127);
}

[[noreturn]] void becomeProgram(int report_fd, const ChildOptions& options, const char* path,
                                const char* out_path, const char* err_path, char* const* argv,
                                char* const* envp) {
  if (options.traced && ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) {
    failAt(report_fd, Step::kTrace);
  }
  const int in = open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (in < 0) failAt(report_fd, Step::kOpenStdin);
  const int out = options.stdout_fd >= 0
                      ? options.stdout_fd
                      : open(out_path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (out < 0) failAt(report_fd, Step::kOpenStdout);
  const int err = options.stderr_fd >= 0
                      ? options.stderr_fd
                      : open(err_path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (err < 0) failAt(report_fd, Step::kOpenStderr);
  if (dup2(in, STDIN_FILENO) < 0) failAt(report_fd, Step::kMoveStdin);
  if (dup2(out, STDOUT_FILENO) < 0) failAt(report_fd, Step::kMoveStdout);
  if (dup2(err, STDERR_FILENO) < 0) failAt(report_fd, Step::kMoveStderr);
  // Only the three standard streams go along: a listening socket of a test server left open in
  // the child would keep a server "vanished" by the test reachable. Marked rather than closed, so
  // the report descriptor stays usable up to the exec.
  if (close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0) failAt(report_fd, Step::kCloseOthers);
  // Its own process group, so a kill of the group reaches nothing of the test's.
  if (setpgid(0, 0) != 0) failAt(report_fd, Step::kOwnGroup);
  // A broken pipe ends the child as it would when started from a shell, whatever this test
  // process does with the signal.
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  if (sigaction(SIGPIPE, &default_action, nullptr) != 0) failAt(report_fd, Step::kSignals);
  execve(path, argv, envp);  // a traced child stops here for its tracer
  failAt(report_fd, Step::kExec);
}

}  // namespace

std::vector<std::string> ChildResult::ErrLines() const {
  std::vector<std::string> lines;
  std::istringstream in(err);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::vector<std::string> ChildResult::LogMessages() const {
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

ChildProcess::ChildProcess(std::string program, std::unique_ptr<ScopedTempDir> dir)
    : program_(std::move(program)), dir_(std::move(dir)) {}

ChildProcess ChildProcess::Start(const std::string& program, const std::vector<std::string>& args,
                                 const ChildOptions& options) {
  ChildProcess child(program, std::make_unique<ScopedTempDir>());
  const std::string out_path = child.dir_->Join("out"), err_path = child.dir_->Join("err");
  // Everything the child needs is prepared before fork.
  std::vector<std::string> argv_strings{program};
  argv_strings.insert(argv_strings.end(), args.begin(), args.end());
  std::vector<char*> argv = pointers(argv_strings);
  std::vector<std::string> env_strings = options.env.value_or(std::vector<std::string>{});
  std::vector<char*> envp = pointers(env_strings);
  char* const* env = options.env ? envp.data() : environ;
  std::string argv0 = options.argv0;
  if (!argv0.empty()) argv[0] = argv0.data();

  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) {
    child.start_error_ = std::string("pipe2: ") + std::strerror(errno);
    ADD_FAILURE() << program << " not started: " << child.start_error_;
    return child;
  }
  const pid_t pid = fork();
  if (pid == 0) {
    close(report[0]);
    becomeProgram(report[1], options, program.c_str(), out_path.c_str(), err_path.c_str(),
                  argv.data(), env);
  }
  close(report[1]);
  if (pid < 0) {
    child.start_error_ = std::string("fork: ") + std::strerror(errno);
    close(report[0]);
    ADD_FAILURE() << program << " not started: " << child.start_error_;
    return child;
  }
  child.pid_ = pid;
  // The report descriptor closes at the exec: end of file without a report means it started.
  StartFailure failure{};
  ssize_t got;
  while ((got = read(report[0], &failure, sizeof failure)) < 0 && errno == EINTR) {
  }
  close(report[0]);
  if (got == sizeof failure) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    child.pid_ = -1;
    child.start_error_ =
        describe(failure.step, program, out_path, err_path) + ": " + std::strerror(failure.error);
    ADD_FAILURE() << program << " not started: " << child.start_error_;
  }
  return child;
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : program_(std::move(other.program_)),
      dir_(std::move(other.dir_)),
      pid_(other.pid_),
      start_error_(std::move(other.start_error_)) {
  other.pid_ = -1;
}

ChildProcess::~ChildProcess() {
  if (pid_ > 0) (void)Kill(SIGKILL);
}

bool ChildProcess::reapBy(std::chrono::steady_clock::time_point deadline, int* wait_status) {
  while (true) {
    const pid_t done = waitpid(pid_, wait_status, WNOHANG);
    if (done == pid_) return true;
    if (done < 0 && errno != EINTR) {
      ADD_FAILURE() << "waitpid " << pid_ << " (" << program_ << "): " << std::strerror(errno);
      *wait_status = 0;
      return true;
    }
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

ChildResult ChildProcess::overran(std::chrono::milliseconds timeout) {
  kill(pid_, SIGKILL);
  int status = 0;
  while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  kill(-pid_, SIGKILL);
  ChildResult r = collect(status);
  r.timed_out = true;
  ADD_FAILURE() << program_ << " still running after " << timeout.count()
                << " ms, killed; its standard error:\n"
                << r.err;
  return r;
}

ChildResult ChildProcess::Wait(std::chrono::milliseconds timeout) {
  if (pid_ <= 0) return collect(0);
  int status = 0;
  if (!reapBy(std::chrono::steady_clock::now() + timeout, &status)) return overran(timeout);
  return collect(status);
}

ChildResult ChildProcess::Kill(int sig, std::chrono::milliseconds timeout) {
  if (pid_ <= 0) return collect(0);
  kill(pid_, sig);
  int status = 0;
  if (!reapBy(std::chrono::steady_clock::now() + timeout, &status)) return overran(timeout);
  // Whatever the child started (a fake program that sleeps) goes with it.
  kill(-pid_, SIGKILL);
  return collect(status);
}

ChildResult ChildProcess::Reaped(int wait_status) {
  if (pid_ <= 0) return collect(0);
  kill(-pid_, SIGKILL);
  return collect(wait_status);
}

ChildResult ChildProcess::collect(int wait_status) {
  ChildResult r;
  r.start_error = start_error_;
  if (pid_ > 0) {
    if (WIFEXITED(wait_status)) r.exit_status = WEXITSTATUS(wait_status);
    if (WIFSIGNALED(wait_status)) r.signal = WTERMSIG(wait_status);
  }
  if (dir_) {
    r.out = readOrEmpty(dir_->Join("out"));
    r.err = readOrEmpty(dir_->Join("err"));
  }
  pid_ = -1;
  return r;
}

std::string ChildProcess::OutputSoFar() const { return dir_ ? readOrEmpty(dir_->Join("out")) : ""; }

ChildResult RunChild(const std::string& program, const std::vector<std::string>& args,
                     const ChildOptions& options, std::chrono::milliseconds timeout) {
  return ChildProcess::Start(program, args, options).Wait(timeout);
}

}  // namespace velm::testing
