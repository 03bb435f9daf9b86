#include "internal/platform/process.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "gtest/gtest.h"
#include "internal/testing/fake_programs.h"
#include "internal/testing/scoped_env.h"
#include "internal/testing/temp_dir.h"

namespace velm {
namespace {

using std::chrono::milliseconds;

// Fake programs in a directory that comes first on PATH, then a scratch directory; PATH and the
// working directory are restored afterwards.
class ProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = tmp_.path();
    char cwd[4096];
    ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
    old_cwd_ = cwd;
    SetPath(fakes_.dir() + ":" + dir_ + ":/usr/bin:/bin");
  }
  void TearDown() override { ASSERT_EQ(::chdir(old_cwd_.c_str()), 0); }

  void SetPath(const std::string& path) { path_.Set(path); }

  // A fake program `name` on PATH that runs the shell text `body`.
  void Fake(const std::string& name, const std::string& body) { fakes_.Add(name, body); }
  // The path of the fake program `name`.
  std::string FakePath(const std::string& name) const { return fakes_.dir() + "/" + name; }

  // A shell script laid out for the PATH search itself, in `sub` below the scratch directory
  // ("" for that directory) and with `mode`: several directories of one name and a file that is
  // not executable, which the one directory of fake programs is not meant to hold.
  void SearchedScript(const std::string& body, const std::string& sub, mode_t mode = 0755) {
    std::string d = sub.empty() ? dir_ : dir_ + "/" + sub;
    std::filesystem::create_directories(d);
    Write(d + "/velm-tool", "#!/bin/sh\n" + body, mode);
  }

  static void Write(const std::string& path, const std::string& content, mode_t mode) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
    ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
  }

  static void ExpectNoChildLeft() {
    errno = 0;
    EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
  }

  velm::testing::ScopedTempDir tmp_;
  velm::testing::FakePrograms fakes_{velm::testing::FakePrograms::PathUse::kUnchanged};
  velm::testing::ScopedEnv path_{"PATH"};
  std::string dir_, old_cwd_;
};

TEST_F(ProcessTest, OutcomesAndErrorTexts) {
  static const struct {
    const char* body;
    const char* output;
    const char* error;  // nullptr: success
  } cases[] = {
      {"echo fine\n", "fine\n", nullptr},
      {"echo partial; exit 3\n", "partial\n", "exit status 3"},
      {"exit 255\n", "", "exit status 255"},
      {"kill -TERM $$\n", "", "signal: terminated"},
      {"kill -KILL $$\n", "", "signal: killed"},
      {"kill -HUP $$\n", "", "signal: hangup"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    Fake("velm-fake", c.body);
    RunResult r = RunProgram("velm-fake", {});
    EXPECT_EQ(r.output, c.output);
    if (c.error == nullptr) {
      EXPECT_FALSE(r.error) << r.error->message();
    } else {
      ASSERT_TRUE(r.error);
      EXPECT_EQ(r.error->message(), c.error);
    }
    EXPECT_FALSE(r.timed_out);
  }
  ExpectNoChildLeft();
}

TEST(DescribeWaitStatusTest, Texts) {
  static const struct {
    int status;
    const char* text;
  } cases[] = {
      {0, ""},
      {3 << 8, "exit status 3"},
      {SIGKILL, "signal: killed"},
      {SIGINT, "signal: interrupt"},
      {SIGABRT, "signal: aborted"},
      {SIGSEGV | 0x80, "signal: segmentation fault (core dumped)"},
      {40, "signal: signal 40"},
  };
  for (const auto& c : cases) EXPECT_EQ(DescribeWaitStatus(c.status), c.text) << c.status;
}

TEST_F(ProcessTest, CaptureModes) {
  // Alternating writes to both streams, enough of them that a pipe left unread would fill up.
  Fake("velm-both",
       "printf 1; printf 2 >&2; printf 3; printf 4 >&2\n"
       "head -c 300000 /dev/zero | tr '\\0' e >&2\n"
       "printf 5\n");
  static const struct {
    Capture capture;
    size_t size;
    const char* prefix;
  } cases[] = {
      {Capture::kCombined, 300005, "1234e"},
      {Capture::kStdout, 3, "135"},
      {Capture::kNone, 0, ""},
  };
  for (const auto& c : cases) {
    RunResult r = RunProgram("velm-both", {}, {.capture = c.capture});
    EXPECT_FALSE(r.error);
    EXPECT_EQ(r.output.size(), c.size);
    EXPECT_EQ(r.output.substr(0, std::string(c.prefix).size()), c.prefix);
    if (c.capture == Capture::kCombined) {
      EXPECT_EQ(r.output.back(), '5');
    }
  }
}

TEST_F(ProcessTest, ReadsMegabytesOfOutput) {
  Fake("velm-big", "head -c 6000000 /dev/zero\necho end\n");
  RunResult r =
      RunProgram("velm-big", {}, {.capture = Capture::kStdout, .timeout = milliseconds(30000)});
  EXPECT_FALSE(r.error);
  EXPECT_EQ(r.output.size(), 6000004u);
  EXPECT_EQ(r.output.substr(6000000), "end\n");
}

TEST_F(ProcessTest, ArgumentsEnvironmentStdinAndDescriptors) {
  // A descriptor opened without O_CLOEXEC must still not reach the program.
  int leaky = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaky, 3);
  ::setenv("VELM_PROCESS_TEST", "inherited", 1);
  ASSERT_EQ(::chdir(dir_.c_str()), 0);
  Fake("velm-args",
       "for a in \"$@\"; do printf '[%s]\\n' \"$a\"; done\n"
       "echo \"env=$VELM_PROCESS_TEST\"\n"
       "echo \"cwd=$(pwd)\"\n"
       "if read line; then echo stdin=data; else echo stdin=empty; fi\n"
       "[ -e /proc/$$/fd/" +
           std::to_string(leaky) + " ] && echo fd=leaked || echo fd=closed\n");
  RunResult r = RunProgram("velm-args", {"two words", "$HOME", "; rm -rf /", "*", ""});
  ::close(leaky);
  ::unsetenv("VELM_PROCESS_TEST");
  EXPECT_FALSE(r.error);
  EXPECT_EQ(r.output, "[two words]\n[$HOME]\n[; rm -rf /]\n[*]\n[]\nenv=inherited\ncwd=" + dir_ +
                          "\nstdin=empty\nfd=closed\n");
}

