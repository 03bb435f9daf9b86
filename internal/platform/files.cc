#include "internal/platform/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <vector>

namespace velm {
namespace {

// Follows symbolic links this many times before giving up, as the kernel does.
constexpr int kMaxLinkHops = 40;

// The file a chain of symbolic links at `path` finally names (which need not exist yet), so
// that a replacement lands on the target and keeps the links.
ErrorOr<std::string> resolveLinks(const std::string& path) {
  std::string current = path;
  for (int hop = 0; hop < kMaxLinkHops; ++hop) {
    struct stat st;
    if (::lstat(current.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return current;
    char buf[PATH_MAX];
    ssize_t n = ::readlink(current.c_str(), buf, sizeof buf);
    if (n < 0) return std::unexpected(Error::FromErrno("readlink", current, errno));
    if (static_cast<size_t>(n) == sizeof buf) {
      return std::unexpected(Error::FromErrno("readlink", current, ENAMETOOLONG));
    }
    std::string target(buf, static_cast<size_t>(n));
    current = target.front() == '/' ? target : JoinPath(DirName(current), target);
  }
  return std::unexpected(Error::FromErrno("readlink", path, ELOOP));
}

// Gives the open file `fd` (named `name` in errors) the owner and mode of `existing` when set,
// minus `clear_bits`.
Status setModeAndOwner(int fd, const std::string& name, const struct stat* existing,
                       mode_t clear_bits) {
  struct stat current;
  if (::fstat(fd, &current) != 0) return std::unexpected(Error::FromErrno("stat", name, errno));
  mode_t mode = current.st_mode & 07777;
  if (existing != nullptr) {
    // Owner first: chown clears set-user-ID bits, which the chmod below puts back.
    if ((existing->st_uid != current.st_uid || existing->st_gid != current.st_gid) &&
        ::fchown(fd, existing->st_uid, existing->st_gid) != 0) {
      return std::unexpected(Error::FromErrno("chown", name, errno));
    }
    mode = existing->st_mode & 07777;
  }
  mode &= ~clear_bits;
  if ((existing != nullptr || mode != (current.st_mode & 07777)) && ::fchmod(fd, mode) != 0) {
    return std::unexpected(Error::FromErrno("chmod", name, errno));
  }
  return Ok();
}

// Errors that keep a file from being made beside the target while the target itself may still
// be rewritable: a read-only directory over a writable bind-mounted file, an immutable
// directory, a directory (or its file system) out of space or quota.
bool cannotMakeFilesBeside(int err) {
  return err == EROFS || err == EPERM || err == EACCES || err == ENOSPC || err == EDQUOT;
}

std::string besideCopy(const std::string& target) { return target + ".recovery"; }

// One name per target in a shared directory: "%" and "/" written as "%25" and "%2F", so that
// no two paths give the same name.
std::string copyIn(const std::string& dir, const std::string& target) {
  std::string name;
  for (char c : target) {
    if (c == '%') {
      name += "%25";
    } else if (c == '/') {
      name += "%2F";
    } else {
      name += c;
    }
  }
  return JoinPath(dir, name + ".recovery");
}

// Whether `recovery_dir` is a place for copies of `target` other than the target's own directory,
// which would refuse a copy for the same reason it refused the temporary file.
bool elsewhere(const std::string& recovery_dir, const std::string& target) {
  return !recovery_dir.empty() && DirName(JoinPath(recovery_dir, "x")) != DirName(target);
}

// Flushes a directory's entries. Some file systems refuse; the entries are in place all the same,
// so that is not worth failing a save for.
void syncDir(const std::string& dir) {
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.valid()) (void)::fsync(fd.get());
}

Status removeIfPresent(const std::string& path) {
  if (::unlink(path.c_str()) == 0 || errno == ENOENT) return Ok();
  const int err = errno;
  // A read-only file system refuses (EROFS) even to remove a name that is not there.
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0 && errno == ENOENT) return Ok();
  return std::unexpected(Error::FromErrno("remove", path, err));
}

// Ends a save: the target holds the new content, so no copy may speak for it any more. The copy
// in `recovery_dir` goes first: while one beside the target is left, that one is what a read
// returns, so at no moment does an older copy become the content.
Status removeCopies(const std::string& target, const std::string& recovery_dir) {
  if (elsewhere(recovery_dir, target)) {
    if (Status st = removeIfPresent(copyIn(recovery_dir, target)); !st) return st;
  }
  return removeIfPresent(besideCopy(target));
}

// Writes `data` into the file `temp` with its final mode and owner and flushes it (see
// ReplaceOptions::reuse_temp for `reuse`).
Status writeTemp(const std::string& temp, std::string_view data, bool reuse, mode_t new_mode,
                 const struct stat* existing, mode_t clear_bits) {
  UniqueFd fd;
  if (!reuse) {
    // Removed first so that the new one gets the intended mode from a fresh, exclusive creation.
    if (::unlink(temp.c_str()) != 0 && errno != ENOENT) {
      return std::unexpected(Error::FromErrno("remove", temp, errno));
    }
    fd.reset(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, new_mode));
  } else {
    fd.reset(::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, new_mode));
  }
  if (!fd.valid()) return std::unexpected(Error::FromErrno("open", temp, errno));
  // A reused name is left for whoever looks after it.
  RemoveOnExit cleanup(reuse ? std::string() : temp);
  if (Status st = WriteAll(fd.get(), data, temp); !st) return st;
  if (Status st = setModeAndOwner(fd.get(), temp, existing, clear_bits); !st) return st;
  if (::fsync(fd.get()) != 0) return std::unexpected(Error::FromErrno("sync", temp, errno));
  if (::close(fd.release()) != 0) return std::unexpected(Error::FromErrno("close", temp, errno));
  cleanup.Release();
  return Ok();
}

