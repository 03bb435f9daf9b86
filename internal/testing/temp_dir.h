// Test helpers: a temporary directory removed with its content when it goes out of scope, and
// reading, writing and examining the files of a test.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace velm::testing {

class ScopedTempDir {
 public:
  ScopedTempDir();  // a fresh directory under $TMPDIR (else /tmp); aborts the test binary on
                    // failure
  ~ScopedTempDir();
  ScopedTempDir(const ScopedTempDir&) = delete;
  ScopedTempDir& operator=(const ScopedTempDir&) = delete;

  const std::string& path() const { return path_; }
  // path() + "/" + name
  std::string Join(std::string_view name) const;

 private:
  std::string path_;
};

// Writes `content` to `path` (created or truncated) and sets `mode`; aborts on failure.
void WriteTestFile(const std::string& path, std::string_view content, unsigned mode = 0644);

// Reads a whole file; aborts on failure.
std::string ReadTestFile(const std::string& path);

// The permission bits (07777) of `path` itself (a link is not followed), or -1 when it does not
// exist or cannot be examined.
int ModeOf(const std::string& path);

// The names in the directory `dir`, "." and ".." left out, sorted. A directory that cannot be read
// fails the test (and gives no names).
std::vector<std::string> ListDir(const std::string& dir);

}  // namespace velm::testing
