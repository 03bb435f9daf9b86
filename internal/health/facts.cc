/*
 * Reads system facts from files under a given root (/proc, /etc), from statfs and from a uname
 * node name, and parses their text. Every reader returns a default value (0, empty, "linux")
 * instead of an error. The line-based readers share LineSplitter: it buffers chunks, passes each
 * complete line to a callback, and stops when the callback returns false or a line exceeds
 * kMaxLineBytes. forEachLine feeds it a whole string; forEachFileLine feeds it 16 KiB reads. Each
 * read* function loads one file and hands its text to the matching parse* function.
 */
#include "internal/health/facts.h"

#include <fcntl.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "internal/platform/files.h"
#include "internal/platform/text.h"

namespace velm::health {
namespace {

// Splits a stream of chunks into lines with the length limit of the line-read files.
class LineSplitter {
 public:
  // Only a reference to the callback is kept, so the callback must outlive the splitter.
  explicit LineSplitter(const std::function<bool(std::string_view)>& on_line) : on_line_(on_line) {}

  // False once reading should stop (callback said so, or a line was too long).
  bool Feed(std::string_view chunk) {
    // Unfinished text from earlier chunks is kept in pending_, so a line split across two reads is
    // delivered whole.
    pending_.append(chunk);
    size_t start = 0;
    for (;;) {
      size_t nl = pending_.find('\n', start);
      if (nl == std::string::npos) break;
      // The limit includes the newline: a 65535-byte line is delivered, and a 65536-byte line
      // stops the reading.
      if (nl - start + 1 > kMaxLineBytes) return stop();
      if (!deliver(std::string_view(pending_).substr(start, nl - start))) return stop();
      start = nl + 1;
    }
    // The delivered lines are dropped in one erase after the loop, not one by one.
    pending_.erase(0, start);
    // Even a newline as the very next byte could not make this line fit any more.
    if (pending_.size() >= kMaxLineBytes) return stop();
    return true;
  }

  // The last line, when the text does not end with a newline.
  void Finish() {
    // After a stop, nothing more is delivered, even if text remains in pending_.
    if (!stopped_ && !pending_.empty()) deliver(pending_);
  }

 private:
  bool deliver(std::string_view line) {
    // Only one carriage return directly before the newline is removed. "a\r\r" is delivered as
    // "a\r".
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return on_line_(line);
  }
  bool stop() {
    stopped_ = true;
    return false;
  }

  const std::function<bool(std::string_view)>& on_line_;
  std::string pending_;
  bool stopped_ = false;
};

// A line with fewer than two fields changes nothing. A value that cannot be parsed or is out of
// range is stored as 0 for a matching key.
void memLine(std::string_view line, MemInfo* mem) {
  std::vector<std::string_view> fields = SplitFields(line);
  if (fields.size() < 2) return;
  std::string_view digits = fields[1];
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  // Magnitude first, so that the most negative value still parses.
  int64_t value = 0;
  if (std::optional<uint64_t> magnitude = ParseDecimal(digits)) {
    constexpr uint64_t kMax = std::numeric_limits<int64_t>::max();
    // For example, "-9223372036854775808" has magnitude kMax + 1; 0 minus that magnitude,
    // converted to int64_t, gives the int64 minimum. "9223372036854775808" without a sign stays 0.
    if (!negative && *magnitude <= kMax) value = static_cast<int64_t>(*magnitude);
    if (negative && *magnitude <= kMax + 1) value = static_cast<int64_t>(0 - *magnitude);
  }
  // Keys are compared with their colon, exactly as in the first field; a later matching line
  // overwrites an earlier one.
  if (fields[0] == "MemTotal:") mem->total_kb = value;
  if (fields[0] == "MemAvailable:") mem->available_kb = value;
}

}  // namespace

void forEachLine(std::string_view text, const std::function<bool(std::string_view)>& on_line) {
  LineSplitter splitter(on_line);
  if (splitter.Feed(text)) splitter.Finish();
}

bool forEachFileLine(const std::string& path,
                     const std::function<bool(std::string_view)>& on_line) {
  // Only a failed open makes the result false. Every later failure still returns true.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return false;
  LineSplitter splitter(on_line);
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    // A read interrupted by a signal is retried, not treated as the end of the file.
    if (n < 0 && errno == EINTR) continue;
    // A read error ends the reading without delivering the unfinished last line.
    if (n < 0) return true;
    if (n == 0) break;
    // Returning without Finish keeps a stopped reading from delivering the rest of the buffer.
    if (!splitter.Feed(std::string_view(buf, static_cast<size_t>(n)))) return true;
  }
  splitter.Finish();
  return true;
}

std::string readTrimmed(const std::string& path) {
  ErrorOr<std::string> content = ReadFile(path);
  return content ? std::string(TrimWhiteSpace(*content)) : std::string();
}

