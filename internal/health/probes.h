// The hardware, reliability and security probes that fill the snapshot's sub-records, and the
// helpers they run programs and expand patterns with. Internal to the health module: declared
// here so that tests can call the pieces directly.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/health/health.h"

namespace velm::health {

// The non-blank lines of a program's output: the output is trimmed at both ends, split at "\n",
// and every piece holding something other than white space is kept as it is (untrimmed).
std::vector<std::string> nonBlankLines(std::string_view output);

// Runs `program` with `args` (standard output collected, standard error read and discarded,
// SIGKILL at `timeout`) and gives nonBlankLines of its output; an empty list when it cannot be
// started, is killed, or exits with a status other than 0.
std::vector<std::string> commandLines(std::string_view program,
                                      const std::vector<std::string>& args,
                                      std::chrono::milliseconds timeout);

// `systemctl is-active --quiet UNIT` / `systemctl is-enabled --quiet UNIT` exited with 0 within
// `timeout` (output to /dev/null).
bool serviceActive(std::string_view unit, std::chrono::milliseconds timeout);
bool serviceEnabled(std::string_view unit, std::chrono::milliseconds timeout);

// Existing paths matching a shell pattern: *, ?, [...] and backslash escapes within each path
// element, a leading dot matched like any other character. Results are ordered by name within
// each directory level; unreadable directories contribute nothing.
std::vector<std::string> glob(const std::string& pattern);

// `literal` with the pattern characters of glob escaped, so that a directory prefix is matched
// as it is written.
std::string escapeGlob(std::string_view literal);

// "enabled" when the byte after the 4-byte attribute word of the Secure Boot variable is 1,
// "disabled" for any other byte, "unknown" when the variable could not be read (nullopt) or is
// shorter than 5 bytes.
std::string secureBootFromVariable(const std::optional<std::string>& content);

// Whether the trimmed taint text means a tainted kernel: an unsigned decimal other than 0 (too
// large for 64 bits counts as tainted); anything that is not such a number counts as 0.
bool parseTainted(std::string_view trimmed);

// Some device-mapper device under `root`/sys/block has a UUID starting with "CRYPT-" in any case.
bool rootDiskEncrypted(const std::string& root);

// Sets FindingCount and Status of `report` from its other fields.
void grade(SecurityReport* report);

// The number of CPUs in the process's affinity mask when it started (8192-byte mask), 1 when
// the call failed or the mask was empty.
int64_t startupCpuCount();

// The value of the first "model name" or "Hardware" line of /proc/cpuinfo text; empty if none.
std::string parseCpuModel(std::string_view cpuinfo);

HardwareInventory collectHardware(const Host& host);
ReliabilityReport collectReliability(const Host& host);
SecurityReport collectSecurity(const Host& host);

}  // namespace velm::health
