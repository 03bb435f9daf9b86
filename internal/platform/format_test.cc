/*
 * Table-driven tests for the formatting helpers, covering Quote, FormatFloat, DecodeRune,
 * AppendHex and FormatRfc3339. Each test runs a static case table through one function and labels
 * every failure with the expected text or a quoted input.
 */
#include "internal/platform/format.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>

namespace velm {
namespace {

// The cases go in order: characters escaped by name, bytes that are not UTF-8, non-graphic
// characters by Unicode class, and graphic characters that must stay unescaped.
TEST(QuoteTest, EscapesQuotesBackslashesAndNonPrintables) {
  static const struct {
    std::string in;
    std::string want;
  } cases[] = {
      {"", R"("")"},
      {"plain text / path", R"("plain text / path")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\x00\x1b\x7f", 3), R"("\x00\x1b\x7f")"},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",
       "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},  // a real U+FFFD is printable
      // Bytes that are not UTF-8: each shown alone.
      {"a\xff", R"("a\xff")"},
      {"\xc3", R"("\xc3")"},
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},  // encoded surrogate
      {"\xc0\x80", R"("\xc0\x80")"},          // overlong NUL
      {"\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},
      // Non-printable characters by class.
      {"\xc2\x85", R"("\u0085")"},              // C1 control
      {"\xc2\xa0", R"("\u00a0")"},              // no-break space
      {"\xc2\xad", R"("\u00ad")"},              // soft hyphen (format)
      {"\xe2\x80\x8b", R"("\u200b")"},          // zero width space
      {"\xe2\x80\xa8", R"("\u2028")"},          // line separator
      {"\xe2\x80\xae", R"("\u202e")"},          // right-to-left override
      {"\xef\xbb\xbf", R"("\ufeff")"},          // byte order mark
      {"\xee\x80\x80", R"("\ue000")"},          // private use
      {"\xef\xbf\xbe", R"("\ufffe")"},          // non-character
      {"\xf3\xa0\x80\x81", R"("\U000e0001")"},  // language tag
      {"\xf0\x9f\xbf\xbf", R"("\U0001ffff")"},  // non-character in plane 1
      {"\xe3\x80\x80x", R"("\u3000x")"},        // ideographic space
      // Unassigned code points are escaped too; graphic characters of every category are not.
      {"\xcd\xb8", R"("\u0378")"},              // unassigned, between Greek letters
      {"\xf1\x80\x80\x80", R"("\U00040000")"},  // unassigned plane 4
      {"\xe0\xb8\xbb", R"("\u0e3b")"},          // unassigned in the Thai block
      {"e\xcc\x81 \xd9\xa3 \xe2\x82\xac \xc2\xbf",
       "\"e\xcc\x81 \xd9\xa3 \xe2\x82\xac \xc2\xbf\""},  // M N S P
      {"\xf3\xa0\x84\x80", "\"\xf3\xa0\x84\x80\""},      // variation selector 17 (a mark)
      {"\xf0\x9f\xab\xa0", "\"\xf0\x9f\xab\xa0\""},      // U+1FAE0, a symbol of Unicode 14
  };
  // Streams the expected text so that a failing case can be identified in the output.
  for (const auto& c : cases) {
    EXPECT_EQ(Quote(c.in), c.want) << c.want;
  }
}

TEST(FormatFloatTest, ShortestDigitsPlainFromMinus4To5ElseExponent) {
  static const struct {
    double in;
    const char* want;
  } cases[] = {
      {465.25, "465.25"},
      {512, "512"},
      {0.0001, "0.0001"},
      {1e6, "1e+06"},
      {1.25e6, "1.25e+06"},
      {0.00005, "5e-05"},
      {0, "0"},
      {-0.0, "-0"},
      {-2.5, "-2.5"},
      {999999, "999999"},
      {100000, "100000"},
      {1234567, "1.234567e+06"},
      {0.00012345, "0.00012345"},
      {0.1 + 0.2, "0.30000000000000004"},
      {465.7541732788086, "465.7541732788086"},
      {1e100, "1e+100"},
      {-1.5e-300, "-1.5e-300"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatFloat(c.in), c.want) << c.want;
  }
}

// Invalid inputs expect a length of 1 as well as kInvalidRune, so that callers can step past a
// single bad byte.
TEST(DecodeRuneTest, AcceptsOnlyShortestFormScalarValues) {
  static const struct {
    std::string in;
    char32_t want;
    size_t length;
  } cases[] = {
      {"A", U'A', 1},
      {"\xc3\xa9x", 0xE9, 2},
      {"\xe2\x82\xac", 0x20AC, 3},
      {"\xf0\x9f\x98\x80", 0x1F600, 4},
      {"\xf4\x8f\xbf\xbf", 0x10FFFF, 4},
      {"\x80", kInvalidRune, 1},          // stray continuation byte
      {"\xc1\xbf", kInvalidRune, 1},      // overlong
      {"\xe0\x9f\xbf", kInvalidRune, 1},  // overlong
      {"\xed\xbf\xbf", kInvalidRune, 1},  // surrogate
      {"\xf4\x90\x80\x80", kInvalidRune, 1},
      {"\xe2\x82", kInvalidRune, 1},  // cut short
      {"\xe2\x28\xa1", kInvalidRune, 1},
      {"\xff", kInvalidRune, 1},
  };
  for (const auto& c : cases) {
    // Starts from 0 so that the test can tell whether DecodeRune actually wrote a length.
    size_t length = 0;
    // Quote prints the raw bytes of the input readably in the failure message.
    EXPECT_EQ(DecodeRune(c.in, &length), c.want) << Quote(c.in);
    EXPECT_EQ(length, c.length) << Quote(c.in);
  }
}

// Covers zero padding, both letter cases, the full eight digits, and truncation to the requested
// low digits.
TEST(AppendHexTest, DigitsCountAndCase) {
  static const struct {
    uint32_t value;
    int digits;
    HexCase letters;
    const char* want;
  } cases[] = {
      {0x1b, 2, HexCase::kLower, "1b"},
      {0x2f, 2, HexCase::kUpper, "2F"},
      {0xab, 4, HexCase::kLower, "00ab"},
      {0x10ffff, 8, HexCase::kLower, "0010ffff"},
      {0xdeadbeef, 8, HexCase::kUpper, "DEADBEEF"},
      {0x1234, 2, HexCase::kLower, "34"},  // only the low digits
  };
  for (const auto& c : cases) {
    // The leading "x" shows that AppendHex appends and leaves existing content alone.
    std::string out = "x";
    AppendHex(out, c.value, c.digits, c.letters);
    EXPECT_EQ(out, std::string("x") + c.want) << c.want;
  }
}

// The instants are Unix milliseconds. Sub-second parts are dropped, and the -500 case lands in the
// last second before the epoch, showing that flooring goes toward the past.
TEST(FormatRfc3339Test, UtcWholeSecondsRoundedDown) {
  using std::chrono::milliseconds;
  using std::chrono::system_clock;
  static const struct {
    int64_t unix_millis;
    const char* text;
  } cases[] = {
      {0, "1970-01-01T00:00:00Z"},
      {1797224767999, "2026-12-14T05:06:07Z"},
      {951782400000, "2000-02-29T00:00:00Z"},
      {-500, "1969-12-31T23:59:59Z"},
      {7258118400000, "2200-01-01T00:00:00Z"},
  };
  for (const auto& c : cases) {
    // Builds a system_clock time_point straight from milliseconds, so that each case tests one
    // exact instant.
    EXPECT_EQ(FormatRfc3339(system_clock::time_point(milliseconds(c.unix_millis))), c.text);
  }
}

}  // namespace
}  // namespace velm