// Rewrites the existing file `target` in place. `staged` holds `data`, whole and flushed, and its
// rename to `copy` (in the same directory) is the moment the save takes effect: from then on a
// read returns the copy's content until the target holds it too.
Status rewriteInPlace(const std::string& target, std::string_view data, const struct stat* existing,
                      mode_t clear_bits, const std::string& staged, const std::string& copy,
                      const std::string& recovery_dir) {
  UniqueFd fd(::open(target.c_str(), O_WRONLY | O_CLOEXEC));
  if (!fd.valid()) return std::unexpected(Error::FromErrno("open", target, errno));
  // Space first, before anything is committed, so that a full disk ends the save with the old
  // content untouched. KEEP_SIZE: a reservation that fails part-way must not grow the file.
  // File systems that cannot reserve go on without: a write that then fails leaves the copy.
  if (!data.empty() &&
      ::fallocate(fd.get(), FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(data.size())) != 0 &&
      errno != EOPNOTSUPP && errno != ENOSYS) {
    return std::unexpected(Error::FromErrno("allocate", target, errno));
  }
  if (::rename(staged.c_str(), copy.c_str()) != 0) {
    return std::unexpected(Error::FromErrno("rename", staged + " " + copy, errno));
  }
  syncDir(DirName(copy));
  if (const std::string beside = besideCopy(target); copy != beside) {
    // A copy beside the target speaks for it before ours does: one an earlier save left must go
    // before the target is touched, else a crash would bring that older content back.
    if (Status st = removeIfPresent(beside); !st) {
      (void)::unlink(copy.c_str());
      return st;
    }
  }
  if (Status st = WriteAll(fd.get(), data, target); !st) return st;
  if (::ftruncate(fd.get(), static_cast<off_t>(data.size())) != 0) {
    return std::unexpected(Error::FromErrno("truncate", target, errno));
  }
  if (Status st = setModeAndOwner(fd.get(), target, existing, clear_bits); !st) return st;
  if (::fsync(fd.get()) != 0) return std::unexpected(Error::FromErrno("sync", target, errno));
  if (::close(fd.release()) != 0) return std::unexpected(Error::FromErrno("close", target, errno));
  return removeCopies(target, recovery_dir);
}

// No file can be made beside `target` (`beside_err` says why): the new content is staged in the
// recovery directory instead and the target rewritten in place.
Status rewriteFromElsewhere(const std::string& target, std::string_view data,
                            const struct stat* existing, const ReplaceOptions& options,
                            int beside_err) {
  const std::string& dir = options.recovery_dir;
  if (!elsewhere(dir, target)) return std::unexpected(Error::FromErrno("save", target, beside_err));
  auto failed = [&](const Error& inner) { return std::unexpected(Wrap("save " + target, inner)); };
  if (Status made = MakeDirs(dir, 0700); !made) return failed(made.error());
  const std::string copy = copyIn(dir, target), staged = copy + ".tmp";
  if (Status st = writeTemp(staged, data, /*reuse=*/false, options.new_file_mode, existing,
                            options.clear_mode_bits);
      !st) {
    return failed(st.error());
  }
  RemoveOnExit cleanup(staged);  // finds nothing once it became the copy
  return rewriteInPlace(target, data, existing, options.clear_mode_bits, staged, copy, dir);
}

