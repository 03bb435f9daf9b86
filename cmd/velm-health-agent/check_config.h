// The check-config command: every problem of a configuration file that can be found at the
// machine, without contacting the server and without writing anything, each with the place in the
// file where it lies. The keys and their types come from the loader's own registration
// (config::Keys), so a key the loader learns is known here too; what is checked beyond the type
// is a table of rules by key, and a rule whose key the loader does not read stays idle.
//
//   std::vector<Finding> found = CheckConfigFile("/etc/velm-corvane/agent.json");
//   for (const Finding& f : found) std::cout << FormatFinding(path, f) << "\n";
//   return CheckStatus(found);  // 0 clean (notes allowed), 1 errors, 2 warnings only
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/json/json_reader.h"

namespace velm::driver {

enum class Severity {
  kError,    // the agent will not start, or will not do what the file asks
  kWarning,  // the agent runs, but a setting is ignored, replaced or likely not what was meant
  kNote,     // worth knowing; does not change the exit status
};

struct Finding {
  Severity severity;
  size_t line = 0;    // from 1; 0 for a finding about the whole file
  size_t column = 0;  // from 1, in characters of the line
  std::string message;
  bool operator==(const Finding&) const = default;
};

// A configuration file as the checker sees it.
struct ConfigText {
  std::string text;
  std::optional<mode_t> mode;  // the file's permission bits, when known
};

// Every problem of `file`, in the order of the file (findings about the whole file first); each
// problem once. `keys` are the keys the loader reads (config::Keys()). Finds: syntax errors with
// what was expected; a top level that is not an object; unknown keys with the nearest known key;
// a key given twice; values of the wrong type; then, by key, an api_url the agent cannot use,
// server keys and TLS pins that are malformed, allowlist entries that can never match, settings
// the agent replaces or ignores, out-of-range opt-in settings, the file's mode; and, when none of
// these is an error, any other error of the loader.
[[nodiscard]] std::vector<Finding> CheckConfigText(const ConfigText& file,
                                                   std::span<const json::FieldInfo> keys);

// Reads the file at `path` and its mode (following links, as the agent does) and checks it with
// config::Keys(). A file that cannot be read gives one error, the read error's text.
[[nodiscard]] std::vector<Finding> CheckConfigFile(const std::string& path);

// "PATH:LINE:COLUMN: error: MESSAGE", or "PATH: warning: MESSAGE" for the whole file.
[[nodiscard]] std::string FormatFinding(std::string_view path, const Finding& finding);

// 1 when any finding is an error, else 2 when any is a warning, else 0.
[[nodiscard]] int CheckStatus(std::span<const Finding> findings);

// The command: prints one line per finding, or "PATH: no problems found", on standard output
// and returns CheckStatus.
[[nodiscard]] int RunCheckConfig(const std::string& path);

}  // namespace velm::driver
