/*
 * Moves a newly obtained descriptor above 2, keeping ownership in a UniqueFd throughout.
 */
#include "internal/platform/above_stdio.h"

#include <fcntl.h>

#include <cerrno>

namespace velm {

ErrorOr<UniqueFd> AboveStdio(int fd, const char* what) {
  if (fd < 0) return std::unexpected(Error::FromErrno(what, errno));
  UniqueFd owned(fd);
  if (fd > 2) return owned;
  // Asks for the lowest free descriptor at or above 3; `owned` closes the low one when this
  // returns.
  int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  if (moved < 0) return std::unexpected(Error::FromErrno(what, errno));
  return UniqueFd(moved);
}

}  // namespace velm