// ReplaceFile on the resolved `target`, with the mode and owner of `existing` when set.
Status replaceResolved(const std::string& target, std::string_view data,
                       const struct stat* existing, const ReplaceOptions& options) {
  // One fixed name per target: a temporary file left by a crash is replaced by the next write
  // instead of piling up (it may hold a secret).
  const std::string temp = target + ".tmp";
  if (Status st = writeTemp(temp, data, options.reuse_temp, options.new_file_mode, existing,
                            options.clear_mode_bits);
      !st) {
    const int err = st.error().errno_value();
    if (!cannotMakeFilesBeside(err)) return st;
    return rewriteFromElsewhere(target, data, existing, options, err);
  }
  RemoveOnExit cleanup(options.reuse_temp ? std::string() : temp);
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    const int err = errno;
    if (err != EBUSY && err != EXDEV) {
      return std::unexpected(Error::FromErrno("rename", temp + " " + target, err));
    }
    // The target cannot be replaced, only rewritten; the temporary file becomes its copy.
    return rewriteInPlace(target, data, existing, options.clear_mode_bits, temp, besideCopy(target),
                          options.recovery_dir);
  }
  cleanup.Release();
  // The rename itself must reach the disk too.
  syncDir(DirName(target));
  return removeCopies(target, options.recovery_dir);
}

Status removeTree(const std::string& path) {
  if (::unlink(path.c_str()) == 0 || errno == ENOENT) return Ok();
  int unlink_err = errno;
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return Ok();
    return std::unexpected(Error::FromErrno("remove", path, errno));
  }
  if (!S_ISDIR(st.st_mode)) return std::unexpected(Error::FromErrno("remove", path, unlink_err));

  // Keep going after a failure so that as much as possible is gone; report the first one.
  std::optional<Error> first;
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    first = Error::FromErrno("remove", path, errno);
  } else if (DIR* dir = ::fdopendir(fd); dir == nullptr) {
    first = Error::FromErrno("remove", path, errno);
    ::close(fd);
  } else {
    while (dirent* entry = ::readdir(dir)) {
      std::string name = entry->d_name;
      if (name == "." || name == "..") continue;
      Status st_child = removeTree(JoinPath(path, name));
      if (!st_child && !first) first = st_child.error();
    }
    ::closedir(dir);
  }
  if (::rmdir(path.c_str()) != 0 && errno != ENOENT && !first) {
    first = Error::FromErrno("remove", path, errno);
  }
  if (first) return std::unexpected(*first);
  return Ok();
}

}  // namespace

Status WriteAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(Error::FromErrno("write", path, errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Ok();
}

ErrorOr<std::string> ReadFile(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return std::unexpected(Error::FromErrno("open", path, errno));
  std::string data;
  struct stat st;
  // Files under /proc report size 0; the loop below reads them all the same.
  if (::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    data.reserve(static_cast<size_t>(st.st_size));
  }
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(Error::FromErrno("read", path, errno));
    }
    if (n == 0) return data;
    data.append(buf, static_cast<size_t>(n));
  }
}

Status WriteFile(const std::string& path, std::string_view data, mode_t create_mode) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, create_mode));
  if (!fd.valid()) return std::unexpected(Error::FromErrno("open", path, errno));
  if (Status st = WriteAll(fd.get(), data, path); !st) return st;
  if (::close(fd.release()) != 0) return std::unexpected(Error::FromErrno("close", path, errno));
  return Ok();
}

Status MakeDirs(const std::string& path, mode_t mode) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Ok();
    return std::unexpected(Error::FromErrno("mkdir", path, ENOTDIR));
  }
  size_t end = path.find_last_not_of('/');
  if (end != std::string::npos) {
    size_t slash = path.rfind('/', end);
    if (slash != std::string::npos) {
      size_t parent_end = path.find_last_not_of('/', slash);
      if (parent_end != std::string::npos) {
        if (Status parent = MakeDirs(path.substr(0, parent_end + 1), mode); !parent) return parent;
      }
    }
  }
  if (::mkdir(path.c_str(), mode) != 0) {
    int err = errno;
    // Someone else may have made it meanwhile; that is as good as making it ourselves.
    if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return Ok();
    return std::unexpected(Error::FromErrno("mkdir", path, err));
  }
  return Ok();
}

Status ReplaceFile(const std::string& path, std::string_view data, const ReplaceOptions& options) {
  ErrorOr<std::string> resolved = resolveLinks(path);
  if (!resolved) return std::unexpected(resolved.error());
  struct stat existing;
  bool have_existing = options.keep_existing_mode && ::stat(resolved->c_str(), &existing) == 0;
  return replaceResolved(*resolved, data, have_existing ? &existing : nullptr, options);
}

