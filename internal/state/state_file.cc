#include "internal/state/state_file.h"

#include "internal/platform/files.h"

namespace velm::state {
namespace {

// The file's own directory (the state directory, also when the file is a link elsewhere) takes
// the recovery copy of a rewrite in place when none can be made beside the file.
std::string recoveryDir(const std::string& path) { return DirName(path); }

}  // namespace

Status SaveStateFile(const std::string& path, std::string_view bytes) {
  if (Status made = MakeDirs(DirName(path), 0700); !made) return made;
  ReplaceOptions options;
  options.reuse_temp = true;
  options.new_file_mode = 0600;
  options.keep_existing_mode = false;
  options.recovery_dir = recoveryDir(path);
  return ReplaceFile(path, bytes, options);
}

ErrorOr<std::string> ReadStateFile(const std::string& path) {
  return ReadReplacedFile(path, recoveryDir(path));
}

}  // namespace velm::state
