// The agent's command line: the -config and -once flags, their error messages and the usage text.
//
//   FlagOutcome parsed = ParseFlags({"-config", "/tmp/agent.json", "status"});
//   // parsed.kind == kParsed, parsed.flags.config_path == "/tmp/agent.json",
//   // parsed.flags.leftover == {"status"}
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/config/config.h"
#include "internal/platform/error.h"

namespace velm::driver {

// The values of the flags and the arguments left over after them.
struct Flags {
  std::string config_path{config::kDefaultPath};
  bool once = false;
  // Everything from the first non-flag argument on; the first one is the command word.
  std::vector<std::string> leftover;
};

struct FlagOutcome {
  enum class Kind {
    kParsed,  // `flags` holds the result
    kHelp,    // -h or -help: print the usage text, exit status 0
    kError,   // `error` holds the message line: print it and the usage text, exit status 2
  };
  Kind kind = Kind::kParsed;
  Flags flags;
  std::optional<Error> error;  // set exactly when kind is kError; the message has no line feed
};

// Parses the arguments after argument zero, left to right. "--" ends the flags and is dropped;
// the first argument that does not begin with "-", or a lone "-", ends them and stays as the
// first leftover. Flags take one or two hyphens and an optional "=value"; -config takes the next
// argument when it has no "=value"; -once alone is true. A flag given twice keeps its last value.
[[nodiscard]] FlagOutcome ParseFlags(const std::vector<std::string>& args);

// The five-line usage text, each line ending in a line feed; `program` is argument zero.
[[nodiscard]] std::string UsageText(std::string_view program);

}  // namespace velm::driver