ErrorOr<std::string> ReadReplacedFile(const std::string& path, const std::string& recovery_dir) {
  // Copies lie beside the file the links name. A chain that cannot be followed by name (a loop,
  // /proc/self/fd/N of an unnamed file) has no copies: the read of `path` tells what it holds.
  ErrorOr<std::string> target = resolveLinks(path);
  std::vector<std::string> copies;
  if (target) {
    copies.push_back(besideCopy(*target));
    if (elsewhere(recovery_dir, *target)) copies.push_back(copyIn(recovery_dir, *target));
  }
  for (const std::string& copy : copies) {
    ErrorOr<std::string> text = ReadFile(copy);
    if (!text) {
      // No copy; a path through a non-directory holds none either (the file's own read tells).
      if (HasErrno(text.error(), ENOENT) || HasErrno(text.error(), ENOTDIR)) continue;
      // The copy may hold the newest content; the target alone cannot be trusted.
      return std::unexpected(text.error());
    }
    // The copy was made with the target's final mode and owner.
    struct stat st;
    bool have_st = ::stat(copy.c_str(), &st) == 0;
    ReplaceOptions again;
    again.recovery_dir = recovery_dir;
    // Finishing may fail again (still no room); the copy then stays and keeps the content.
    (void)replaceResolved(*target, *text, have_st ? &st : nullptr, again);
    return text;
  }
  return ReadFile(path);
}

std::string JoinPath(const std::string& dir, const std::string& name) {
  if (dir.empty()) return name;
  if (dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

std::string DirName(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  size_t end = path.find_last_not_of('/', slash);
  if (end == std::string::npos) return "/";
  return path.substr(0, end + 1);
}

std::string_view BaseName(std::string_view path) {
  return path.substr(path.rfind('/') + 1);  // npos + 1 is 0: no slash, the whole path
}

Status RemoveAll(const std::string& path) {
  if (path.empty()) return Ok();
  return removeTree(path);
}

ErrorOr<std::string> MakeTempDir(const std::string& parent, std::string_view prefix) {
  for (;;) {
    std::string path = JoinPath(parent, std::string(prefix) + std::to_string(::arc4random()));
    if (::mkdir(path.c_str(), 0700) == 0) return path;
    if (errno != EEXIST) return std::unexpected(Error::FromErrno("mkdir", path, errno));
  }
}

ErrorOr<ExclusiveFile> CreateExclusive(const std::string& dir, std::string_view prefix,
                                       mode_t mode) {
  for (;;) {
    std::string path = JoinPath(dir, std::string(prefix) + std::to_string(::arc4random()));
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd >= 0) return ExclusiveFile{UniqueFd(fd), std::move(path)};
    if (errno != EEXIST) return std::unexpected(Error::FromErrno("open", path, errno));
  }
}

Status PublishFile(const std::string& path, std::string_view data, mode_t mode) {
  std::string dir = DirName(path);
  struct stat st;
  if (::lstat(dir.c_str(), &st) != 0) return std::unexpected(Error::FromErrno("lstat", dir, errno));
  if (S_ISLNK(st.st_mode)) return std::unexpected(Error(dir + ": is a symbolic link"));
  if (!S_ISDIR(st.st_mode)) return std::unexpected(Error(dir + ": not a directory"));
  ErrorOr<ExclusiveFile> temp = CreateExclusive(dir, "." + std::string(BaseName(path)) + ".", 0600);
  if (!temp) return std::unexpected(temp.error());
  RemoveOnExit cleanup(temp->path);
  // fchmod, not the open mode: the umask would narrow a file meant for other readers.
  if (::fchmod(temp->fd.get(), mode) != 0) {
    return std::unexpected(Error::FromErrno("chmod", temp->path, errno));
  }
  if (Status written = WriteAll(temp->fd.get(), data, temp->path); !written) return written;
  if (::close(temp->fd.release()) != 0) {
    return std::unexpected(Error::FromErrno("close", temp->path, errno));
  }
  // rename replaces whatever name `path` is, a link included, and never writes through it.
  if (::rename(temp->path.c_str(), path.c_str()) != 0) {
    return std::unexpected(Error::FromErrno("rename", path, errno));
  }
  cleanup.Release();
  return {};
}

ErrorOr<std::string> ReadFileNoFollow(const std::string& path) {
  // O_NONBLOCK: a FIFO planted at the path must not hang the reader before fstat refuses it.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected(Error::FromErrno("open", path, errno));
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(Error::FromErrno("stat", path, errno));
  if (!S_ISREG(st.st_mode)) return std::unexpected(Error(path + ": not a regular file"));
  std::string text;
  char buffer[8192];
  for (;;) {
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(Error::FromErrno("read", path, errno));
    if (n == 0) return text;
    text.append(buffer, static_cast<size_t>(n));
  }
}

RemoveOnExit::~RemoveOnExit() {
  if (!path_.empty()) (void)RemoveAll(path_);
}

}  // namespace velm
