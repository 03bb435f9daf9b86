// The release state: the sequence number of the last signed release installed, so that a release
// repository (or whoever holds its TLS certificate) cannot bring an older release back. Kept in
// one small JSON file, {"sequence": N}, written durably.
//
//   ErrorOr<int64_t> kept = state::LoadReleaseSequence(path);    // 0 when never installed
//   if (!kept) return fail(kept.error());                          // never reset to 0
//   ... install ...
//   (void)state::SaveReleaseSequence(path, manifest_sequence);
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/platform/error.h"

namespace velm::state {

// Where the agent keeps it.
inline constexpr std::string_view kReleaseStatePath = "/var/lib/velm-corvane/release-state.json";

// The kept sequence: 0 when the file does not exist. Anything else that is not a regular file
// holding a JSON object with a whole, non-negative "sequence" is an error, so that a damaged or
// displaced file never counts as "nothing installed yet". A symbolic link is refused as well: its
// target can vanish (an unmounted file system, a cleared directory), which would turn the kept
// sequence back into 0. Errors, each beginning "release state: ": "PATH: is a symbolic link",
// "PATH: not a regular file" (a named pipe, a device), the file system's ("read PATH: is a
// directory", "open PATH: permission denied"), the JSON reader's, "PATH: no sequence",
// "PATH: negative sequence N".
[[nodiscard]] ErrorOr<int64_t> LoadReleaseSequence(const std::string& path);

// Writes {"sequence": N} to `path` as the replay store is written: missing directories made 0700,
// a temporary file beside it (0600), flushed, renamed over it, the directory flushed. Errors,
// each beginning "save release state: ": those of MakeDirs and ReplaceFile.
[[nodiscard]] Status SaveReleaseSequence(const std::string& path, int64_t sequence);

// The file's text for `sequence`: indented JSON, no trailing line feed.
[[nodiscard]] std::string EncodeReleaseState(int64_t sequence);

}  // namespace velm::state