// For example, the prefix PRETTY_NAME= on the line PRETTY_NAME="Example OS" gives Example OS. A
// "\r" at the end of a line stays in the value.
std::optional<std::string> releaseValue(std::string_view content, std::string_view prefix) {
  for (;;) {
    size_t nl = content.find('\n');
    // When there is no newline, nl is npos, and substr takes the rest of the content as the last
    // line.
    std::string_view line = content.substr(0, nl);
    if (line.starts_with(prefix)) {
      line.remove_prefix(prefix.size());
      while (!line.empty() && line.front() == '"') line.remove_prefix(1);
      while (!line.empty() && line.back() == '"') line.remove_suffix(1);
      return std::string(line);
    }
    if (nl == std::string_view::npos) return std::nullopt;
    content.remove_prefix(nl + 1);
  }
}

std::string parseOSName(std::string_view os_release) {
  return releaseValue(os_release, "PRETTY_NAME=").value_or("linux");
}

std::string readOSName(const std::string& root) {
  ErrorOr<std::string> content = ReadFile(root + "/etc/os-release");
  return content ? parseOSName(*content) : "linux";
}

std::string parseCorvaneVersion(std::string_view release) {
  return releaseValue(release, "VERSION=").value_or("");
}

std::string readCorvaneVersion(const std::string& root) {
  ErrorOr<std::string> content = ReadFile(root + "/etc/velm-corvane/release");
  return content ? parseCorvaneVersion(*content) : "";
}

int64_t parseUptime(std::string_view uptime) {
  std::vector<std::string_view> fields = SplitFields(uptime);
  if (fields.empty()) return 0;
  std::string_view text = fields[0];
  const bool negative = !text.empty() && text.front() == '-';
  // The sign is removed before from_chars and applied afterwards, so "+5" gives 5 and "-5.9" gives
  // -5.
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) text.remove_prefix(1);
  // Decimal notation only: a digit or a point first rules out "0x10", "inf" and "nan".
  if (text.empty() ||
      !(std::isdigit(static_cast<unsigned char>(text.front())) || text.front() == '.')) {
    return 0;
  }
  double seconds = 0;
  auto [end, ec] =
      std::from_chars(text.data(), text.data() + text.size(), seconds, std::chars_format::general);
  // Any leftover character rejects the field, for example "12s". Out-of-range values also set ec
  // and give 0.
  if (ec != std::errc() || end != text.data() + text.size()) return 0;
  if (negative) seconds = -seconds;
  // Outside int64 there is no meaningful uptime to give.
  if (!(seconds > -9223372036854775808.0 && seconds < 9223372036854775808.0)) return 0;
  return static_cast<int64_t>(seconds);
}

int64_t readUptime(const std::string& root) {
  ErrorOr<std::string> content = ReadFile(root + "/proc/uptime");
  return content ? parseUptime(*content) : 0;
}

MemInfo parseMeminfo(std::string_view meminfo) {
  MemInfo mem;
  forEachLine(meminfo, [&](std::string_view line) {
    memLine(line, &mem);
    return true;
  });
  return mem;
}

MemInfo readMem(const std::string& root) {
  MemInfo mem;
  forEachFileLine(root + "/proc/meminfo", [&](std::string_view line) {
    memLine(line, &mem);
    return true;
  });
  return mem;
}

int64_t memoryTotalMB(const MemInfo& mem) { return mem.total_kb / 1024; }

int64_t memoryUsedMB(const MemInfo& mem) {
  // Wraps instead of overflowing for absurd inputs, so no value of the file is undefined.
  auto used = static_cast<int64_t>(static_cast<uint64_t>(mem.total_kb) -
                                   static_cast<uint64_t>(mem.available_kb));
  // For example, a total of 16384000 kB and 8192000 kB available gives 8192000 / 1024 = 8000 MiB.
  return used / 1024;
}

DiskSpace readDisk(const std::string& path) {
  struct statfs st;
  if (::statfs(path.c_str(), &st) != 0) return {};
  auto block = static_cast<uint64_t>(st.f_bsize);
  // The free value uses f_bavail, the blocks open to unprivileged users, not f_bfree.
  return {static_cast<uint64_t>(st.f_blocks) * block, static_cast<uint64_t>(st.f_bavail) * block};
}

// 0x1p-30 is 2^-30, so 1610612736 bytes gives 1.5.
double toGiB(uint64_t bytes) { return static_cast<double>(bytes) * 0x1p-30; }

std::string chars(const char (&field)[65]) {
  // strnlen stops at 65, so a field with no NUL yields all of its bytes without reading past it.
  return std::string(field, ::strnlen(field, sizeof field));
}

std::string readHostname(const char (*nodename)[65], const std::string& root) {
  if (nodename != nullptr) {
    std::string name = chars(*nodename);
    // An empty name, or one of 64 or 65 bytes, falls through to the file.
    if (!name.empty() && name.size() < 64) return name;
  }
  UniqueFd fd(::open((root + "/proc/sys/kernel/hostname").c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return "";
  char buf[512];
  ssize_t n;
  do {
    n = ::read(fd.get(), buf, sizeof buf);
  } while (n < 0 && errno == EINTR);
  // An empty file or a read error gives the empty name. Only the first read is used, so at most
  // 512 bytes are returned.
  if (n <= 0) return "";
  std::string name(buf, static_cast<size_t>(n));
  // Only one trailing newline is removed; other white space is kept.
  if (name.back() == '\n') name.pop_back();
  return name;
}

}  // namespace velm::health
