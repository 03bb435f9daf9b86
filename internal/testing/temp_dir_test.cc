/*
 * Checks that ScopedTempDir honours TMPDIR, falls back to /tmp when TMPDIR is empty or unset, and
 * deletes its whole tree, read-only subdirectories included.
 */
#include "internal/testing/temp_dir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "internal/testing/scoped_env.h"

namespace velm::testing {
namespace {

bool isDirectory(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

TEST(ScopedTempDirTest, LivesUnderTmpdirAndGoesWithItsContent) {
  ScopedTempDir outer;
  std::string inner_path;
  {
    ScopedEnv tmpdir("TMPDIR", outer.path());
    ScopedTempDir inner;
    inner_path = inner.path();
    EXPECT_EQ(inner_path.rfind(outer.path() + "/", 0), 0u) << inner_path;
    WriteTestFile(inner.Join("file"), "x");
    // Mode 0500 leaves the subdirectory unwritable, which is the case the destructor's chmod pass
    // exists for.
    ASSERT_EQ(::mkdir(inner.Join("read-only").c_str(), 0500), 0);
  }
  EXPECT_FALSE(isDirectory(inner_path));
}

TEST(ScopedTempDirTest, EmptyOrUnsetTmpdirMeansTmp) {
  // Both an empty value and no value at all must give a directory under /tmp.
  for (const std::optional<std::string>& value :
       {std::optional<std::string>(""), std::optional<std::string>()}) {
    ScopedEnv tmpdir("TMPDIR", value);
    ScopedTempDir dir;
    EXPECT_EQ(dir.path().rfind("/tmp/", 0), 0u) << dir.path();
  }
}

}  // namespace
}  // namespace velm::testing
