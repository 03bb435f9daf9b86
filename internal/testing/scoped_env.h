// Test helpers: process-wide settings (an environment variable, the umask, the file size limit)
// changed for one scope and put back when it ends, also when a failed assertion leaves the test
// early.
//
//   ScopedEnv tmpdir("TMPDIR", dir.Join("from-env"));  // unset with std::nullopt
//   ScopedUmask mask(027);
//   ScopedFileSizeLimit limit(10);  // writes beyond 10 bytes fail with EFBIG
#pragma once

#include <signal.h>
#include <sys/resource.h>
#include <sys/types.h>

#include <optional>
#include <string>

namespace velm::testing {

class ScopedEnv {
 public:
  // Remembers the variable `name` (or its absence) and changes nothing yet.
  explicit ScopedEnv(std::string name);
  // Remembers it, then sets it to `value`, or unsets it for nullopt.
  ScopedEnv(std::string name, const std::optional<std::string>& value);
  ~ScopedEnv();  // the remembered value, or its absence, comes back
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

  // Sets the variable to `value`, or unsets it for nullopt.
  void Set(const std::optional<std::string>& value);

 private:
  std::string name_;
  std::optional<std::string> saved_;
};

class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask);
  ~ScopedUmask();
  ScopedUmask(const ScopedUmask&) = delete;
  ScopedUmask& operator=(const ScopedUmask&) = delete;

 private:
  mode_t saved_;
};

// Lowers the soft RLIMIT_FSIZE of this process (and the children it starts meanwhile) to `bytes`,
// and ignores SIGXFSZ, so that a write beyond it fails with EFBIG instead of killing the process.
class ScopedFileSizeLimit {
 public:
  explicit ScopedFileSizeLimit(rlim_t bytes);
  ~ScopedFileSizeLimit();
  ScopedFileSizeLimit(const ScopedFileSizeLimit&) = delete;
  ScopedFileSizeLimit& operator=(const ScopedFileSizeLimit&) = delete;

 private:
  rlimit saved_limit_{};
  sighandler_t saved_handler_;
};

}  // namespace velm::testing
