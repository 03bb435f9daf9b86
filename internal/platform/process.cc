#include "internal/platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdlib>

#include "internal/platform/above_stdio.h"
#include "internal/platform/files.h"
#include "internal/platform/process_output.h"

extern char** environ;

namespace velm {
namespace {

using Clock = std::chrono::steady_clock;

// Without a process descriptor to poll, the exit of a silent child is noticed this often.
constexpr int kExitCheckMillis = 20;

const char* signalName(int sig) {
  static constexpr std::array<const char*, 32> kNames = {
      nullptr,
      "hangup",
      "interrupt",
      "quit",
      "illegal instruction",
      "trace/breakpoint trap",
      "aborted",
      "bus error",
      "floating point exception",
      "killed",
      "user defined signal 1",
      "segmentation fault",
      "user defined signal 2",
      "broken pipe",
      "alarm clock",
      "terminated",
      "stack fault",
      "child exited",
      "continued",
      "stopped (signal)",
      "stopped",
      "stopped (tty input)",
      "stopped (tty output)",
      "urgent I/O condition",
      "CPU time limit exceeded",
      "file size limit exceeded",
      "virtual timer expired",
      "profiling timer expired",
      "window changed",
      "I/O possible",
      "power failure",
      "bad system call",
  };
  if (sig > 0 && static_cast<size_t>(sig) < kNames.size()) return kNames[sig];
  return nullptr;
}

bool isExecutableFile(const std::string& path, int* err) {
  // The system would stop reading the name at a NUL byte and find some other file.
  if (path.find('\0') != std::string::npos) {
    *err = EINVAL;
    return false;
  }
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    *err = errno;
    return false;
  }
  if (!S_ISREG(st.st_mode)) {
    *err = EACCES;
    return false;
  }
  if (::faccessat(AT_FDCWD, path.c_str(), X_OK, AT_EACCESS) != 0) {
    *err = errno;
    return false;
  }
  return true;
}

// /dev/null, read and write, for the standard streams of every program. Opened once and kept:
// the service starts several programs every cycle.
ErrorOr<int> sharedDevNull() {
  static UniqueFd dev_null;
  if (!dev_null.valid()) {
    ErrorOr<UniqueFd> fd = AboveStdio(::open("/dev/null", O_RDWR | O_CLOEXEC), "open /dev/null");
    if (!fd) return std::unexpected(fd.error());
    dev_null = std::move(*fd);
  }
  return dev_null.get();
}

Status makePipe(UniqueFd* read_end, UniqueFd* write_end) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(Error::FromErrno("pipe", errno));
  read_end->reset(fds[0]);
  ErrorOr<UniqueFd> write = AboveStdio(fds[1], "pipe");
  if (!write) return std::unexpected(write.error());
  *write_end = std::move(*write);
  return Ok();
}

// The kernel's struct sigaction for rt_sigaction; zero is SIG_DFL with no flags and no mask.
struct KernelSigaction {
  void (*handler)(int) = SIG_DFL;
  unsigned long flags = 0;
  void (*restorer)() = nullptr;
  uint64_t mask = 0;
};

struct ChildSetup {
  const char* path;
  char* const* argv;
  int stdin_fd, stdout_fd, stderr_fd;
};