// The agent may be started with standard descriptors closed and signals ignored or blocked; the
// program must still get /dev/null or our pipe on 0, 1 and 2 and default signal handling.
TEST_F(ProcessTest, StandardDescriptorsAndSignalsWhenOursAreClosedOrChanged) {
  Fake("velm-stdio",
       "printf out; printf err >&2\n"
       "grep -E '^Sig(Blk|Ign):' /proc/$$/status | tr -d '\\t'\n");
  const std::string clean = "SigBlk:0000000000000000\nSigIgn:0000000000000000\n";
  const std::string report = dir_ + "/report";
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // With a standard descriptor closed there is no stream to report on: a failure leaves what
    // the program gave in a file and sets the exit status.
    auto fail = [&](int code, const RunResult& r) {
      std::string text = (r.error ? r.error->message() : std::string("no error")) + "\n" + r.output;
      int fd = ::open(report.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      if (fd >= 0 && ::write(fd, text.data(), text.size()) < 0) ::_exit(99);
      ::_exit(code);
    };
    ::signal(SIGTERM, SIG_IGN);
    ::signal(SIGPIPE, SIG_IGN);  // as the agent has it
    // Also the two signals the C library keeps for itself, which some supervisors leave ignored
    // and the C library's sigaction cannot change.
    struct {
      void (*handler)(int);
      unsigned long flags;
      void (*restorer)();
      uint64_t mask;
    } ignore{SIG_IGN, 0, nullptr, 0};
    for (int sig : {32, 33}) ::syscall(SYS_rt_sigaction, sig, &ignore, nullptr, sizeof(uint64_t));
    sigset_t blocked;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGUSR1);
    ::sigprocmask(SIG_BLOCK, &blocked, nullptr);
    for (int closed : {0, 1, 2}) {
      for (int fd = 0; fd < 3; ++fd) ::close(fd);
      for (int fd = 0; fd < 3; ++fd) ::open("/dev/null", O_RDWR);
      ::close(closed);
      RunResult combined = RunProgram("velm-stdio", {});
      if (combined.error || combined.output != "outerr" + clean) fail(10 + closed, combined);
      RunResult out = RunProgram("velm-stdio", {}, {.capture = Capture::kStdout});
      if (out.error || out.output != "out" + clean) fail(20 + closed, out);
    }
    for (int fd = 0; fd < 3; ++fd) ::close(fd);
    RunResult all_closed = RunProgram("velm-stdio", {}, {.capture = Capture::kStdout});
    if (all_closed.error || all_closed.output != "out" + clean) fail(30, all_closed);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  std::ifstream in(report);
  std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(WEXITSTATUS(status), 0) << got;
}

