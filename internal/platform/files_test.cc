#include "internal/platform/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <filesystem>
#include <set>

#include "gtest/gtest.h"
#include "internal/testing/temp_dir.h"

namespace velm {
namespace {

using velm::testing::ModeOf;

// A fresh directory for one test, removed with its content afterwards.
class FilesTest : public ::testing::Test {
 protected:
  void SetUp() override { old_umask_ = ::umask(022); }
  void TearDown() override {
    ::umask(old_umask_);
    ASSERT_TRUE(RemoveAll(dir_));
  }

  std::string Path(const std::string& name) const { return dir_ + "/" + name; }

  // Names in the directory, "." and ".." left out.
  std::set<std::string> Entries() const {
    std::set<std::string> names;
    DIR* d = ::opendir(dir_.c_str());
    while (dirent* e = ::readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") names.insert(n);
    }
    ::closedir(d);
    return names;
  }

  void Put(const std::string& name, std::string_view content, mode_t mode) {
    ASSERT_TRUE(WriteFile(Path(name), content, mode));
    ASSERT_EQ(::chmod(Path(name).c_str(), mode), 0);
  }

  velm::testing::ScopedTempDir tmp_;
  const std::string dir_ = tmp_.path();
  mode_t old_umask_ = 0;
};

TEST_F(FilesTest, ReadFileReturnsEveryByte) {
  std::string content(200000, '\0');
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7);
  Put("data", content, 0600);
  auto got = ReadFile(Path("data"));
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, content);

  // Files of the kernel report size 0 and must still be read whole.
  auto proc = ReadFile("/proc/self/status");
  ASSERT_TRUE(proc);
  EXPECT_NE(proc->find("Name:"), std::string::npos);
}

TEST_F(FilesTest, ReadFileErrorsNameTheStepAndKeepErrno) {
  auto missing = ReadFile(Path("missing"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "open " + Path("missing") + ": no such file or directory");
  EXPECT_TRUE(HasErrno(missing.error(), ENOENT));

  auto dir = ReadFile(dir_);
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error().message(), "read " + dir_ + ": is a directory");
}

TEST_F(FilesTest, WriteFileCreatesWithModeUnderUmaskAndKeepsExistingMode) {
  ::umask(027);
  ASSERT_TRUE(WriteFile(Path("new-default"), "x"));
  ASSERT_TRUE(WriteFile(Path("new-0644"), "x", 0644));
  EXPECT_EQ(ModeOf(Path("new-default")), 0600);
  EXPECT_EQ(ModeOf(Path("new-0644")), 0640);

  Put("existing", "a much longer old content", 0604);
  ASSERT_TRUE(WriteFile(Path("existing"), "new", 0600));
  EXPECT_EQ(ModeOf(Path("existing")), 0604);
  EXPECT_EQ(*ReadFile(Path("existing")), "new");

  auto failed = WriteFile(Path("no-dir/file"), "x");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(),
            "open " + Path("no-dir/file") + ": no such file or directory");
}

TEST_F(FilesTest, MakeDirsCreatesParentsAndLeavesExistingAlone) {
  ::umask(0);
  ASSERT_TRUE(::mkdir(Path("open").c_str(), 0755) == 0);
  ASSERT_TRUE(MakeDirs(Path("open/a/b/c/")));
  EXPECT_EQ(ModeOf(Path("open")), 0755);
  EXPECT_EQ(ModeOf(Path("open/a")), 0700);
  EXPECT_EQ(ModeOf(Path("open/a/b/c")), 0700);
  ASSERT_TRUE(MakeDirs(Path("open/a/b"), 0711));  // exists: untouched
  EXPECT_EQ(ModeOf(Path("open/a/b")), 0700);
  ASSERT_TRUE(MakeDirs("."));
}

