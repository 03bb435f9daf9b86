#include "internal/state/release_state.h"

#include <sys/stat.h>

#include <cerrno>
#include <limits>

#include "internal/json/json_reader.h"
#include "internal/json/json_writer.h"
#include "internal/platform/files.h"
#include "internal/state/state_file.h"

namespace velm::state {
namespace {

// The JSON reader leaves the field alone when the key is missing or null. A file that does write
// this value is refused as if it lacked the key, which is the refusal it would get anyway.
constexpr int64_t kAbsent = std::numeric_limits<int64_t>::min();

Error stateError(const std::string& what) { return Error("release state: " + what); }

}  // namespace

ErrorOr<int64_t> LoadReleaseSequence(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return 0;
    return std::unexpected(Wrap("release state", Error::FromErrno("lstat", path, errno)));
  }
  if (S_ISLNK(st.st_mode)) return std::unexpected(stateError(path + ": is a symbolic link"));
  // A named pipe would block the read for ever; a directory is reported by the read itself.
  if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
    return std::unexpected(stateError(path + ": not a regular file"));
  }
  // An in-place save cut short is finished here, so a damaged file never reads as an older
  // sequence.
  ErrorOr<std::string> text = ReadStateFile(path);
  if (!text) return std::unexpected(Wrap("release state", text.error()));
  int64_t sequence = kAbsent;
  Status decoded =
      json::Decode(*text, [&sequence](json::ObjectReader& r) { r.Int("sequence", &sequence); });
  if (!decoded) return std::unexpected(Wrap("release state", decoded.error()));
  if (sequence == kAbsent) return std::unexpected(stateError(path + ": no sequence"));
  if (sequence < 0) {
    return std::unexpected(stateError(path + ": negative sequence " + std::to_string(sequence)));
  }
  return sequence;
}

std::string EncodeReleaseState(int64_t sequence) {
  json::Writer w(json::Writer::Style::kIndented);
  w.BeginObject();
  w.Member("sequence", sequence);
  w.EndObject();
  // A writer of one integer key cannot fail.
  return *w.Finish();
}

Status SaveReleaseSequence(const std::string& path, int64_t sequence) {
  if (Status written = SaveStateFile(path, EncodeReleaseState(sequence)); !written) {
    return std::unexpected(Wrap("save release state", written.error()));
  }
  return Ok();
}

}  // namespace velm::state