TEST_F(ProcessTest, LookPathSkipsRelativeEntriesAndNonExecutables) {
  ASSERT_EQ(::chdir(dir_.c_str()), 0);
  SearchedScript("echo relative\n", "rel");
  SearchedScript("echo dot\n", "");
  SearchedScript("echo not executable\n", "plain", 0644);
  std::filesystem::create_directories(dir_ + "/dir/velm-tool");  // a directory of that name
  SearchedScript("echo found\n", "abs");

  SetPath("rel:.::" + dir_ + "/plain:" + dir_ + "/dir:/usr/bin");
  const std::string not_found = "exec: \"velm-tool\": executable file not found in $PATH";
  auto missing = LookPath("velm-tool");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), not_found);
  RunResult r = RunProgram("velm-tool", {});
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->message(), not_found);
  EXPECT_EQ(r.output, "");

  SetPath("rel:" + dir_ + "/plain:" + dir_ + "/dir:" + dir_ + "/abs");
  auto found = LookPath("velm-tool");
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, dir_ + "/abs/velm-tool");
  EXPECT_EQ(RunProgram("velm-tool", {}).output, "found\n");

  ::unsetenv("PATH");
  EXPECT_FALSE(LookPath("sh"));
}

TEST_F(ProcessTest, StartFailureAfterLookup) {
  Write(dir_ + "/velm-garbage", "no interpreter line\n", 0755);
  RunResult r = RunProgram("velm-garbage", {});
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->message(), "fork/exec " + dir_ + "/velm-garbage: exec format error");
  ExpectNoChildLeft();
}

