// Test helpers: a temporary directory removed with its content when it goes out of scope,
// and executable fake programs written into such a directory.
#pragma once

#include <string>
#include <string_view>

namespace velm::testing {

class ScopedTempDir {
 public:
  ScopedTempDir();  // a fresh directory under $TMPDIR (else /tmp); aborts the test binary on failure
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

// Writes an executable shell script `dir/name` whose body follows "#!/bin/sh\n".
void WriteFakeProgram(const std::string& dir, std::string_view name, std::string_view body);

}  // namespace velm::testing
