/*
 * Tests the hand-made matchers two ways. Random texts near each pattern's length limits must get
 * the same verdict from ArgumentPattern::Matches as from std::regex_match on the pattern's own
 * text. A fixed table also tests boundary cases such as a trailing line feed or "-".
 */
#include "internal/executor/patterns.h"

#include <gtest/gtest.h>

#include <random>
#include <regex>
#include <string>

#include "internal/executor/executor.h"

namespace velm::executor {
namespace {

const ArgumentPattern* const kPatterns[] = {&packageNamePattern, &packageVersionPattern,
                                            &shortcutNamePattern, &sha256HexPattern};

// The matchers must agree with a regular-expression engine on the very texts they document,
// including boundary lengths, every class edge, line feeds and non-ASCII bytes.
TEST(ArgumentPattern, AgreesWithTheRegularExpression) {
  using namespace std::string_literals;
  // Class edges, bytes just outside them, control and white-space bytes, DEL, bytes from 0x80 up
  // and a NUL; the s suffix keeps the NUL and what follows it in the string.
  const std::string alphabet =
      "azAZ09mM+.-:~_ /\n\r\t@[`{\x7F\x80\xC3\xA9\xFF"
      "\0"
      "bf"s;
  // A fixed seed, so a failing text recurs on every run.
  std::mt19937 rng(20240611);
  for (const ArgumentPattern* pattern : kPatterns) {
    SCOPED_TRACE(pattern->text);
    // std::regex defaults to ECMAScript, where without multiline mode "$" matches only the very
    // end, as the matchers assume.
    const std::regex re(std::string(pattern->text));
    const size_t max_len = 1 + pattern->max_rest;
    // Lengths 0 to 2, either side of the pattern's own maximum (for sha256HexPattern 63, 64 and
    // 65), and the other patterns' limits of 64/65 and 80/81.
    for (size_t len : {size_t{0}, size_t{1}, size_t{2}, max_len - 1, max_len, max_len + 1,
                       size_t{64}, size_t{65}, size_t{80}, size_t{81}}) {
      for (int round = 0; round < 400; ++round) {
        std::string s(len, 'a');
        // Mostly valid characters, so that long texts still match often.
        for (char& ch : s) {
          // About one byte in eight comes from the wide alphabet; the rest are drawn from a, b, f,
          // 0, 3 and 9, which belong to every pattern's first and rest classes.
          if (rng() % 8 == 0)
            ch = alphabet[rng() % alphabet.size()];
          else
            ch = "a0f9b3"[rng() % 6];
        }
        EXPECT_EQ(pattern->Matches(s), std::regex_match(s, re)) << ::testing::PrintToString(s);
      }
    }
  }
}

TEST(ArgumentPattern, Boundaries) {
  static const struct {
    const ArgumentPattern& pattern;
    std::string text;
    bool want;
  } cases[] = {
      {packageNamePattern, "r", false},
      {packageNamePattern, "r8", true},
      {packageNamePattern, "g++", true},
      {packageNamePattern, "libc6.1-dev", true},
      {packageNamePattern, "a" + std::string(100, 'b'), true},
      {packageNamePattern, "a" + std::string(101, 'b'), false},
      {packageNamePattern, "Vim", false},
      {packageNamePattern, "-vim", false},
      {packageNamePattern, "vim\n", false},
      {packageNamePattern, "vim:amd64", false},
      {packageVersionPattern, "1", true},
      {packageVersionPattern, "2:9.1.0016-1~deb12u1+b1_x", true},
      {packageVersionPattern, "1 2", false},
      {packageVersionPattern, ".1", false},
      {packageVersionPattern, "1/2", false},
      {packageVersionPattern, "", false},
      {packageVersionPattern, "2:9.0-", false},  // apt-get would read "vim=2:9.0-" as a removal
      {packageVersionPattern, "1-", false},
      {packageVersionPattern, "1-" + std::string(98, 'a') + "-", false},
      {packageVersionPattern, "2:9.0-1", true},
      {packageVersionPattern, "1_", true},
      {shortcutNamePattern, "Team Wiki", true},
      {shortcutNamePattern, " Team", false},
      {shortcutNamePattern, "Team\tWiki", false},
      {sha256HexPattern, std::string(64, 'f'), true},
      {sha256HexPattern, std::string(63, 'f'), false},
      {sha256HexPattern, std::string(65, 'f'), false},
      {sha256HexPattern, std::string(64, 'F'), false},
      {sha256HexPattern, std::string(63, 'f') + "g", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.pattern.Matches(c.text), c.want) << c.pattern.text << " " << c.text;
  }
}

}  // namespace
}  // namespace velm::executor
