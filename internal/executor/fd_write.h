// Writing a whole buffer to an open file, for the executor's downloads.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <string>
#include <string_view>

#include "internal/platform/error.h"

namespace velm::executor {

// Writes all of `data` to `fd`, retrying short and interrupted writes.
// Error: "write PATH: reason" with `path` naming the file.
[[nodiscard]] inline Status WriteAll(int fd, std::string_view data, const std::string& path) {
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

}  // namespace velm::executor
