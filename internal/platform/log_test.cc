/*
 * Tests the logger. A table of fixed times checks FormatLine's stamp, its handling of a trailing
 * line feed, and its escaping of control characters, including text that would fake a stamped
 * line. Print is checked on captured standard error and with standard error closed.
 */
#include "internal/platform/log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <regex>

#include "gtest/gtest.h"
#include "internal/testing/fd_capture.h"

namespace velm::log {
namespace {

// Fields are stored as std::tm holds them, so makeTm(2026, 1, ...) sets tm_year 126 and tm_mon 0,
// and FormatLine turns these back into "2026/01".
std::tm makeTm(int year, int month, int day, int hour, int min, int sec) {
  std::tm t{};
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = min;
  t.tm_sec = sec;
  return t;
}

TEST(LogTest, FormatLine) {
  static const struct {
    std::tm when;
    const char* message;
    const char* line;
  } cases[] = {
      {makeTm(2026, 1, 2, 3, 4, 5), "registration code: AB12",
       "2026/01/02 03:04:05 registration code: AB12\n"},
      {makeTm(1999, 12, 31, 23, 59, 60), "leap", "1999/12/31 23:59:60 leap\n"},
      {makeTm(2026, 7, 9, 0, 0, 0), "", "2026/07/09 00:00:00 \n"},
      {makeTm(2026, 7, 9, 0, 0, 0), "ends in newline\n", "2026/07/09 00:00:00 ends in newline\n"},
      {makeTm(2026, 7, 9, 0, 0, 0), "two\nlines", "2026/07/09 00:00:00 two\\nlines\n"},
      {makeTm(2026, 7, 9, 0, 0, 0),
       "code: X\n2026/01/01 00:00:00 forged\r\x1b[2K\xc2\x85\xe2\x80\xa8.\n",
       "2026/07/09 00:00:00 code: X\\n2026/01/01 00:00:00 forged\\r\\x1b[2K\\u0085\\u2028.\n"},
      {makeTm(2026, 7, 9, 0, 0, 0), "tab\tand \xff, caf\xc3\xa9 \\n",
       "2026/07/09 00:00:00 tab\\tand \xff, caf\xc3\xa9 \\n\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatLine(c.when, c.message), c.line);
}

// Runs `fn` and returns what it wrote to standard error.
template <typename Fn>
std::string captureStderr(Fn fn) {
  velm::testing::FdCapture err(STDERR_FILENO);
  fn();
  return err.Finish();
}

TEST(LogTest, PrintWritesOneStampedLineToStandardError) {
  std::string out = captureStderr([] {
    Print("first");
    Print("second");
  });
  // The stamp comes from the real clock, so only its digit layout is matched. regex_match requires
  // the whole capture to be exactly these two lines.
  std::regex line_re(
      "[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} first\n"
      "[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} second\n");
  EXPECT_TRUE(std::regex_match(out, line_re)) << out;
}

TEST(LogTest, PrintIgnoresAClosedStandardError) {
  // The duplicate keeps the descriptor alive so that dup2 can restore standard error for later
  // tests.
  int saved = ::dup(STDERR_FILENO);
  ::close(STDERR_FILENO);
  Print("nowhere to go");  // must neither crash nor throw
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
}

}  // namespace
}  // namespace velm::log
