// Descriptors meant for a child process's standard streams are kept above 2 while the parent
// holds them, so that placing them on 0, 1 and 2 in the child never overwrites another one still
// to be placed (possible when this process was started with a standard descriptor closed).
//
//   ErrorOr<UniqueFd> fd = AboveStdio(::open("/dev/null", O_RDWR | O_CLOEXEC), "open /dev/null");
#pragma once

#include "internal/platform/error.h"
#include "internal/platform/files.h"

namespace velm {

// Takes ownership of `fd`, the result of a call named `what` (negative when it failed, with
// errno set), and returns it as a descriptor above 2: itself, or a close-on-exec copy made with
// fcntl when it is 0, 1 or 2 (the low one is closed). Error: "WHAT: reason". Runs in the parent,
// not between fork and exec: it allocates.
[[nodiscard]] ErrorOr<UniqueFd> AboveStdio(int fd, const char* what);

}  // namespace velm