// The program would see only the bytes before a NUL: "https://ok.example/\0evil" would arrive
// as "https://ok.example/" and might well succeed.
TEST_F(ProcessTest, NulBytesFailTheStartInsteadOfCuttingTheArgument) {
  Fake("velm-args", "touch \"$0.ran\"; printf '[%s]' \"$@\"\n");
  const std::string invalid = "fork/exec " + FakePath("velm-args") + ": invalid argument";
  using namespace std::string_literals;
  static const struct {
    const char* name;
    std::string program;
    std::vector<std::string> args;
    Capture capture;
    bool not_found;  // else: "fork/exec PATH: invalid argument"
  } cases[] = {
      {.name = "in the middle",
       .program = "velm-args",
       .args = {"add", "w", "https://ok.example/\0evil"s},
       .capture = Capture::kCombined,
       .not_found = false},
      {.name = "alone",
       .program = "velm-args",
       .args = {"\0"s},
       .capture = Capture::kStdout,
       .not_found = false},
      {.name = "at the end of the first",
       .program = "velm-args",
       .args = {"a\0"s, "b"},
       .capture = Capture::kNone,
       .not_found = false},
      {.name = "in the program name",
       .program = "velm-args\0x"s,
       .args = {},
       .capture = Capture::kCombined,
       .not_found = true},
      {.name = "in the program path",
       .program = FakePath("velm-args") + "\0x"s,
       .args = {},
       .capture = Capture::kCombined,
       .not_found = true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunResult r = RunProgram(c.program, c.args, {.capture = c.capture, .timeout = {}});
    ASSERT_TRUE(r.error);
    if (c.not_found) {
      EXPECT_TRUE(r.error->message().starts_with("exec: \"" + c.program + "\": "))
          << r.error->message();
    } else {
      EXPECT_EQ(r.error->message(), invalid);
    }
    EXPECT_EQ(r.output, "");
    EXPECT_FALSE(std::filesystem::exists(FakePath("velm-args") + ".ran")) << "the program ran";
  }
  ExpectNoChildLeft();
}

TEST_F(ProcessTest, TimeOutKillsTheProgram) {
  static const struct {
    const char* name;
    const char* body;
    Capture capture;
    const char* output;
  } cases[] = {
      {"writes then sleeps", "echo started\nexec sleep 30\n", Capture::kStdout, "started\n"},
      {"closes its output and keeps running", "exec >/dev/null 2>&1\nexec sleep 30\n",
       Capture::kCombined, ""},
      {"no output captured", "exec sleep 30\n", Capture::kNone, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fake("velm-slow", c.body);
    auto start = std::chrono::steady_clock::now();
    RunResult r = RunProgram("velm-slow", {}, {.capture = c.capture, .timeout = milliseconds(200)});
    // Far below the program's own 30 seconds: it was killed, not waited for.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    EXPECT_TRUE(r.timed_out);
    ASSERT_TRUE(r.error);
    EXPECT_EQ(r.error->message(), "signal: killed");
    EXPECT_EQ(r.output, c.output);
  }
  ExpectNoChildLeft();
}

TEST_F(ProcessTest, TimeOutWhileAnOrphanHoldsTheOutput) {
  // The program exits at once, but its background child keeps the pipe open past the time-out.
  Fake("velm-orphan", "sleep 2 &\necho parent done\n");
  RunResult r =
      RunProgram("velm-orphan", {}, {.capture = Capture::kStdout, .timeout = milliseconds(200)});
  EXPECT_TRUE(r.timed_out);
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.output, "parent done\n");
  ExpectNoChildLeft();
}

// A program that reopens its output by name (`>/dev/stderr` opens /proc/self/fd/2 anew, which
// truncates a file) still gives everything in the order written, as a pipe would.
TEST_F(ProcessTest, CombinedOutputKeepsOrderWhenTheProgramReopensIt) {
  Fake("velm-reopen",
       "echo one\n"
       "echo two >/dev/stderr\n"
       "echo three >&2\n"
       "echo four >/dev/stdout\n"
       "printf five >/dev/stderr; printf ' six' >/dev/stdout; echo ' seven' >&2\n"
       "head -c 100000 /dev/zero | tr '\\0' x >/dev/stderr\n"
       "echo; echo eight >/dev/stdout\n");
  RunResult r = RunProgram("velm-reopen", {});
  EXPECT_FALSE(r.error);
  EXPECT_EQ(r.output,
            "one\ntwo\nthree\nfour\nfive six seven\n" + std::string(100000, 'x') + "\neight\n");
  ExpectNoChildLeft();
}

// A program we started finishes its work even when we are killed halfway, also when it writes far
// more after that than a pipe holds (an apt-get writing into a pipe whose reader died would be
// killed by SIGPIPE, or block on a full pipe).
TEST_F(ProcessTest, CombinedOutputOutlivesUs) {
  const std::string marker = dir_ + "/finished";
  Fake("velm-installer",
       "echo unpacking\nsleep 0.5\n"
       "i=0; while [ $i -lt 2000 ]; do echo \"configuring part $i of the package\"; "
       "echo \"note $i\" >/dev/stderr; i=$((i + 1)); done\n"
       "echo done > '" +
           marker + "'\n");
  pid_t runner = ::fork();
  ASSERT_GE(runner, 0);
  if (runner == 0) {
    (void)RunProgram("velm-installer", {});
    ::_exit(0);
  }
  std::this_thread::sleep_for(milliseconds(200));
  ASSERT_EQ(::kill(runner, SIGKILL), 0);
  ASSERT_EQ(::waitpid(runner, nullptr, 0), runner);
  for (int i = 0; i < 200 && !std::filesystem::exists(marker); ++i) {
    std::this_thread::sleep_for(milliseconds(50));
  }
  EXPECT_TRUE(std::filesystem::exists(marker)) << "the program died with its runner";
}

// An orphan the program leaves holding its output neither holds us up nor leaves a process of
// ours behind (the agent's stop waits while it has a child), and it does not die of SIGPIPE when
// it writes after we took the output.
TEST_F(ProcessTest, CombinedOutputIgnoresOrphansWithoutHarmingThem) {
  // The orphan writes only once told to (or after ten seconds), so a run that waited for it would
  // find its marker already written.
  const std::string go = dir_ + "/go", marker = dir_ + "/orphan-survived";
  Fake("velm-orphan", "( i=0; while [ ! -e '" + go +
                          "' ] && [ $i -lt 100 ]; do sleep 0.1; i=$((i + 1)); done\n"
                          "  echo late; echo late >&2; head -c 200000 /dev/zero\n"
                          "  echo yes > '" +
                          marker +
                          "' ) &\n"
                          "echo parent done\n");
  RunResult r = RunProgram("velm-orphan", {});
  EXPECT_FALSE(r.error);
  EXPECT_EQ(r.output, "parent done\n");
  EXPECT_FALSE(std::filesystem::exists(marker)) << "the run waited for the orphan";
  ExpectNoChildLeft();
  std::ofstream(go) << "go\n";
  for (int i = 0; i < 200 && !std::filesystem::exists(marker); ++i) {
    std::this_thread::sleep_for(milliseconds(50));
  }
  EXPECT_TRUE(std::filesystem::exists(marker)) << "the orphan died writing its output";
}

TEST_F(ProcessTest, QuickProgramUnderTimeOutSucceeds) {
  Fake("velm-quick", "echo quick\n");
  RunResult r =
      RunProgram("velm-quick", {}, {.capture = Capture::kStdout, .timeout = milliseconds(10000)});
  EXPECT_FALSE(r.error);
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.output, "quick\n");
}

}  // namespace
}  // namespace velm
