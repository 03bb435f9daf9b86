#include "internal/platform/log.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "internal/platform/files.h"
#include "internal/platform/format.h"

namespace velm::log {

std::string FormatLine(const std::tm& local_time, std::string_view message) {
  char stamp[64];
  // Years outside 0..9999 cannot occur for a real clock; %04d keeps the width for the rest.
  std::snprintf(stamp, sizeof stamp, "%04d/%02d/%02d %02d:%02d:%02d ", local_time.tm_year + 1900,
                local_time.tm_mon + 1, local_time.tm_mday, local_time.tm_hour, local_time.tm_min,
                local_time.tm_sec);
  std::string line(stamp);
  if (!message.empty() && message.back() == '\n') message.remove_suffix(1);
  // Messages carry text from servers and files; escaped, none of it can start a line of its own.
  line += EscapeControls(message);
  line += '\n';
  return line;
}

void Print(std::string_view message) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  // One write per line: a partial write is only continued, never interleaved with our own lines.
  // A log line that cannot be written has nowhere to be reported.
  (void)WriteAll(STDERR_FILENO, FormatLine(local, message), "standard error");
}

}  // namespace velm::log
