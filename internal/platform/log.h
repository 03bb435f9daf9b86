// The process-wide logger: one line per message on standard error, stamped with the local date
// and time, no levels.
//
//   log::Print("registration code: " + code);  // "2026/12/15 04:50:39 registration code: ...\n"
#pragma once

#include <ctime>
#include <string>
#include <string_view>

namespace velm::log {

// The line for `message` at `local_time`: "YYYY/MM/DD HH:MM:SS message" followed by a line feed.
// A message that already ends in a line feed gets no second one. Control characters elsewhere in
// the message are escaped (EscapeControls), so one message is always one line: text a server
// sent (error bodies, names, codes) cannot forge lines of its own.
std::string FormatLine(const std::tm& local_time, std::string_view message);

// Writes FormatLine(now in local time, message) to standard error with a single write, so lines
// from one process never interleave. Write errors are ignored: there is nowhere to report them.
void Print(std::string_view message);

}  // namespace velm::log
