#include "internal/state/state_file.h"

#include "internal/platform/files.h"

namespace velm::state {

Status SaveStateFile(const std::string& path, std::string_view bytes) {
  if (Status made = MakeDirs(DirName(path), 0700); !made) return made;
  ReplaceOptions options;
  options.reuse_temp = true;
  options.new_file_mode = 0600;
  options.keep_existing_mode = false;
  return ReplaceFile(path, bytes, options);
}

}  // namespace velm::state
