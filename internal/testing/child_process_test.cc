/*
 * Exercises ChildProcess and RunChild by running /bin/sh scripts and checking exit status, signal,
 * captured streams, argument zero, environment and open descriptors. Tests that expect the helper
 * to fail the test run it inside failuresOf, so they can check the failure text without failing
 * themselves.
 */
#include "internal/testing/child_process.h"

#include <gmock/gmock.h>
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>

namespace velm::testing {
namespace {

using std::chrono::milliseconds;
using ::testing::HasSubstr;

// The failures the code in `run` reports, instead of failing this test.
std::vector<std::string> failuresOf(const std::function<void()>& run) {
  ::testing::TestPartResultArray results;
  {
    ::testing::ScopedFakeTestPartResultReporter reporter(
        ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &results);
    // Only failures raised on this thread while run executes are captured, and the reporter is
    // removed when the block closes, before the messages are read.
    run();
  }
  std::vector<std::string> messages;
  for (int i = 0; i < results.size(); ++i)
    messages.push_back(results.GetTestPartResult(i).message());
  return messages;
}

TEST(ChildProcessTest, StreamsArgumentsAndEnvironmentAreTheOnesAskedFor) {
  ChildResult r =
      RunChild("/bin/sh", {"-c", "echo \"$0 $1 $GREETING\"; echo oops >&2; exit 3", "a b"},
               {.env = std::vector<std::string>{"GREETING=hello"}});
  EXPECT_EQ(r.exit_status, 3);
  EXPECT_EQ(r.signal, 0);
  EXPECT_EQ(r.out, "a b  hello\n") << "$0 is the argument after the script, $1 unset";
  EXPECT_EQ(r.err, "oops\n");
  EXPECT_EQ(r.start_error, "");

  // Argument zero apart from the path; standard input is empty; only three descriptors are open.
  r = RunChild("/bin/sh", {"-c", "echo $0; cat; ls /proc/self/fd | wc -l"},
               {.argv0 = "chosen-name"});
  EXPECT_EQ(r.out, "chosen-name\n4\n") << "0, 1, 2 and the one ls reads the directory with";
}

TEST(ChildProcessTest, AStartThatFailsSaysWhichStepAndWhy) {
  ChildResult r;
  // The failure names the program, the step that failed and the system's reason.
  EXPECT_THAT(failuresOf([&] { r = RunChild("/nonexistent/program", {}); }),
              ::testing::ElementsAre(HasSubstr(
                  "/nonexistent/program not started: execve /nonexistent/program: No such file")));
  EXPECT_EQ(r.exit_status, -1);
  EXPECT_THAT(r.start_error, HasSubstr("execve /nonexistent/program"));
}

TEST(ChildProcessTest, AChildThatOverrunsIsKilledAndFailsTheTest) {
  const auto start = std::chrono::steady_clock::now();
  ChildResult r;
  EXPECT_THAT(
      failuresOf([&] {
        // exec makes sleep replace the shell, so the process that overruns the 300 ms is sleep
        // itself.
        r = RunChild("/bin/sh", {"-c", "echo started >&2; exec sleep 30"}, {}, milliseconds(300));
      }),
      ::testing::ElementsAre(HasSubstr("still running after 300 ms, killed")));
  // This is well under the 30 seconds of sleep, so the timeout ended the child rather than the
  // child ending on its own.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_TRUE(r.timed_out);
  EXPECT_EQ(r.signal, SIGKILL);
  EXPECT_EQ(r.err, "started\n");

  // A child that ignores the signal it is asked to end with is killed all the same.
  ChildProcess stubborn =
      ChildProcess::Start("/bin/sh", {"-c", "trap '' TERM; echo ready; while :; do sleep 1; done"});
  while (stubborn.OutputSoFar().empty()) std::this_thread::sleep_for(milliseconds(5));
  // The trap makes the shell ignore SIGTERM, so only the SIGKILL after 200 ms ends it.
  EXPECT_THAT(failuresOf([&] { r = stubborn.Kill(SIGTERM, milliseconds(200)); }),
              ::testing::ElementsAre(HasSubstr("still running after 200 ms")));
  EXPECT_EQ(r.signal, SIGKILL);
}

TEST(ChildProcessTest, AGivenDescriptorReplacesTheCapturedStream) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  ChildResult r = RunChild("/bin/sh", {"-c", "echo through the pipe"}, {.stdout_fd = fds[1]});
  // Closing this process's write end lets read see end-of-file instead of blocking if the child
  // wrote nothing.
  close(fds[1]);
  char buf[64] = {};
  // "through the pipe" is 16 characters, plus the line feed makes 17; reading at most sizeof buf -
  // 1 leaves a zero byte for EXPECT_STREQ.
  EXPECT_EQ(read(fds[0], buf, sizeof buf - 1), 17);
  close(fds[0]);
  EXPECT_STREQ(buf, "through the pipe\n");
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.exit_status, 0);
}

}  // namespace
}  // namespace velm::testing
