/*
 * Tests how LoadReleaseSequence and SaveReleaseSequence treat the file that keeps a release
 * sequence. A table runs the load over a missing file, kept values and each kind of damaged or
 * non-regular path. It matches errors by prefix, with the file's path put in. The save tests check
 * the exact text written, a 0600 file in a directory closed to group and others, a loosened mode
 * closed again by the next save, and an error that names the failing mkdir.
 */
#include "internal/state/release_state.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "internal/testing/temp_dir.h"

namespace velm::state {
namespace {

using velm::testing::ModeOf;
using velm::testing::ReadTestFile;
using velm::testing::ScopedTempDir;
using velm::testing::WriteTestFile;

TEST(ReleaseStateTest, LoadTellsAKeptSequenceFromEveryDamagedFile) {
  enum class Kind { kFile, kDirectory, kLink, kPipe, kMissing };
  // Each case builds one kind of path. The value in want is checked only on success; a failure
  // only needs its message to start with want_error, so the bare "release state: " and "release
  // state: json: " prefixes accept whatever the JSON reader adds after them.
  static const struct {
    const char* name;
    Kind kind;
    const char* text;
    int64_t want;            // when want_error is empty
    const char* want_error;  // PATH stands for the file's path
  } cases[] = {
      {.name = "missing", .kind = Kind::kMissing, .text = "", .want = 0, .want_error = ""},
      {.name = "kept",
       .kind = Kind::kFile,
       .text = "{\"sequence\": 7}",
       .want = 7,
       .want_error = ""},
      {.name = "zero",
       .kind = Kind::kFile,
       .text = "{\"sequence\":0}",
       .want = 0,
       .want_error = ""},
      {.name = "directory",
       .kind = Kind::kDirectory,
       .text = "",
       .want = 0,
       .want_error = "release state: read PATH: is a directory"},
      {.name = "link",
       .kind = Kind::kLink,
       .text = "{\"sequence\": 7}",
       .want = 0,
       .want_error = "release state: PATH: is a symbolic link"},
      {.name = "pipe",
       .kind = Kind::kPipe,
       .text = "",
       .want = 0,
       .want_error = "release state: PATH: not a regular file"},
      {.name = "empty",
       .kind = Kind::kFile,
       .text = "",
       .want = 0,
       .want_error = "release state: "},
      {.name = "cut",
       .kind = Kind::kFile,
       .text = "{\"sequence\": 7",
       .want = 0,
       .want_error = "release state: "},
      {.name = "no sequence",
       .kind = Kind::kFile,
       .text = "{}",
       .want = 0,
       .want_error = "release state: PATH: no sequence"},
      {.name = "null",
       .kind = Kind::kFile,
       .text = "{\"sequence\": null}",
       .want = 0,
       .want_error = "release state: PATH: no sequence"},
      {.name = "negative",
       .kind = Kind::kFile,
       .text = "{\"sequence\": -3}",
       .want = 0,
       .want_error = "release state: PATH: negative sequence -3"},
      {.name = "text",
       .kind = Kind::kFile,
       .text = "{\"sequence\": \"7\"}",
       .want = 0,
       .want_error = "release state: json: "},
      {.name = "fraction",
       .kind = Kind::kFile,
       .text = "{\"sequence\": 7.5}",
       .want = 0,
       .want_error = "release state: json: "},
      {.name = "2^64",
       .kind = Kind::kFile,
       .text = "{\"sequence\": 18446744073709551616}",
       .want = 0,
       .want_error = "release state: json: "},
  };
  // A fresh temporary directory per case keeps one case's file, link or pipe from lingering at the
  // next case's path.
  for (const auto& c : cases) {
    ScopedTempDir dir;
    const std::string path = dir.Join("release-state.json");
    switch (c.kind) {
      case Kind::kFile:
        WriteTestFile(path, c.text, 0600);
        break;
      case Kind::kDirectory:
        ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
        break;
      case Kind::kLink:
        WriteTestFile(dir.Join("elsewhere.json"), c.text, 0600);
        // The link's target holds a good sequence, so the expected error can come only from
        // refusing the link itself.
        ASSERT_EQ(::symlink(dir.Join("elsewhere.json").c_str(), path.c_str()), 0);
        break;
      case Kind::kPipe:
        ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
        break;
      case Kind::kMissing:
        break;
    }
    ErrorOr<int64_t> got = LoadReleaseSequence(path);
    std::string want_error = c.want_error;
    // Only the first PATH is replaced, which is enough because each expected message names the
    // path at most once.
    if (auto at = want_error.find("PATH"); at != std::string::npos) {
      want_error.replace(at, 4, path);
    }
    if (want_error.empty()) {
      // ASSERT rather than EXPECT, because the line after dereferences got.
      ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().message();
      EXPECT_EQ(*got, c.want) << c.name;
    } else {
      ASSERT_FALSE(got.has_value()) << c.name;
      EXPECT_TRUE(got.error().message().starts_with(want_error))
          << c.name << ": " << got.error().message();
    }
  }
}

TEST(ReleaseStateTest, SaveWritesAPrivateFileThatLoadsBack) {
  ScopedTempDir dir;
  const std::string path = dir.Join("state/release-state.json");
  ASSERT_TRUE(SaveReleaseSequence(path, 42));
  // Indented JSON with a two-space indent and no trailing line feed.
  EXPECT_EQ(ReadTestFile(path), "{\n  \"sequence\": 42\n}");
  EXPECT_EQ(ModeOf(path), 0600);
  // Only the group and other bits of the made directory are checked, so any owner bits pass.
  EXPECT_EQ(ModeOf(dir.Join("state")) & 0077, 0);
  // value_or(-1) keeps a failed load from matching, since the loader rejects negative sequences.
  EXPECT_EQ(LoadReleaseSequence(path).value_or(-1), 42);

  // A file an administrator opened up is closed again by the next save.
  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  ASSERT_TRUE(SaveReleaseSequence(path, 43));
  EXPECT_EQ(ModeOf(path), 0600);
  EXPECT_EQ(LoadReleaseSequence(path).value_or(-1), 43);
}

TEST(ReleaseStateTest, SaveFailureSaysWhat) {
  ScopedTempDir dir;
  WriteTestFile(dir.Join("file"), "x");
  // The would-be parent directory is a regular file, so the state directory cannot be made and the
  // error names the mkdir step.
  Status saved = SaveReleaseSequence(dir.Join("file/release-state.json"), 1);
  ASSERT_FALSE(saved);
  EXPECT_TRUE(saved.error().message().starts_with("save release state: mkdir "))
      << saved.error().message();
}

}  // namespace
}  // namespace velm::state
