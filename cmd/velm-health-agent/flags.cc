/*
 * Turns the argument list into a FlagOutcome in one left-to-right pass. Each flag either fills a
 * field of Flags or ends the pass with help or with a message built by fail. The arguments not
 * consumed become the leftovers, and UsageText names config::kDefaultPath as the -config default.
 */
#include "cmd/velm-health-agent/flags.h"

#include "internal/platform/format.h"

namespace velm::driver {
namespace {

// Every refusal goes through here, so kind and error are set together.
FlagOutcome fail(std::string message) {
  FlagOutcome outcome;
  outcome.kind = FlagOutcome::Kind::kError;
  outcome.error = Error(std::move(message));
  return outcome;
}

// The accepted spellings of a boolean flag value; anything else is refused.
bool parseBool(std::string_view text, bool* value) {
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"}) {
    // The comma expression stores the value, then returns true; "tRUE" matches neither list and is
    // refused.
    if (text == t) return *value = true, true;
  }
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (text == f) return *value = false, true;
  }
  return false;
}

}  // namespace

FlagOutcome ParseFlags(const std::vector<std::string>& args) {
  FlagOutcome outcome;
  Flags& flags = outcome.flags;
  size_t i = 0;
  while (i < args.size()) {
    const std::string& arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') break;  // a word or a lone "-": the leftovers start here
    size_t hyphens = 1;
    if (arg[1] == '-') {
      hyphens = 2;
      if (arg.size() == 2) {  // "--" ends the flags and is not a leftover itself
        ++i;
        break;
      }
    }
    std::string_view name = std::string_view(arg).substr(hyphens);
    // "---x" and "-=x" are syntax errors, not unknown flags.
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return fail("bad flag syntax: " + arg);
    }
    ++i;
    // An "=" in first position was refused above, so a name is never empty here.
    bool has_value = false;
    std::string_view value;
    // Only the first "=" splits, so "-config=a=b" gives name "config" and value "a=b".
    if (size_t eq = name.find('=', 1); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      has_value = true;
    }
    if (name == "config") {
      if (!has_value) {
        if (i == args.size()) return fail("flag needs an argument: -config");
        // The next argument is the value whatever it looks like, even "--" or "-once".
        value = args[i++];
      }
      flags.config_path = std::string(value);
    } else if (name == "once") {
      if (!has_value) {
        flags.once = true;
      } else if (!parseBool(value, &flags.once)) {
        return fail("invalid boolean value " + Quote(value) + " for -once: parse error");
      }
    } else if (name == "h" || name == "help") {
      // Help returns at once, so later arguments, even undefined ones, are never checked, and any
      // "=value" is ignored.
      outcome.kind = FlagOutcome::Kind::kHelp;
      return outcome;
    } else {
      return fail("flag provided but not defined: -" + std::string(name));
    }
  }
  flags.leftover.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return outcome;
}

std::string UsageText(std::string_view program) {
  std::string text = "Usage of ";
  text += program;
  text += ":\n";
  text += "  -config string\n";
  text += "    \tagent config path (default \"";
  text += config::kDefaultPath;
  text += "\")\n";
  text += "  -once\n";
  text += "    \trun one cycle\n";
  return text;
}

}  // namespace velm::driver
