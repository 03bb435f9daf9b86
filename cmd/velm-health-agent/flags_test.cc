/*
 * Table-driven checks of ParseFlags and UsageText. One table lists inputs that must parse, with
 * the expected config path, once value and leftovers. The other lists inputs that must end in help
 * or in an exact error message. Each row is labelled with its printed arguments, so a failing
 * check names its input.
 */
#include "cmd/velm-health-agent/flags.h"

#include <gtest/gtest.h>

namespace velm::driver {
namespace {

using Kind = FlagOutcome::Kind;
using Args = std::vector<std::string>;

TEST(ParseFlagsTest, AcceptedForms) {
  const std::string kDefault(config::kDefaultPath);
  // Each row gives the arguments, then the config path, once value and leftover list expected for
  // them; kDefault stands for the unchanged default path.
  static const struct {
    Args args;
    std::string config;
    bool once;
    Args leftover;
  } cases[] = {
      {{}, kDefault, false, {}},
      {{"status"}, kDefault, false, {"status"}},
      {{"-config", "/tmp/a.json", "status"}, "/tmp/a.json", false, {"status"}},
      {{"--config=/tmp/a.json", "status", "x"}, "/tmp/a.json", false, {"status", "x"}},
      // Written after the word, a flag is only another leftover word.
      {{"status", "-config", "/tmp/a.json"}, kDefault, false, {"status", "-config", "/tmp/a.json"}},
      // The value is taken whatever it looks like, and an empty one is kept.
      {{"-config", "-once"}, "-once", false, {}},
      {{"-config", "--"}, "--", false, {}},
      {{"-config="}, "", false, {}},
      {{"-config=a=b"}, "a=b", false, {}},
      {{"-config=a", "-config=b"}, "b", false, {}},
      {{"-once"}, kDefault, true, {}},
      {{"--once", "version"}, kDefault, true, {"version"}},
      {{"-once=false"}, kDefault, false, {}},
      {{"-once=T", "-once=0"}, kDefault, false, {}},
      {{"-once=True"}, kDefault, true, {}},
      // -once never takes the next argument: "false" becomes the command word.
      {{"-once", "false"}, kDefault, true, {"false"}},
      {{"--", "version"}, kDefault, false, {"version"}},
      {{"--"}, kDefault, false, {}},
      {{"--", "--", "x"}, kDefault, false, {"--", "x"}},
      {{"-", "-once"}, kDefault, false, {"-", "-once"}},
      {{""}, kDefault, false, {""}},
  };
  for (const auto& c : cases) {
    std::string label = ::testing::PrintToString(c.args);
    FlagOutcome got = ParseFlags(c.args);
    // ASSERT stops at the first row that does not parse, since its flags would be meaningless; the
    // error message, if any, is printed to say why.
    ASSERT_EQ(got.kind, Kind::kParsed) << label << ": " << (got.error ? got.error->message() : "");
    EXPECT_EQ(got.flags.config_path, c.config) << label;
    EXPECT_EQ(got.flags.once, c.once) << label;
    EXPECT_EQ(got.flags.leftover, c.leftover) << label;
  }
}

TEST(ParseFlagsTest, ErrorsAndHelp) {
  static const struct {
    Args args;
    Kind kind;
    std::string error;
  } cases[] = {
      {{"-h"}, Kind::kHelp, ""},
      {{"-help"}, Kind::kHelp, ""},
      {{"--help"}, Kind::kHelp, ""},
      {{"-h=1"}, Kind::kHelp, ""},
      {{"-once", "-help", "-x"}, Kind::kHelp, ""},
      {{"-x"}, Kind::kError, "flag provided but not defined: -x"},
      {{"--x=1"}, Kind::kError, "flag provided but not defined: -x"},
      {{"-Config=a"}, Kind::kError, "flag provided but not defined: -Config"},
      {{"-config"}, Kind::kError, "flag needs an argument: -config"},
      {{"-once", "--config"}, Kind::kError, "flag needs an argument: -config"},
      {{"---x"}, Kind::kError, "bad flag syntax: ---x"},
      {{"-=x"}, Kind::kError, "bad flag syntax: -=x"},
      {{"--=x"}, Kind::kError, "bad flag syntax: --=x"},
      {{"-once=yes"}, Kind::kError, "invalid boolean value \"yes\" for -once: parse error"},
      {{"-once="}, Kind::kError, "invalid boolean value \"\" for -once: parse error"},
      {{"-once=tRUE"}, Kind::kError, "invalid boolean value \"tRUE\" for -once: parse error"},
      {{"-once=a\"b\\\n"},
       Kind::kError,
       "invalid boolean value \"a\\\"b\\\\\\n\" for -once: parse error"},
      // The first failure ends parsing; later arguments are not looked at.
      {{"-x", "-config"}, Kind::kError, "flag provided but not defined: -x"},
  };
  for (const auto& c : cases) {
    std::string label = ::testing::PrintToString(c.args);
    FlagOutcome got = ParseFlags(c.args);
    EXPECT_EQ(got.kind, c.kind) << label;
    // An outcome with no error compares as the empty string, so this also checks that help and
    // error outcomes set error exactly when they should.
    EXPECT_EQ(got.error ? got.error->message() : "", c.error) << label;
  }
}

// The expected text pins the default path to "/etc/velm-corvane/agent.json", the program name in
// the first line, and the tab-indented description lines.
TEST(UsageTextTest, FiveLinesWithProgramName) {
  EXPECT_EQ(UsageText("./bin/velm-health-agent"),
            "Usage of ./bin/velm-health-agent:\n"
            "  -config string\n"
            "    \tagent config path (default \"/etc/velm-corvane/agent.json\")\n"
            "  -once\n"
            "    \trun one cycle\n");
}

}  // namespace
}  // namespace velm::driver