TEST_F(FilesTest, MakeDirsReportsTheFileInTheWay) {
  Put("file", "x", 0600);
  static const struct {
    std::string path, message;
  } cases[] = {
      {"file", "mkdir FILE: not a directory"},
      {"file/sub/deeper", "mkdir FILE: not a directory"},
  };
  for (const auto& c : cases) {
    auto st = MakeDirs(Path(c.path));
    ASSERT_FALSE(st) << c.path;
    std::string want = c.message;
    want.replace(want.find("FILE"), 4, Path("file"));
    EXPECT_EQ(st.error().message(), want);
  }
}

TEST_F(FilesTest, ReplaceFileModes) {
  static const struct {
    const char* name;
    int existing_mode;  // -1: no file yet
    ReplaceOptions options;
    mode_t want;
  } cases[] = {
      {"new file gets new_file_mode", -1, {}, 0600},
      {"new file mode under umask", -1, {.new_file_mode = 0666}, 0644},
      {"existing mode carried over", 0644, {}, 0644},
      {"existing mode with bits cleared", 0664, {.clear_mode_bits = 077}, 0600},
      {"existing mode not kept", 0644, {.keep_existing_mode = false}, 0600},
      {"new file with bits cleared", -1, {.new_file_mode = 0644, .clear_mode_bits = 044}, 0600},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string target = Path("target");
    ::unlink(target.c_str());
    if (c.existing_mode >= 0) Put("target", "old content that is longer", c.existing_mode);
    ASSERT_TRUE(ReplaceFile(target, "new", c.options));
    EXPECT_EQ(*ReadFile(target), "new");
    EXPECT_EQ(ModeOf(target), c.want);
    EXPECT_EQ(Entries(), std::set<std::string>{"target"});  // no temporary left behind
  }
}

