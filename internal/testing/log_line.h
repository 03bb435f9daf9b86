// Test helper: a pattern for one line of the agent's log, for MatchesRegex.
//
//   EXPECT_THAT(err.Finish(), MatchesRegex(LogLine("poll: api 500 [^\n]*")));
#pragma once

#include <string>

namespace velm::testing {

// One log line with a message matching `message_regex` (POSIX extended): local date and time,
// the message, the line feed.
inline std::string LogLine(const std::string& message_regex) {
  return "[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} " + message_regex + "\n";
}

}  // namespace velm::testing
