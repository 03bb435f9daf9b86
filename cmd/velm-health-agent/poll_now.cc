/*
 * Writes the service's pid file, finds and verifies the running agent from it, and turns SIGUSR1
 * into a byte on a pipe that the main loop's wait watches. FindRunningAgent checks the run
 * directory, then the pid file, and then opens a pidfd before it checks the executable, so the
 * RunningAgent it returns signals through that pidfd. Install must come before the pid file is
 * published, because from then on poll-now may send SIGUSR1. The signal handler writes to
 * wake_pipe and WaitUntil reads from it.
 */
#include "cmd/velm-health-agent/poll_now.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <thread>

#include "cmd/velm-health-agent/agent_status.h"
#include "internal/platform/files.h"
#include "internal/platform/text.h"

namespace velm::driver {
namespace {

constexpr std::string_view kAgentName = "velm-health-agent";

// Read end [0] and write end [1]. Both stay -1 until Install succeeds, and while they do,
// WaitUntil only sleeps.
int wake_pipe[2] = {-1, -1};

void onPollNow(int) {
  // The handler can run between a failing call and the check of its errno, and write may change
  // errno.
  int saved = errno;
  char byte = 1;
  // A full pipe already holds a wake-up: the byte that does not fit is not needed.
  (void)!::write(wake_pipe[1], &byte, 1);
  errno = saved;
}

Error refused(const std::string& what) { return Error(what); }

}  // namespace

Status WritePidFile(const std::string& run_dir) {
  if (Status made = MakeDirs(run_dir, 0755); !made) return made;
  return PublishFile(JoinPath(run_dir, std::string(kPidFileName)),
                     std::to_string(::getpid()) + "\n", 0644);
}

Status RunningAgent::Signal(int signal) const {
  // The signal goes to the process the pidfd holds. If it has exited, the call fails instead of
  // reaching a process that reused the pid.
  if (::syscall(SYS_pidfd_send_signal, pidfd_.get(), signal, nullptr, 0) != 0) {
    return std::unexpected(Error::FromErrno("signal", std::to_string(pid_), errno));
  }
  return {};
}

ErrorOr<RunningAgent> FindRunningAgent(const std::string& run_dir) {
  struct stat st;
  // lstat, not stat, so that a link is seen as a link and not as its target.
  if (::lstat(run_dir.c_str(), &st) != 0) {
    return std::unexpected(Error::FromErrno("lstat", run_dir, errno));
  }
  if (S_ISLNK(st.st_mode)) return std::unexpected(refused(run_dir + " is a symbolic link"));
  if (!S_ISDIR(st.st_mode)) return std::unexpected(refused(run_dir + " is not a directory"));
  // Whoever could write there could name any process in the pid file.
  if (st.st_uid != 0 || (st.st_mode & 022) != 0) {
    return std::unexpected(refused(run_dir + " is not owned and written by root alone"));
  }
  std::string pid_path = JoinPath(run_dir, std::string(kPidFileName));
  // With O_NOFOLLOW a link fails with ELOOP. With O_NONBLOCK a FIFO put there cannot block the
  // open. The fstat below then checks the very file that is read.
  UniqueFd fd(::open(pid_path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) {
    if (errno == ELOOP) return std::unexpected(refused(pid_path + " is a symbolic link"));
    return std::unexpected(Error::FromErrno("open", pid_path, errno));
  }
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != 0 ||
      (st.st_mode & 022) != 0) {
    return std::unexpected(refused(pid_path + " is not a regular file written by root alone"));
  }
  char buffer[32];
  // One read of at most 32 bytes: "1234\n" gives n = 5, which trims to "1234".
  ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
  std::string_view text =
      n > 0 ? TrimWhiteSpace(std::string_view(buffer, static_cast<size_t>(n))) : std::string_view();
  std::optional<uint64_t> number = ParseDecimal(text);
  // 0 and 1 are refused, as is anything that does not fit the int pid.
  if (!number || *number <= 1 || *number > static_cast<uint64_t>(INT_MAX)) {
    return std::unexpected(refused(pid_path + " holds no process id"));
  }
  const int pid = static_cast<int>(*number);
  // The pidfd first, the checks after: a pid reused between them fails the signal, never hits
  // the newcomer.
  UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  if (pidfd.get() < 0) {
    return std::unexpected(refused("no process with pid " + std::to_string(pid)));
  }
  std::string exe_link = "/proc/" + std::to_string(pid) + "/exe";
  char target[4096];
  // readlink writes no terminating NUL, so the string is built from `length`.
  ssize_t length = ::readlink(exe_link.c_str(), target, sizeof target - 1);
  if (length < 0) {
    return std::unexpected(Error::FromErrno("readlink", exe_link, errno));
  }
  std::string exe(target, static_cast<size_t>(length));
  // An upgraded package leaves the running agent's executable deleted; it is still the agent.
  std::string_view name = exe;
  // "/usr/bin/velm-health-agent (deleted)" loses its 10-character suffix, and BaseName then gives
  // "velm-health-agent".
  if (name.ends_with(" (deleted)")) name.remove_suffix(10);
  name = BaseName(name);
  if (name != kAgentName) {
    return std::unexpected(
        refused("pid " + std::to_string(pid) + " is not velm-health-agent (" + exe + ")"));
  }
  return RunningAgent(pid, std::move(pidfd));
}

void PollNowSignal::Install() {
  if (wake_pipe[0] >= 0) return;
  // If the pipe cannot be made, no handler is installed: SIGUSR1 keeps its default, and WaitUntil
  // sleeps.
  if (::pipe2(wake_pipe, O_CLOEXEC | O_NONBLOCK) != 0) return;
  struct sigaction action {};
  action.sa_handler = onPollNow;
  ::sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  ::sigaction(SIGUSR1, &action, nullptr);
}

bool PollNowSignal::WaitUntil(std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    auto now = std::chrono::steady_clock::now();
    if (wake_pipe[0] < 0) {
      std::this_thread::sleep_until(deadline);
      return false;
    }
    // Rounded up, so a deadline 0.4 ms away waits 1 ms instead of spinning with 0. Waits longer
    // than INT32_MAX ms are split over several rounds of the loop.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
    if (left < 0) left = 0;
    pollfd p{.fd = wake_pipe[0], .events = POLLIN, .revents = 0};
    int ready = ::poll(&p, 1, left > INT32_MAX ? INT32_MAX : static_cast<int>(left));
    if (ready < 0 && errno == EINTR) continue;
    if (ready > 0) {
      char drain[64];
      // The pipe is non-blocking, so reading stops once it is empty. However many bytes the
      // signals left, they become one wake-up.
      while (::read(wake_pipe[0], drain, sizeof drain) > 0) {
      }
      return true;
    }
    // Poll timed out early, after a clamped timeout or a rounding, so the loop waits again.
    if (std::chrono::steady_clock::now() >= deadline) return false;
  }
}

}  // namespace velm::driver
