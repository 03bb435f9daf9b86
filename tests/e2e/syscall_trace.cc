#include "tests/e2e/syscall_trace.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "internal/platform/files.h"

namespace velm::e2e {
namespace {

// A NUL-terminated text in the tracee's memory, read page by page so that a text ending just
// before an unmapped page is still found.
std::string readTraceeString(pid_t pid, uint64_t address) {
  static const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  std::string out;
  char buf[512];
  while (out.size() < 4096) {
    const size_t n = std::min(sizeof buf, page - address % page);
    iovec local{buf, n};
    iovec remote{reinterpret_cast<void*>(address), n};
    const ssize_t got = process_vm_readv(pid, &local, 1, &remote, 1, 0);
    if (got <= 0) break;
    if (const void* nul = std::memchr(buf, 0, static_cast<size_t>(got))) {
      out.append(buf, static_cast<const char*>(nul) - buf);
      return out;
    }
    out.append(buf, static_cast<size_t>(got));
    address += static_cast<uint64_t>(got);
  }
  return out;
}

bool writeAccess(uint64_t flags) {
  return (flags & O_ACCMODE) != O_RDONLY || (flags & (O_CREAT | O_TRUNC)) != 0;
}

SyscallEntry describe(pid_t pid, const __ptrace_syscall_info& info) {
  SyscallEntry e;
  e.number = info.entry.nr;
  const auto& a = info.entry.args;
  switch (e.number) {
#ifdef SYS_open
    case SYS_open:
      e.opened_path = readTraceeString(pid, a[0]);
      e.opens_for_writing = writeAccess(a[1]);
      break;
#endif
#ifdef SYS_creat
    case SYS_creat:
      e.opened_path = readTraceeString(pid, a[0]);
      e.opens_for_writing = true;
      break;
#endif
    case SYS_openat:
      e.opened_path = readTraceeString(pid, a[1]);
      e.opens_for_writing = writeAccess(a[2]);
      break;
#ifdef SYS_openat2
    case SYS_openat2: {
      e.opened_path = readTraceeString(pid, a[1]);
      uint64_t flags = 0;
      iovec local{&flags, sizeof flags};
      iovec remote{reinterpret_cast<void*>(a[2]), sizeof flags};
      // Unreadable flags count as writing: a test would rather see one anchor too many.
      e.opens_for_writing =
          process_vm_readv(pid, &local, 1, &remote, 1, 0) != sizeof flags || writeAccess(flags);
      break;
    }
#endif
    case SYS_write:
    case SYS_writev:
    case SYS_pwrite64:
    case SYS_pwritev:
      e.written_fd = static_cast<int64_t>(a[0]);
      break;
    default:
      break;
  }
  return e;
}

// Kills the traced program once `timeout` has passed, unless Disarm came first. The pidfd keeps
// the signal from reaching a later process that got the same id.
class Watchdog {
 public:
  Watchdog(int pidfd, std::chrono::milliseconds timeout)
      : thread_([this, pidfd, timeout] {
          std::unique_lock lock(mu_);
          if (!cv_.wait_for(lock, timeout, [this] { return disarmed_; })) {
            fired_ = true;
            syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0);
          }
        }) {}
  ~Watchdog() { Disarm(); }
  void Disarm() {
    {
      std::lock_guard lock(mu_);
      disarmed_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
  }
  bool fired() const { return fired_; }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool disarmed_ = false;
  std::atomic<bool> fired_{false};
  std::thread thread_;
};

int waitFor(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, __WALL) < 0) {
    if (errno != EINTR) {
      std::perror("waitpid");
      std::abort();
    }
  }
  return status;
}

}  // namespace

TracedRun RunTraced(const std::string& binary, const std::vector<std::string>& args,
                    const std::vector<std::string>& env,
                    const std::function<bool(const SyscallEntry&)>& on_entry,
                    std::chrono::milliseconds timeout) {
  ChildProcess child = ChildProcess::Start(binary, args, {.env = env, .traced = true});
  const pid_t pid = child.pid();
  if (pid <= 0) return {.child = child.Wait(timeout)};  // not started, the test failed already

  // Called directly: this C library's header declares the wrappers without C linkage.
  UniqueFd pidfd(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));
  if (!pidfd.valid()) {
    std::perror("pidfd_open");
    std::abort();
  }
  Watchdog watchdog(pidfd.get(), timeout);
  TracedRun run;
  int status = waitFor(pid);
  if (WIFSTOPPED(status)) {
    // A tracer that dies takes the program with it; system-call stops are told apart from
    // signals by bit 0x80.
    ptrace(PTRACE_SETOPTIONS, pid, nullptr, PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL);
    int pass_signal = 0;
    while (true) {
      ptrace(PTRACE_SYSCALL, pid, nullptr, pass_signal);
      pass_signal = 0;
      status = waitFor(pid);
      if (!WIFSTOPPED(status)) break;
      const int sig = WSTOPSIG(status);
      if (sig == (SIGTRAP | 0x80)) {
        __ptrace_syscall_info info{};
        if (ptrace(PTRACE_GET_SYSCALL_INFO, pid, sizeof info, &info) > 0 &&
            info.op == PTRACE_SYSCALL_INFO_ENTRY) {
          ++run.entries;
          if (on_entry(describe(pid, info))) {
            run.killed = true;
            kill(pid, SIGKILL);
            do {
              status = waitFor(pid);
            } while (WIFSTOPPED(status));
            break;
          }
        }
      } else if (sig != SIGTRAP) {
        pass_signal = sig;  // the program's own signal (SIGCHLD of its children, ...)
      }
    }
  }
  watchdog.Disarm();
  // Whatever the program started (a fake program half way through) goes with it.
  run.child = child.Reaped(status);
  run.child.timed_out = watchdog.fired();
  if (run.child.timed_out) {
    ADD_FAILURE() << binary << " still running after " << timeout.count() << " ms, killed";
  }
  return run;
}

}  // namespace velm::e2e
