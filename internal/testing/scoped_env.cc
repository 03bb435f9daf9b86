/*
 * Each constructor saves a process-wide setting and each destructor writes the saved value back:
 * an environment variable, the umask, or the file size limit together with the SIGXFSZ handler.
 */
#include "internal/testing/scoped_env.h"

#include <sys/stat.h>

#include <cstdlib>
#include <utility>

namespace velm::testing {

ScopedEnv::ScopedEnv(std::string name) : name_(std::move(name)) {
  // An unset variable leaves saved_ empty, so the destructor unsets it again.
  if (const char* value = std::getenv(name_.c_str())) saved_ = value;
}

ScopedEnv::ScopedEnv(std::string name, const std::optional<std::string>& value)
    : ScopedEnv(std::move(name)) {
  Set(value);
}

ScopedEnv::~ScopedEnv() { Set(saved_); }

void ScopedEnv::Set(const std::optional<std::string>& value) {
  if (value) {
    ::setenv(name_.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

ScopedUmask::ScopedUmask(mode_t mask) : saved_(::umask(mask)) {}

ScopedUmask::~ScopedUmask() { ::umask(saved_); }

ScopedFileSizeLimit::ScopedFileSizeLimit(rlim_t bytes)
    : saved_handler_(::signal(SIGXFSZ, SIG_IGN)) {
  if (::getrlimit(RLIMIT_FSIZE, &saved_limit_) != 0) std::abort();
  // Only the soft limit changes, and the hard limit is kept.
  rlimit lower = saved_limit_;
  lower.rlim_cur = bytes;
  if (::setrlimit(RLIMIT_FSIZE, &lower) != 0) std::abort();
}

ScopedFileSizeLimit::~ScopedFileSizeLimit() {
  ::setrlimit(RLIMIT_FSIZE, &saved_limit_);
  ::signal(SIGXFSZ, saved_handler_);
}

}  // namespace velm::testing
