// The command-line flag parser. The input is the argument vector after argument zero, arguments
// separated by NUL bytes (as they arrive from the kernel, where no argument holds a NUL). The
// parser's whole outcome is compared with a second, independent reading of the flag rules,
// written as a list of forms rather than as the parser's loop.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "cmd/velm-health-agent/flags.h"
#include "fuzz/fuzz_check.h"
#include "internal/platform/format.h"

namespace velm::fuzz {
namespace {

using driver::FlagOutcome;

std::vector<std::string> splitArgs(std::string_view text) {
  std::vector<std::string> args;
  if (text.empty()) return args;
  size_t start = 0;
  while (true) {
    size_t nul = text.find('\0', start);
    args.emplace_back(text.substr(start, nul - start));
    if (nul == std::string_view::npos) break;
    start = nul + 1;
  }
  return args;
}

FlagOutcome error(std::string message) {
  FlagOutcome o;
  o.kind = FlagOutcome::Kind::kError;
  o.error = velm::Error(std::move(message));
  return o;
}

std::optional<bool> boolValue(std::string_view v) {
  static const std::vector<std::string_view> yes = {"1", "t", "T", "TRUE", "true", "True"};
  static const std::vector<std::string_view> no = {"0", "f", "F", "FALSE", "false", "False"};
  for (auto y : yes) {
    if (v == y) return true;
  }
  for (auto n : no) {
    if (v == n) return false;
  }
  return std::nullopt;
}

// The rules, one argument at a time.
FlagOutcome expected(const std::vector<std::string>& args) {
  FlagOutcome o;
  size_t i = 0;
  for (; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--") {
      ++i;
      break;
    }
    if (a.empty() || a[0] != '-' || a == "-") break;
    std::string body = a.substr(a.starts_with("--") ? 2 : 1);
    if (body.empty() || body[0] == '-' || body[0] == '=') return error("bad flag syntax: " + a);
    size_t eq = body.find('=', 1);
    std::string name = body.substr(0, eq);
    std::optional<std::string> value;
    if (eq != std::string::npos) value = body.substr(eq + 1);
    if (name == "h" || name == "help") {
      o.kind = FlagOutcome::Kind::kHelp;
      o.flags = {};
      return o;
    }
    if (name == "config") {
      if (!value) {
        if (i + 1 == args.size()) return error("flag needs an argument: -config");
        value = args[++i];
      }
      o.flags.config_path = *value;
    } else if (name == "once") {
      std::optional<bool> b = value ? boolValue(*value) : true;
      if (!b) return error("invalid boolean value " + Quote(*value) + " for -once: parse error");
      o.flags.once = *b;
    } else {
      return error("flag provided but not defined: -" + name);
    }
  }
  o.flags.leftover.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return o;
}

std::string describe(const FlagOutcome& o) {
  std::string s = "kind=" + std::to_string(static_cast<int>(o.kind)) +
                  " error=" + Quote(o.error ? o.error->message() : "");
  if (o.kind == FlagOutcome::Kind::kParsed) {
    s += " config=" + Quote(o.flags.config_path) + " once=" + (o.flags.once ? "1" : "0") +
         " leftover=[";
    for (const auto& w : o.flags.leftover) s += Quote(w) + " ";
    s += "]";
  }
  return s;
}

}  // namespace
}  // namespace velm::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace velm::fuzz;
  const std::vector<std::string> args = splitArgs(AsText(data, size));
  const std::string got = describe(velm::driver::ParseFlags(args));
  const std::string want = describe(expected(args));
  CheckEqual(got, want, "flag parsing differs from the rules");
  return 0;
}
