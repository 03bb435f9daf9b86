#include "internal/platform/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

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

// Truncates and rewrites the existing file `target`, then flushes it.
Status rewriteInPlace(const std::string& target, std::string_view data,
                      const struct stat* existing, mode_t clear_bits) {
  UniqueFd fd(::open(target.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC));
  if (!fd.valid()) return std::unexpected(Error::FromErrno("open", target, errno));
  if (Status st = WriteAll(fd.get(), data, target); !st) return st;
  if (Status st = setModeAndOwner(fd.get(), target, existing, clear_bits); !st) return st;
  if (::fsync(fd.get()) != 0) return std::unexpected(Error::FromErrno("sync", target, errno));
  if (::close(fd.release()) != 0) return std::unexpected(Error::FromErrno("close", target, errno));
  return Ok();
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
  const std::string& target = *resolved;

  struct stat existing;
  bool have_existing = options.keep_existing_mode && ::stat(target.c_str(), &existing) == 0;

  // One fixed name per target: a temporary file left by a crash is replaced by the next write
  // instead of piling up (it may hold a secret).
  const std::string temp = target + ".tmp";
  UniqueFd fd;
  if (!options.reuse_temp) {
    // Removed first so that the new one gets the intended mode from a fresh, exclusive creation.
    if (::unlink(temp.c_str()) != 0 && errno != ENOENT) {
      return std::unexpected(Error::FromErrno("remove", temp, errno));
    }
    fd.reset(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, options.new_file_mode));
  } else {
    fd.reset(::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, options.new_file_mode));
  }
  if (!fd.valid()) return std::unexpected(Error::FromErrno("open", temp, errno));
  // A reused name is left for whoever looks after it.
  RemoveOnExit cleanup(options.reuse_temp ? std::string() : temp);

  if (Status st = WriteAll(fd.get(), data, temp); !st) return st;
  if (Status st = setModeAndOwner(fd.get(), temp, have_existing ? &existing : nullptr,
                                  options.clear_mode_bits);
      !st) {
    return st;
  }
  if (::fsync(fd.get()) != 0) return std::unexpected(Error::FromErrno("sync", temp, errno));
  if (::close(fd.release()) != 0) return std::unexpected(Error::FromErrno("close", temp, errno));
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    const int err = errno;
    if (err != EBUSY && err != EXDEV) {
      return std::unexpected(Error::FromErrno("rename", temp + " " + target, err));
    }
    // The target cannot be replaced, only rewritten. The temporary copy goes either way.
    (void)::unlink(temp.c_str());
    cleanup.Release();
    return rewriteInPlace(target, data, have_existing ? &existing : nullptr,
                          options.clear_mode_bits);
  }
  cleanup.Release();

  // The rename itself must reach the disk too. The file is already in place, so a directory
  // that cannot be synced (some file systems refuse) is not worth failing the call for.
  UniqueFd dir(::open(DirName(target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.valid()) ::fsync(dir.get());
  return Ok();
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
  std::string name = path.substr(path.rfind('/') + 1);
  ErrorOr<ExclusiveFile> temp = CreateExclusive(dir, "." + name + ".", 0600);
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