TEST_F(FilesTest, ReplaceFileCarriesTheOwnerOver) {
  if (::geteuid() != 0) GTEST_SKIP() << "changing owners needs root";
  Put("owned", "old", 0640);
  ASSERT_EQ(::chown(Path("owned").c_str(), 1234, 5678), 0);
  ASSERT_TRUE(ReplaceFile(Path("owned"), "new"));
  struct stat st;
  ASSERT_EQ(::stat(Path("owned").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 1234u);
  EXPECT_EQ(st.st_gid, 5678u);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
}

TEST_F(FilesTest, ReplaceFileFollowsSymbolicLinks) {
  ASSERT_EQ(::mkdir(Path("real").c_str(), 0700), 0);
  Put("real/config", "old", 0640);
  ASSERT_EQ(::symlink("real/config", Path("hop").c_str()), 0);  // relative
  ASSERT_EQ(::symlink(Path("hop").c_str(), Path("link").c_str()), 0);
  ASSERT_TRUE(ReplaceFile(Path("link"), "new"));
  struct stat st;
  ASSERT_EQ(::lstat(Path("link").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(*ReadFile(Path("real/config")), "new");
  EXPECT_EQ(ModeOf(Path("real/config")), 0640);

  // A dangling link names the file to create.
  ASSERT_EQ(::symlink("real/created", Path("dangling").c_str()), 0);
  ASSERT_TRUE(ReplaceFile(Path("dangling"), "made"));
  EXPECT_EQ(*ReadFile(Path("real/created")), "made");
}

TEST_F(FilesTest, ReplaceFileWithFixedTempName) {
  std::string target = Path("store.json"), temp = Path("store.json.tmp");
  Put("store.json.tmp", "stale leftover that is long", 0600);
  ASSERT_TRUE(ReplaceFile(target, "{}", {.reuse_temp = true, .keep_existing_mode = false}));
  EXPECT_EQ(*ReadFile(target), "{}");
  EXPECT_EQ(Entries(), std::set<std::string>{"store.json"});
}

TEST_F(FilesTest, ReplaceFileReplacesATempFileLeftByACrash) {
  // A crash between writing the temporary file and the rename leaves it behind, possibly with a
  // mode of its own; the next replace must neither keep it nor inherit its mode.
  Put("config.json.tmp", "half a secret", 0644);
  ASSERT_TRUE(ReplaceFile(Path("config.json"), "{}"));
  EXPECT_EQ(*ReadFile(Path("config.json")), "{}");
  EXPECT_EQ(Entries(), std::set<std::string>{"config.json"});
  struct stat st;
  ASSERT_EQ(::stat(Path("config.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);  // the fixture's umask is 022
}

TEST_F(FilesTest, ReplaceFileFailedRenameKeepsOnlyAFixedTempFile) {
  // A non-empty directory at the target makes the rename fail after the temp file is written.
  ASSERT_EQ(::mkdir(Path("target").c_str(), 0700), 0);
  Put("target/inside", "x", 0600);

  auto random_temp = ReplaceFile(Path("target"), "data");
  ASSERT_FALSE(random_temp);
  EXPECT_EQ(random_temp.error().message(),
            "rename " + Path("target.tmp") + " " + Path("target") + ": is a directory");
  EXPECT_EQ(Entries(), std::set<std::string>{"target"});

  auto fixed = ReplaceFile(Path("target"), "data", {.reuse_temp = true});
  ASSERT_FALSE(fixed);
  EXPECT_EQ(fixed.error().message(),
            "rename " + Path("target.tmp") + " " + Path("target") + ": is a directory");
  EXPECT_EQ(*ReadFile(Path("target.tmp")), "data");

  auto no_dir = ReplaceFile(Path("missing/file"), "data");
  ASSERT_FALSE(no_dir);
  EXPECT_TRUE(HasErrno(no_dir.error(), ENOENT));
}

TEST_F(FilesTest, ReplaceFileMakesItsTempFileBesideTheLinkTarget) {
  // Beside the link, the rename would cross into the target's file system when that is another
  // mount; a failed rename shows where the kept temporary file was made.
  ASSERT_EQ(::mkdir(Path("real").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(Path("real/store.json").c_str(), 0700), 0);
  Put("real/store.json/inside", "x", 0600);
  ASSERT_EQ(::symlink("real/store.json", Path("link").c_str()), 0);
  auto failed = ReplaceFile(Path("link"), "data", {.reuse_temp = true});
  ASSERT_FALSE(failed);
  EXPECT_EQ(*ReadFile(Path("real/store.json.tmp")), "data");
  EXPECT_EQ(Entries(), (std::set<std::string>{"link", "real"}));
}

TEST_F(FilesTest, ReadReplacedFileFinishesAnInterruptedRewrite) {
  // What a rewrite in place cut short leaves: the file half overwritten, the new content in a
  // recovery copy beside it or in the recovery directory (named after the file's whole path).
  ASSERT_EQ(::mkdir(Path("state").c_str(), 0700), 0);
  const std::string beside = Path("agent.json.recovery");
  std::string elsewhere = Path("state/");
  for (char c : Path("agent.json")) elsewhere += c == '/' ? std::string("%2F") : std::string(1, c);
  elsewhere += ".recovery";
  static const struct {
    const char* name;
    const char* beside = nullptr;     // no copy there
    const char* elsewhere = nullptr;  // no copy there
    const char* want;
  } cases[] = {
      {.name = "no copy", .want = "{\"old\":1}"},
      {.name = "copy beside", .beside = "{\"new\":2}", .want = "{\"new\":2}"},
      {.name = "copy in the recovery directory", .elsewhere = "{\"new\":2}", .want = "{\"new\":2}"},
      // Beside wins: a save in place that made its copy there removes the other one last.
      {.name = "both",
       .beside = "{\"new\":2}",
       .elsewhere = "{\"older\":0}",
       .want = "{\"new\":2}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Put("agent.json", c.beside || c.elsewhere ? "{\"new\":2}old\":1}" : "{\"old\":1}", 0640);
    if (c.beside) Put("agent.json.recovery", c.beside, 0640);
    if (c.elsewhere) {
      ASSERT_TRUE(WriteFile(elsewhere, c.elsewhere, 0640));
    }
    ErrorOr<std::string> got = ReadReplacedFile(Path("agent.json"), Path("state"));
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, c.want);
    // Finished: the file holds the content, with the mode its save gave it, and no copy is left.
    EXPECT_EQ(*ReadFile(Path("agent.json")), c.want);
    EXPECT_EQ(ModeOf(Path("agent.json")), 0640);
    EXPECT_EQ(Entries(), (std::set<std::string>{"agent.json", "state"}));
    EXPECT_EQ(::access(elsewhere.c_str(), F_OK), -1);
  }

  // A copy that cannot be read may hold the newest content: the file alone is not trusted.
  ASSERT_EQ(::mkdir(beside.c_str(), 0700), 0);
  ErrorOr<std::string> unreadable = ReadReplacedFile(Path("agent.json"), Path("state"));
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().message(), "read " + beside + ": is a directory");
}

TEST_F(FilesTest, ReadReplacedFileReadsWhatLinksNameOnlyTheKernelCanFollow) {
  // /proc/self/fd/N of a removed file reads as "/x (deleted)" by name, which names nothing.
  Put("removed", "still open", 0600);
  UniqueFd fd(::open(Path("removed").c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(fd.valid());
  ASSERT_EQ(::unlink(Path("removed").c_str()), 0);
  ErrorOr<std::string> got = ReadReplacedFile("/proc/self/fd/" + std::to_string(fd.get()));
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, "still open");
}

TEST_F(FilesTest, ReplaceFileRemovesTheCopiesAnEarlierSaveLeft) {
  // An earlier rewrite in place was cut short; this save's content must win over its copies.
  ASSERT_EQ(::mkdir(Path("state").c_str(), 0700), 0);
  Put("store.json", "damaged", 0600);
  Put("store.json.recovery", "older", 0600);
  ASSERT_TRUE(ReplaceFile(Path("store.json"), "newest", {.recovery_dir = Path("state")}));
  EXPECT_EQ(*ReadReplacedFile(Path("store.json"), Path("state")), "newest");
  EXPECT_EQ(Entries(), (std::set<std::string>{"store.json", "state"}));
}

TEST_F(FilesTest, ReplaceFileWithoutAFileBesideRewritesInPlaceOrNamesTheTarget) {
  // Root may write anywhere; only a read-only mount would stop it, which needs the e2e world.
  if (::geteuid() == 0) GTEST_SKIP() << "root writes into a directory without write permission";
  ASSERT_EQ(::mkdir(Path("locked").c_str(), 0700), 0);
  Put("locked/agent.json", "old", 0600);
  ASSERT_EQ(::chmod(Path("locked").c_str(), 0500), 0);
  auto nowhere = ReplaceFile(Path("locked/agent.json"), "new");
  // With a place for the recovery copy, the file is rewritten in place.
  auto elsewhere = ReplaceFile(Path("locked/agent.json"), "new", {.recovery_dir = Path("state")});
  ASSERT_EQ(::chmod(Path("locked").c_str(), 0700), 0);
  ASSERT_FALSE(nowhere);
  EXPECT_EQ(nowhere.error().message(), "save " + Path("locked/agent.json") + ": permission denied");
  ASSERT_TRUE(elsewhere) << elsewhere.error().message();
  EXPECT_EQ(*ReadFile(Path("locked/agent.json")), "new");
  EXPECT_EQ(Entries(), (std::set<std::string>{"locked", "state"}));
  EXPECT_TRUE(std::filesystem::is_empty(Path("state")));
}

TEST_F(FilesTest, FileSystemErrorsNameAnEmptyPath) {
  auto read = ReadFile("");
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().message(), "open : no such file or directory");
}

TEST(DirNameTest, Cases) {
  static const struct {
    const char *in, *want;
  } cases[] = {
      {"/var/lib/velm-corvane/enrolled", "/var/lib/velm-corvane"},
      {"/enrolled", "/"},
      {"enrolled", "."},
      {"", "."},
      {"/", "/"},
      {"a/b/", "a/b"},
      {"a//b", "a"},
      {"//x", "/"},
  };
  for (const auto& c : cases) EXPECT_EQ(DirName(c.in), c.want) << c.in;
}

TEST(JoinPathTest, Cases) {
  static const struct {
    const char *dir, *name, *want;
  } cases[] = {
      {"/sys/class", "net", "/sys/class/net"},
      {"/sys/class/", "net", "/sys/class/net"},
      {"/", "proc", "/proc"},
      {"", "net", "net"},
      {"a//", "b", "a//b"},
  };
  for (const auto& c : cases) EXPECT_EQ(JoinPath(c.dir, c.name), c.want) << c.dir << " " << c.name;
}

TEST_F(FilesTest, RemoveAllRemovesTreesButNotWhatLinksPointTo) {
  ASSERT_TRUE(MakeDirs(Path("tree/a/b")));
  Put("tree/a/b/file", "x", 0600);
  Put("tree/top", "x", 0600);
  ASSERT_TRUE(MakeDirs(Path("outside")));
  Put("outside/keep", "x", 0600);
  ASSERT_EQ(::symlink(Path("outside").c_str(), Path("tree/a/link").c_str()), 0);
  ASSERT_EQ(::chmod(Path("tree/a/b").c_str(), 0500), 0);  // read-only directory

  ASSERT_TRUE(RemoveAll(Path("tree")));
  EXPECT_EQ(Entries(), std::set<std::string>{"outside"});
  EXPECT_EQ(*ReadFile(Path("outside/keep")), "x");

  EXPECT_TRUE(RemoveAll(Path("tree")));          // already gone
  ASSERT_TRUE(RemoveAll(Path("outside/keep")));  // a plain file
  EXPECT_FALSE(ReadFile(Path("outside/keep")));
}

TEST_F(FilesTest, MakeTempDirAndCreateExclusiveMakeFreshNames) {
  ::umask(0);
  auto a = MakeTempDir(dir_, "work-");
  auto b = MakeTempDir(dir_, "work-");
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  EXPECT_EQ(a->rfind(Path("work-"), 0), 0u);
  EXPECT_EQ(a->find_first_not_of("0123456789", Path("work-").size()), std::string::npos);
  EXPECT_EQ(ModeOf(*a), 0700);

  auto f = CreateExclusive(dir_, ".managed-wallpaper-", 0644);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->path.rfind(Path(".managed-wallpaper-"), 0), 0u);
  EXPECT_EQ(ModeOf(f->path), 0644);
  ASSERT_EQ(::write(f->fd.get(), "img", 3), 3);
  EXPECT_EQ(*ReadFile(f->path), "img");

  auto missing = MakeTempDir(Path("missing"), "x");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(HasErrno(missing.error(), ENOENT));
  EXPECT_EQ(missing.error().message().rfind("mkdir " + Path("missing/x"), 0), 0u);
}

TEST_F(FilesTest, RemoveOnExitRemovesUnlessReleased) {
  Put("temp", "x", 0600);
  Put("kept", "x", 0600);
  ASSERT_TRUE(MakeDirs(Path("tempdir/sub")));
  {
    RemoveOnExit remove_file(Path("temp"));
    RemoveOnExit remove_dir(Path("tempdir"));
    RemoveOnExit keep(Path("kept"));
    keep.Release();
  }
  EXPECT_EQ(Entries(), std::set<std::string>{"kept"});
}

TEST(UniqueFdTest, ClosesOnceAndMovesOwnership) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  {
    UniqueFd a(fds[0]);
    UniqueFd b(std::move(a));
    EXPECT_FALSE(a.valid());
    EXPECT_EQ(b.get(), fds[0]);
    UniqueFd c;
    c = std::move(b);
    EXPECT_EQ(c.get(), fds[0]);
  }
  // The read end is closed: writing to the pipe now fails with EPIPE (SIGPIPE ignored here).
  signal(SIGPIPE, SIG_IGN);
  EXPECT_EQ(::write(fds[1], "x", 1), -1);
  EXPECT_EQ(errno, EPIPE);
  ::close(fds[1]);
}

}  // namespace
}  // namespace velm
