#include "internal/platform/process_output.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "internal/platform/above_stdio.h"

namespace velm {
namespace {

// The drainer's descriptors, placed there before everything else is closed.
constexpr int kPipeFd = 0;
constexpr int kControlFd = 1;
constexpr int kFileFd = 2;

// The drainer runs in a child forked from a process that may have other threads, so from here on
// only async-signal-safe calls are made: no allocation, no locks, no C++ library.

// Writes all of `buf` to the file; a failing file (out of memory) drops the rest, the reading
// goes on regardless so that the program never blocks on a full pipe. Not WriteAll: its error
// text allocates, which the forked drainer must not do.
void store(const char* buf, ssize_t n, bool* keep) {
  while (*keep && n > 0) {
    ssize_t w = ::write(kFileFd, buf, static_cast<size_t>(n));
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      *keep = false;
      return;
    }
    buf += w;
    n -= w;
  }
}

// One read from the pipe (at most `limit` bytes) into the file when `keep` is set. Returns the
// number of bytes read; 0 or less at end of file or on an error, either of which ends the pipe.
ssize_t copyOnce(char* buf, size_t limit, bool* keep) {
  ssize_t n;
  do {
    n = ::read(kPipeFd, buf, limit);
  } while (n < 0 && errno == EINTR);
  if (n > 0) store(buf, n, keep);
  return n;
}

// Reads and drops until every writer has closed the pipe. Nobody reads the file any more: its
// memory goes now.
[[noreturn]] void dropUntilClosed(char* buf, size_t size) {
  ::close(kFileFd);
  ::close(kControlFd);
  bool keep = false;
  while (copyOnce(buf, size, &keep) > 0) {
  }
  ::_exit(0);
}

// True while some process still holds the pipe's write end (no POLLHUP yet).
bool writersRemain() {
  pollfd p{kPipeFd, POLLIN, 0};
  int n;
  do {
    n = ::poll(&p, 1, 0);
  } while (n < 0 && errno == EINTR);
  return n <= 0 || (p.revents & POLLHUP) == 0 || (p.revents & POLLIN) != 0;
}

[[noreturn]] void drainerMain() {
  ::prctl(PR_SET_NAME, "velm-output", 0, 0, 0);
  char buf[65536];
  bool keep = true;
  bool pipe_open = true;
  for (;;) {
    pollfd fds[2] = {{kControlFd, POLLIN, 0}, {pipe_open ? kPipeFd : -1, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) continue;  // EINTR; nothing else can fail with these arguments
    if (fds[1].revents != 0 && copyOnce(buf, sizeof buf, &keep) <= 0) pipe_open = false;
    if (fds[0].revents == 0) continue;
    char note = 0;
    ssize_t n = ::read(kControlFd, &note, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n != 1) {
      // Our runner is gone: nobody will read the file. The program still writes into the pipe
      // until its end, which must not be cut short.
      if (pipe_open) dropUntilClosed(buf, sizeof buf);
      ::_exit(0);
    }
    // The program has ended, so everything it wrote is in the pipe now: take exactly that much,
    // not what descendants it left running go on writing.
    int pending = 0;
    if (pipe_open && ::ioctl(kPipeFd, FIONREAD, &pending) == 0) {
      while (pending > 0) {
        size_t limit = static_cast<size_t>(pending) < sizeof buf ? pending : sizeof buf;
        ssize_t got = copyOnce(buf, limit, &keep);
        if (got <= 0) break;
        pending -= static_cast<int>(got);
      }
    }
    ::close(kFileFd);
    ::close(kControlFd);
    if (pipe_open && writersRemain() && ::fork() == 0) dropUntilClosed(buf, sizeof buf);
    ::_exit(0);
  }
}

}  // namespace

ErrorOr<CombinedOutput> CombinedOutput::Start() {
  CombinedOutput out;
  ErrorOr<UniqueFd> file =
      AboveStdio(::memfd_create("velm-program-output", MFD_CLOEXEC), "memfd_create");
  if (!file) return std::unexpected(file.error());
  out.file_ = std::move(*file);

  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(Error::FromErrno("pipe", errno));
  UniqueFd raw_read(fds[0]);
  out.write_end_.reset(fds[1]);
  ErrorOr<UniqueFd> read_end = AboveStdio(raw_read.release(), "pipe");
  if (!read_end) return std::unexpected(read_end.error());
  ErrorOr<UniqueFd> write_end = AboveStdio(out.write_end_.release(), "pipe");
  if (!write_end) return std::unexpected(write_end.error());
  out.write_end_ = std::move(*write_end);

  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
    return std::unexpected(Error::FromErrno("socketpair", errno));
  }
  UniqueFd raw_theirs(pair[1]);
  out.control_.reset(pair[0]);
  ErrorOr<UniqueFd> theirs = AboveStdio(raw_theirs.release(), "socketpair");
  if (!theirs) return std::unexpected(theirs.error());

  const int pipe_fd = read_end->get(), control_fd = theirs->get(), file_fd = out.file_.get();
  pid_t pid = ::fork();
  if (pid < 0) return std::unexpected(Error::FromErrno("fork", errno));
  if (pid == 0) {
    // Nothing else of ours stays open in the drainer: not the write end (it would never see the
    // end of the pipe), not our end of the control socket, no connection of the agent.
    ::dup2(pipe_fd, kPipeFd);
    ::dup2(control_fd, kControlFd);
    ::dup2(file_fd, kFileFd);
    ::syscall(SYS_close_range, 3U, ~0U, 0U);
    drainerMain();
  }
  out.drainer_ = pid;
  return out;
}

CombinedOutput::CombinedOutput(CombinedOutput&& other) noexcept
    : write_end_(std::move(other.write_end_)),
      control_(std::move(other.control_)),
      file_(std::move(other.file_)),
      drainer_(other.drainer_) {
  other.drainer_ = -1;
}

CombinedOutput::~CombinedOutput() {
  if (drainer_ > 0) (void)Finish();
}

std::string CombinedOutput::Finish() {
  std::string output;
  if (drainer_ <= 0) return output;
  write_end_.reset();
  // MSG_NOSIGNAL: a drainer killed by someone else must not take us with it through SIGPIPE.
  const char note = 'f';
  while (::send(control_.get(), &note, 1, MSG_NOSIGNAL) < 0 && errno == EINTR) {
  }
  while (::waitpid(drainer_, nullptr, 0) < 0 && errno == EINTR) {
  }
  drainer_ = -1;
  control_.reset();

  char buf[65536];
  for (off_t offset = 0;;) {
    ssize_t n = ::pread(file_.get(), buf, sizeof buf, offset);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    output.append(buf, static_cast<size_t>(n));
    offset += n;
  }
  file_.reset();
  return output;
}

}  // namespace velm
