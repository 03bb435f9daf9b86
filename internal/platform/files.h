// Whole-file reads and writes, directories, crash-safe replacement and temporary names, with
// error texts of the form "op PATH: reason" that keep the errno retrievable.
//
//   auto text = ReadFile("/etc/velm-corvane/agent.json");
//   if (!text) return std::unexpected(text.error());  // "open /etc/...: no such file or directory"
//
// A file the program keeps for itself is saved with ReplaceFile and read back with
// ReadReplacedFile, both given the same recovery directory (the program's state directory):
//   Status saved = ReplaceFile(path, text, {.recovery_dir = "/var/lib/velm-corvane"});
//   ErrorOr<std::string> back = ReadReplacedFile(path, "/var/lib/velm-corvane");
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <string>
#include <string_view>

#include "internal/platform/error.h"

namespace velm {

// Owns one file descriptor and closes it when destroyed. Move-only.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  // The descriptor, or -1 when empty.
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Gives up ownership without closing; the object becomes empty.
  [[nodiscard]] int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Closes the current descriptor (errors ignored) and takes `fd`. Inline so that modules
  // using only this class need not link the file helpers.
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

// The whole content of `path`. Errors: "open PATH: reason" or "read PATH: reason" (a directory
// gives "read PATH: is a directory").
[[nodiscard]] ErrorOr<std::string> ReadFile(const std::string& path);

// Writes all of `data` to the open `fd`, retrying short and interrupted writes.
// Error: "write PATH: reason", with `path` naming the file in the message only.
[[nodiscard]] Status WriteAll(int fd, std::string_view data, const std::string& path);

// Writes `data` as the whole content of `path`. A missing file is created with `create_mode`
// (reduced by the umask); an existing one is truncated in place and keeps its mode and owner.
// Errors: "open PATH: reason", "write PATH: reason", "close PATH: reason".
[[nodiscard]] Status WriteFile(const std::string& path, std::string_view data,
                               mode_t create_mode = 0600);

// Creates `path` and any missing parents with `mode` (reduced by the umask), like mkdir -p.
// Existing directories are left as they are. Errors: "mkdir DIR: reason" naming the directory
// that failed; an existing non-directory gives "mkdir PATH: not a directory".
[[nodiscard]] Status MakeDirs(const std::string& path, mode_t mode = 0700);

struct ReplaceOptions {
  // The temporary file is always "<target>.tmp" beside the (resolved) target, so that the rename
  // stays within one directory even when `path` is a link into another file system.
  // False: a leftover of an earlier crash is removed first, the file is created exclusively and
  // removed on any failure. True: it is created or truncated and left in place when a step fails.
  bool reuse_temp = false;
  // Mode of the file when the target does not exist yet (reduced by the umask).
  mode_t new_file_mode = 0600;
  // An existing target's mode and owner are carried over to the new file.
  bool keep_existing_mode = true;
  // Removed from the final mode last, e.g. 077 for files that hold secrets.
  mode_t clear_mode_bits = 0;
  // A directory of the program's own (its state directory) that takes the recovery copy of an
  // in-place rewrite when no file can be made beside the target; made with mode 0700 when
  // missing. Empty: there is no such place, and a target that takes no file beside it cannot be
  // saved. Read the file back with ReadReplacedFile and the same directory.
  std::string recovery_dir = {};
};

// Replaces the content of `path` so that a crash (even SIGKILL) or a full disk at any point
// leaves the old or the new content, as ReadReplacedFile reads it. A symbolic link at `path` is
// followed first, so the link itself survives and its target is replaced.
//
// Normally: writes "<target>.tmp", flushes it, renames it over the target, flushes the directory.
// In place, when the target cannot be replaced by a rename (a file bind-mounted over it: EBUSY;
// another file system: EXDEV), or when no temporary file can be made beside it (EROFS, EPERM,
// EACCES, ENOSPC, EDQUOT: a read-only directory over a writable bind-mounted file, an immutable
// directory, a full one):
//   1. the target's space is reserved (fallocate); no room: nothing changed, "allocate PATH: ...";
//   2. the new content, whole and flushed, becomes the recovery copy: "<target>.recovery" beside
//      the target, or, when nothing can be made there, options.recovery_dir + "/" + the target's
//      path with "%" and "/" written as "%25" and "%2F", followed by ".recovery";
//   3. the target is overwritten, cut to its new length, given its mode and owner, flushed;
//   4. the recovery copy is removed.
// From step 2 on, an interrupted save has taken effect: ReadReplacedFile returns the copy's
// content and finishes the rewrite. Every save, in place or not, ends by removing any recovery
// copy an earlier one left. A new file gets options.new_file_mode; an existing one's mode and
// owner are carried over as the options say.
//
// Errors: "open TMP: ...", "write TMP: ...", "sync TMP: ...", "chmod TMP: ...", "chown TMP: ...",
// "rename TMP PATH: ..." (TMP and PATH as used), "readlink PATH: ..."; in place: "open PATH: ...",
// "allocate PATH: ...", "write PATH: ...", "truncate PATH: ...", "chmod PATH: ...",
// "chown PATH: ...", "sync PATH: ..." (PATH resolved), "remove COPY: ..."; with no file possible
// beside the target and no other place, "save PATH: reason" (the reason beside the target); a
// recovery copy that cannot be made in options.recovery_dir, "save PATH: " followed by that error.
[[nodiscard]] Status ReplaceFile(const std::string& path, std::string_view data,
                                 const ReplaceOptions& options = {});

// The content of a file saved by ReplaceFile with `recovery_dir` as its options.recovery_dir:
// when a recovery copy exists (beside the file first, then in `recovery_dir`), an in-place save
// was cut short and the file itself may be damaged, so the copy's content is returned; before
// that the save is finished (the copy's content written over the file by ReplaceFile, the copy
// removed). When finishing fails (still no room), the copy stays for the next read or save.
// Errors: as ReadFile for the file ("open PATH: no such file or directory" when missing), or a
// copy's "open COPY: ..." / "read COPY: ..." when a copy exists but cannot be read.
[[nodiscard]] ErrorOr<std::string> ReadReplacedFile(const std::string& path,
                                                    const std::string& recovery_dir = "");

// `dir` and `name` joined by one "/": "a" and "b" give "a/b", "a/" and "b" give "a/b", "/" and
// "b" give "/b"; an empty `dir` gives `name` as it is (a relative path). Nothing else is cleaned.
std::string JoinPath(const std::string& dir, const std::string& name);

// The directory part of `path`: everything before the last "/", with trailing slashes of the
// result removed. "a" gives ".", "/a" gives "/", "a/b/" gives "a/b".
std::string DirName(const std::string& path);

// The last part of `path`: everything after its last "/", the whole path when it has none.
// "a/b" gives "b", "b" gives "b", "a/" gives "". The result views `path`.
std::string_view BaseName(std::string_view path);

// Removes `path` and everything below it, without following symbolic links. A missing path is
// not an error. Errors: "remove PATH: reason" for the first entry that could not be removed.
[[nodiscard]] Status RemoveAll(const std::string& path);

// Creates a fresh directory "parent/prefixNNNN" (NNNN a random decimal number) with mode 0700
// and returns its path; a name that exists already is never reused. Errors: "mkdir DIR: reason".
[[nodiscard]] ErrorOr<std::string> MakeTempDir(const std::string& parent, std::string_view prefix);

// A file created exclusively by CreateExclusive, open for writing.
struct ExclusiveFile {
  UniqueFd fd;
  std::string path;
};

// Creates a new file "dir/prefixNNNN" (NNNN a random decimal number) with O_EXCL and `mode`
// (reduced by the umask), open for writing. Errors: "open PATH: reason".
[[nodiscard]] ErrorOr<ExclusiveFile> CreateExclusive(const std::string& dir,
                                                     std::string_view prefix, mode_t mode = 0600);

// Replaces `path` with a new file of `data` and exactly `mode` (the umask does not narrow it): a
// temporary file in the same directory, renamed over the target. Nothing is followed: a directory
// part that is a symbolic link or not a directory is refused ("DIR: not a directory" or "DIR: is
// a symbolic link"), and a link at `path` is replaced, not written through. No flush to disk: for
// files that only need to be whole when read (tmpfs, monitoring). Errors also: "open PATH:
// reason", "write PATH: reason", "rename PATH: reason".
[[nodiscard]] Status PublishFile(const std::string& path, std::string_view data, mode_t mode);

// The whole content of the regular file at `path`, not followed through a symbolic link.
// Errors: "open PATH: reason" (a link gives "too many levels of symbolic links"),
// "read PATH: reason", "PATH: not a regular file".
[[nodiscard]] ErrorOr<std::string> ReadFileNoFollow(const std::string& path);

// Removes a path (file or tree) when the scope ends, unless Release() was called first:
//   RemoveOnExit cleanup(temp.path);
//   ... every early return removes the file ...
//   cleanup.Release();  // keep it: it was renamed into place
class RemoveOnExit {
 public:
  explicit RemoveOnExit(std::string path) : path_(std::move(path)) {}
  ~RemoveOnExit();
  RemoveOnExit(const RemoveOnExit&) = delete;
  RemoveOnExit& operator=(const RemoveOnExit&) = delete;

  // Keep the path after all.
  void Release() { path_.clear(); }

 private:
  std::string path_;
};

}  // namespace velm
