// How the agent's state files (the replay store, the results outbox, the release state) reach the
// disk and come back: whole, through a temporary file beside them, flushed and renamed, so that a
// crash leaves the old or the new file; where no rename is possible, rewritten in place with a
// recovery copy in the file's own directory that the next read finishes from.
#pragma once

#include <string>
#include <string_view>

#include "internal/platform/error.h"

namespace velm::state {

// Writes `bytes` as the whole content of `path`: missing directories are made (0700), then
// `path` + ".tmp" (created 0600, or an old one reused) is written, flushed and renamed over `path`,
// and the directory flushed. The file is 0600 (reduced by the umask) whatever it was before.
// Errors: "mkdir DIR: ...", "open PATH.tmp: ...", "write PATH.tmp: ...", "sync PATH.tmp: ...",
// "rename PATH.tmp PATH: ..." (the ".tmp" file then remains), or those of the in-place rewrite
// ReplaceFile falls back to.
[[nodiscard]] Status SaveStateFile(const std::string& path, std::string_view bytes);

// Reads back a file written by SaveStateFile, finishing an in-place save that was cut short (see
// ReadReplacedFile). Errors: those of ReadReplacedFile, "open PATH: no such file or directory"
// among them.
[[nodiscard]] ErrorOr<std::string> ReadStateFile(const std::string& path);

}  // namespace velm::state