// vfork: the child borrows our memory and stack until it execs, so no child stack is mapped and
// unmapped per program as glibc's posix_spawn does (the unmap costs a TLB flush on every CPU the
// child ran on, which made spawning most of the agent's own time per cycle). Until exec the child
// only makes system calls, and this function keeps it away from the caller's locals. The caller
// blocks all signals around it so that no handler of ours runs in the child on our stack; the
// child resets them to the defaults before unblocking. Returns the pid, or -1 with errno set;
// `exec_errno` is non-zero when the child could not exec.
[[gnu::noinline]] pid_t startChild(const ChildSetup& setup, volatile int* exec_errno) {
  pid_t pid = ::vfork();
  if (pid != 0) return pid;
  // The kernel's call, not the C library's: that one refuses the two signals it keeps for
  // itself, and an ignored one of those would stay ignored in the program.
  const KernelSigaction dfl{};
  for (int sig = 1; sig < NSIG; ++sig) {
    ::syscall(SYS_rt_sigaction, sig, &dfl, nullptr, sizeof(uint64_t));
  }
  ::dup2(setup.stdin_fd, 0);
  ::dup2(setup.stdout_fd, 1);
  ::dup2(setup.stderr_fd, 2);
  // Descriptors some library opened without O_CLOEXEC must not leak into the program either.
  ::syscall(SYS_close_range, 3U, ~0U, 0U);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::execve(setup.path, setup.argv, environ);
  *exec_errno = errno;
  ::_exit(127);
}

// Reads what is available from `fd` into `sink`. Closes `fd` at end of file or on a read error,
// either of which ends that stream.
void drain(UniqueFd* fd, std::string* sink) {
  char buf[65536];
  ssize_t n = ::read(fd->get(), buf, sizeof buf);
  if (n < 0 && (errno == EINTR || errno == EAGAIN)) return;
  if (n <= 0) {
    fd->reset();
    return;
  }
  sink->append(buf, static_cast<size_t>(n));
}

int waitBlocking(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

}  // namespace

std::string DescribeWaitStatus(int wait_status) {
  if (WIFEXITED(wait_status)) {
    int code = WEXITSTATUS(wait_status);
    return code == 0 ? std::string() : "exit status " + std::to_string(code);
  }
  if (WIFSIGNALED(wait_status)) {
    int sig = WTERMSIG(wait_status);
    const char* name = signalName(sig);
    std::string text = "signal: " + (name ? std::string(name) : "signal " + std::to_string(sig));
    if (WCOREDUMP(wait_status)) text += " (core dumped)";
    return text;
  }
  return "exit status -1";
}

ErrorOr<std::string> LookPath(std::string_view name) {
  std::string quoted = "exec: \"" + std::string(name) + "\": ";
  int err = 0;
  if (name.find('/') != std::string_view::npos) {
    std::string path(name);
    if (isExecutableFile(path, &err)) return path;
    return std::unexpected(
        Wrap(quoted.substr(0, quoted.size() - 2), Error::FromErrno("stat", path, err)));
  }
  const char* env = std::getenv("PATH");
  std::string_view dirs = env ? env : "";
  while (!name.empty()) {
    size_t colon = dirs.find(':');
    std::string_view dir = dirs.substr(0, colon);
    // A program found through a relative entry would depend on the working directory, which
    // anyone starting the agent controls; such entries are not searched at all.
    if (!dir.empty() && dir.front() == '/') {
      std::string candidate = std::string(dir) + "/" + std::string(name);
      if (isExecutableFile(candidate, &err)) return candidate;
    }
    if (colon == std::string_view::npos) break;
    dirs.remove_prefix(colon + 1);
  }
  return std::unexpected(Error(quoted + "executable file not found in $PATH"));
}

