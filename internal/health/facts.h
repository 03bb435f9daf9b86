// System facts of the snapshot (host name, distribution, uptime, memory, disk, time of
// collection) and the text helpers the probes share. Internal to the health module: declared
// here so that the parsers can be tested on literal file contents.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velm::health {

// A line of a line-read file may take at most this many bytes together with its newline; a
// longer line ends the reading as if the file ended there.
inline constexpr size_t kMaxLineBytes = 65536;

// Calls `on_line` with each line of `text` (newline and one carriage return before it removed)
// until it returns false, a line is too long, or the text ends.
void forEachLine(std::string_view text, const std::function<bool(std::string_view)>& on_line);

// The same for a file read in chunks, so reading can stop early. False when it cannot be opened;
// a read error ends the reading like the end of the file.
bool forEachFileLine(const std::string& path, const std::function<bool(std::string_view)>& on_line);

// The whole file with white space (as TrimWhiteSpace counts it) trimmed at both ends; the empty
// text on any error.
std::string readTrimmed(const std::string& path);

// The value of the first line of `content` (split at "\n" only) starting with `prefix`, with
// every leading and trailing double quote removed; nullopt when no line starts with it.
std::optional<std::string> releaseValue(std::string_view content, std::string_view prefix);

// PRETTY_NAME of os-release text, "linux" when it has none.
std::string parseOSName(std::string_view os_release);
// `root` + /etc/os-release through parseOSName; "linux" when unreadable.
std::string readOSName(const std::string& root);

// VERSION of the distribution's release file text, empty when it has none.
std::string parseCorvaneVersion(std::string_view release);
// `root` + /etc/velm-corvane/release through parseCorvaneVersion; empty when unreadable.
std::string readCorvaneVersion(const std::string& root);

// Whole seconds of the first field of /proc/uptime text, truncated toward zero; 0 when there
// is no field or it is not a number.
int64_t parseUptime(std::string_view uptime);
int64_t readUptime(const std::string& root);

// "MemTotal:" and "MemAvailable:" of /proc/meminfo in kB (0 when missing; a later line wins).
struct MemInfo {
  int64_t total_kb = 0;
  int64_t available_kb = 0;
};
MemInfo parseMeminfo(std::string_view meminfo);
// Both 0 when the file cannot be opened.
MemInfo readMem(const std::string& root);
// Total and used MiB: total / 1024 and (total - available) / 1024, truncated toward zero.
int64_t memoryTotalMB(const MemInfo& mem);
int64_t memoryUsedMB(const MemInfo& mem);

// Total and free (available to unprivileged users) bytes of the file system at `path`; both 0
// when statfs fails.
struct DiskSpace {
  uint64_t total_bytes = 0;
  uint64_t free_bytes = 0;
};
DiskSpace readDisk(const std::string& path);
// Bytes as GiB (2^30), fractional.
double toGiB(uint64_t bytes);

// A 65-byte uname field as text: the bytes before the first NUL, all 65 when there is none.
std::string chars(const char (&field)[65]);

// The host name: the uname node name when `nodename` is given and 1 to 63 bytes long, else
// the file `root`/proc/sys/kernel/hostname (one read of at most 512 bytes, one trailing newline
// removed), else empty.
std::string readHostname(const char (*nodename)[65], const std::string& root);

}  // namespace velm::health
