// The configuration checker on any text. Properties:
//  - every finding lies in the text (a line and column within it) or is about the whole file;
//  - a formatted finding is one line;
//  - a text the loader refuses has at least one error: check-config never calls clean a file the
//    service would not start with.
#include <cstdint>
#include <string>

#include "cmd/velm-health-agent/check_config.h"
#include "fuzz/fuzz_check.h"
#include "internal/config/config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace velm;
  using namespace velm::fuzz;
  static const std::vector<json::FieldInfo> keys = config::Keys();
  const std::string text(AsText(data, size));

  const std::vector<driver::Finding> found =
      driver::CheckConfigText({.text = text, .mode = 0600}, keys);
  size_t lines = 1;
  for (char c : text) lines += c == '\n' ? 1 : 0;
  for (const driver::Finding& f : found) {
    Check((f.line == 0) == (f.column == 0), "a line without a column: " + f.message);
    Check(f.line <= lines, "a finding beyond the last line: " + f.message);
    Check(f.column <= text.size() + 1, "a finding beyond the end of its line: " + f.message);
    const std::string shown = driver::FormatFinding("agent.json", f);
    Check(shown.find('\n') == std::string::npos && shown.find('\r') == std::string::npos,
          "a finding of more than one line: " + shown);
  }
  if (!config::Parse(text)) {
    Check(driver::CheckStatus(found) == 1,
          "the loader refuses the text, check-config finds no error: " +
              config::Parse(text).error().message());
  }
  return 0;
}
