#include "internal/testing/temp_dir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace velm::testing {
namespace {

// Sets TMPDIR (or unsets it, for nullopt) while it lives.
class ScopedTmpdir {
 public:
  explicit ScopedTmpdir(const std::optional<std::string>& value) {
    const char* old = std::getenv("TMPDIR");
    if (old != nullptr) old_ = old;
    if (value) {
      ::setenv("TMPDIR", value->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
  }
  ~ScopedTmpdir() {
    if (old_) {
      ::setenv("TMPDIR", old_->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
  }

 private:
  std::optional<std::string> old_;
};

bool isDirectory(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

TEST(ScopedTempDirTest, LivesUnderTmpdirAndGoesWithItsContent) {
  ScopedTempDir outer;
  std::string inner_path;
  {
    ScopedTmpdir tmpdir(outer.path());
    ScopedTempDir inner;
    inner_path = inner.path();
    EXPECT_EQ(inner_path.rfind(outer.path() + "/", 0), 0u) << inner_path;
    WriteTestFile(inner.Join("file"), "x");
    ASSERT_EQ(::mkdir(inner.Join("read-only").c_str(), 0500), 0);
  }
  EXPECT_FALSE(isDirectory(inner_path));
}

TEST(ScopedTempDirTest, EmptyOrUnsetTmpdirMeansTmp) {
  for (const std::optional<std::string>& value :
       {std::optional<std::string>(""), std::optional<std::string>()}) {
    ScopedTmpdir tmpdir(value);
    ScopedTempDir dir;
    EXPECT_EQ(dir.path().rfind("/tmp/", 0), 0u) << dir.path();
  }
}

}  // namespace
}  // namespace velm::testing
