// velm-health-agent: parses the command line; local commands and the service follow.
#include <cstdio>
#include <string>
#include <vector>

#include "cmd/velm-health-agent/flags.h"

int main(int argc, char** argv) {
  using velm::driver::FlagOutcome;
  std::string program = argc > 0 ? argv[0] : "";
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  FlagOutcome parsed = velm::driver::ParseFlags(args);
  std::string text;
  int status = 0;
  if (parsed.kind == FlagOutcome::Kind::kHelp) {
    text = velm::driver::UsageText(program);
  } else if (parsed.kind == FlagOutcome::Kind::kError) {
    text = parsed.error + "\n" + velm::driver::UsageText(program);
    status = 2;
  }
  std::fwrite(text.data(), 1, text.size(), stderr);
  return status;
}
