#include "internal/platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>

#include "internal/platform/files.h"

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

// Closes the spawn helpers' resources on every return path.
struct SpawnActions {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  SpawnActions() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnActions() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  SpawnActions(const SpawnActions&) = delete;
  SpawnActions& operator=(const SpawnActions&) = delete;
};

Status makePipe(UniqueFd* read_end, UniqueFd* write_end) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(Error::FromErrno("pipe", "", errno));
  read_end->reset(fds[0]);
  write_end->reset(fds[1]);
  return Ok();
}

// Reads what is available from `fd` into `sink` (nullptr: discard). Closes `fd` at end of file
// or on a read error, either of which ends that stream.
void drain(UniqueFd* fd, std::string* sink) {
  char buf[65536];
  ssize_t n = ::read(fd->get(), buf, sizeof buf);
  if (n < 0 && (errno == EINTR || errno == EAGAIN)) return;
  if (n <= 0) {
    fd->reset();
    return;
  }
  if (sink != nullptr) sink->append(buf, static_cast<size_t>(n));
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

  UniqueFd out_read, out_write, err_read, err_write;
  if (options.capture != Capture::kNone) {
    if (Status st = makePipe(&out_read, &out_write); !st) {
      result.error = st.error();
      return result;
    }
  }
  if (options.capture == Capture::kStdout) {
    if (Status st = makePipe(&err_read, &err_write); !st) {
      result.error = st.error();
      return result;
    }
  }

  SpawnActions spawn;
  posix_spawn_file_actions_addopen(&spawn.actions, 0, "/dev/null", O_RDONLY, 0);
  switch (options.capture) {
    case Capture::kNone:
      posix_spawn_file_actions_addopen(&spawn.actions, 1, "/dev/null", O_WRONLY, 0);
      posix_spawn_file_actions_adddup2(&spawn.actions, 1, 2);
      break;
    case Capture::kStdout:
      posix_spawn_file_actions_adddup2(&spawn.actions, out_write.get(), 1);
      posix_spawn_file_actions_adddup2(&spawn.actions, err_write.get(), 2);
      break;
    case Capture::kCombined:
      posix_spawn_file_actions_adddup2(&spawn.actions, out_write.get(), 1);
      posix_spawn_file_actions_adddup2(&spawn.actions, out_write.get(), 2);
      break;
  }
  // Descriptors some library opened without O_CLOEXEC must not leak into the program either.
  posix_spawn_file_actions_addclosefrom_np(&spawn.actions, 3);
  // The program starts with default signal handling and nothing blocked, whatever we changed.
  sigset_t empty, all;
  sigemptyset(&empty);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&spawn.attr, &empty);
  posix_spawnattr_setsigdefault(&spawn.attr, &all);
  posix_spawnattr_setflags(&spawn.attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> argv;
  std::string argv0(name);
  argv.push_back(argv0.data());
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);

  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, path->c_str(), &spawn.actions, &spawn.attr, argv.data(), environ);
  out_write.reset();
  err_write.reset();
  if (rc != 0) {
    result.error = Error::FromErrno("fork/exec", *path, rc);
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
    if (status && !out_read.valid() && !err_read.valid()) break;
    if (!deadline && !out_read.valid() && !err_read.valid()) {
      status = waitBlocking(pid);
      break;
    }

    int wait_ms = -1;
    if (deadline) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
      if (left <= 0) {
        output_open_at_deadline = out_read.valid() || err_read.valid();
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

    std::array<pollfd, 3> fds{};
    nfds_t count = 0;
    int out_slot = -1, err_slot = -1, pid_slot = -1;
    if (out_read.valid()) {
      out_slot = static_cast<int>(count);
      fds[count++] = {out_read.get(), POLLIN, 0};
    }
    if (err_read.valid()) {
      err_slot = static_cast<int>(count);
      fds[count++] = {err_read.get(), POLLIN, 0};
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
    if (err_slot >= 0 && fds[err_slot].revents != 0) drain(&err_read, nullptr);
    if (pid_slot >= 0 && fds[pid_slot].revents != 0) {
      int st = 0;
      if (::waitpid(pid, &st, WNOHANG) == pid) status = st;
    }
  }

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