RunResult RunProgram(std::string_view name, const std::vector<std::string>& args,
                     const RunOptions& options) {
  RunResult result;
  std::optional<Clock::time_point> deadline;
  if (options.timeout) deadline = Clock::now() + *options.timeout;

  ErrorOr<std::string> path = LookPath(name);
  if (!path) {
    result.error = path.error();
    return result;
  }

  // The program would get only the bytes before a NUL, a different argument that may still
  // succeed; an argument that cannot be passed whole fails the start instead.
  for (const std::string& arg : args) {
    if (arg.find('\0') != std::string::npos) {
      result.error = Error::FromErrno("fork/exec", *path, EINVAL);
      return result;
    }
  }

  // kStdout: a pipe drained while the program runs; kCombined: a pipe a drainer process reads.
  UniqueFd out_read, out_write;
  std::optional<CombinedOutput> combined;
  if (options.capture == Capture::kStdout) {
    if (Status st = makePipe(&out_read, &out_write); !st) {
      result.error = st.error();
      return result;
    }
  } else if (options.capture == Capture::kCombined) {
    ErrorOr<CombinedOutput> started = CombinedOutput::Start();
    if (!started) {
      result.error = started.error();
      return result;
    }
    combined.emplace(std::move(*started));
  }
  ErrorOr<int> null_fd = sharedDevNull();
  if (!null_fd) {
    result.error = null_fd.error();
    return result;
  }

  std::vector<char*> argv;
  std::string argv0(name);
  argv.push_back(argv0.data());
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);

  const ChildSetup setup{
      .path = path->c_str(),
      .argv = argv.data(),
      .stdin_fd = *null_fd,
      .stdout_fd = options.capture == Capture::kStdout ? out_write.get()
                   : combined                          ? combined->write_fd()
                                                       : *null_fd,
      .stderr_fd = combined ? combined->write_fd() : *null_fd,
  };
  volatile int exec_errno = 0;
  sigset_t all, old;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &old);
  const pid_t pid = startChild(setup, &exec_errno);
  const int fork_errno = errno;
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  out_write.reset();
  if (combined) combined->CloseWriteEnd();
  if (pid < 0 || exec_errno != 0) {
    if (pid > 0) waitBlocking(pid);
    result.error = Error::FromErrno("fork/exec", *path, pid < 0 ? fork_errno : exec_errno);
    return result;
  }

  // A process descriptor lets one poll() wait for output, exit and the deadline together.
  UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  std::optional<int> status;
  bool output_open_at_deadline = false;

  for (;;) {
    if (!status && !pidfd.valid()) {
      int st = 0;
      if (::waitpid(pid, &st, WNOHANG) == pid) status = st;
    }
    if (status && !out_read.valid()) break;
    if (!deadline && !out_read.valid()) {
      status = waitBlocking(pid);
      break;
    }

    int wait_ms = -1;
    if (deadline) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
      if (left <= 0) {
        output_open_at_deadline = out_read.valid();
        if (!status) {
          // Killing a child that exited but is not reaped yet is harmless: it is a zombie.
          ::kill(pid, SIGKILL);
          status = waitBlocking(pid);
          result.timed_out = true;
        }
        break;
      }
      wait_ms = static_cast<int>(left);
    }
    if (!status && !pidfd.valid() && (wait_ms < 0 || wait_ms > kExitCheckMillis)) {
      wait_ms = kExitCheckMillis;
    }

    std::array<pollfd, 2> fds{};
    nfds_t count = 0;
    int out_slot = -1, pid_slot = -1;
    if (out_read.valid()) {
      out_slot = static_cast<int>(count);
      fds[count++] = {out_read.get(), POLLIN, 0};
    }
    if (!status && pidfd.valid()) {
      pid_slot = static_cast<int>(count);
      fds[count++] = {pidfd.get(), POLLIN, 0};
    }
    int ready = ::poll(fds.data(), count, wait_ms);
    if (ready < 0 && errno != EINTR) {
      ::kill(pid, SIGKILL);
      status = waitBlocking(pid);
      break;
    }
    if (ready <= 0) continue;
    if (out_slot >= 0 && fds[out_slot].revents != 0) drain(&out_read, &result.output);
    if (pid_slot >= 0 && fds[pid_slot].revents != 0) {
      int st = 0;
      if (::waitpid(pid, &st, WNOHANG) == pid) status = st;
    }
  }

  if (combined) result.output = combined->Finish();

  std::string described = DescribeWaitStatus(*status);
  if (!described.empty()) {
    result.error = Error(described);
  } else if (output_open_at_deadline) {
    // The program itself finished, but something it started still holds the output open.
    result.timed_out = true;
    result.error = Error("output still open at the time-out");
  }
  return result;
}

}  // namespace velm
