/*
 * Table tests for the text functions. Each row pairs an input with its expected result, and the
 * input is printed beside any failure so the failing row can be found.
 */
#include "internal/platform/text.h"

#include <gtest/gtest.h>

namespace velm {
namespace {

TEST(ParseDecimalTest, DigitsOnlyWithinSixtyFourBits) {
  static const struct {
    const char* in;
    std::optional<uint64_t> value;
  } cases[] = {
      {"0", 0},
      {"1024", 1024},
      {"000042", 42},
      {"18446744073709551615", UINT64_MAX},
      {"018446744073709551615", UINT64_MAX},
      {"18446744073709551616", std::nullopt},  // 2^64
      {"99999999999999999999", std::nullopt},
      {"", std::nullopt},
      {"+1", std::nullopt},
      {"-1", std::nullopt},
      {"-0", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"1\n", std::nullopt},
      {"0x10", std::nullopt},
      {"1.5", std::nullopt},
      {"\u0661", std::nullopt},  // a digit outside ASCII
  };
  // The quotes make leading and trailing white space visible in a failure message.
  for (const auto& c : cases) EXPECT_EQ(ParseDecimal(c.in), c.value) << '"' << c.in << '"';
}

TEST(WhiteSpaceTest, IsAsciiAndUnicode) {
  static const struct {
    const char* in;
    const char* trimmed;
    // Number of pieces SplitFields should return. A lone 0xC2 and U+200B are no white space, so
    // they stay inside or form fields of their own.
    size_t fields;
  } cases[] = {
      {" \t\v\f\r\nDell Inc.\n", "Dell Inc.", 2},
      {"\u00a0\u0085Lenovo\u3000\u2028", "Lenovo", 1},
      {"\u2000a\u200ab\u202f\u205f", "a\u200ab", 2},
      {"\u1680x y\u2029", "x y", 2},
      {"\u200bzero-width is no space\u200b", "\u200bzero-width is no space\u200b", 4},
      {"\xc2 lone lead byte", "\xc2 lone lead byte", 4},
      {"   ", "", 0},
      {"", "", 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TrimWhiteSpace(c.in), c.trimmed) << c.in;
    // Only the count is compared here; FieldsAreThePiecesBetweenRuns checks the pieces themselves.
    EXPECT_EQ(SplitFields(c.in).size(), c.fields) << c.in;
  }
}

TEST(WhiteSpaceTest, SpacesAndTabsOnly) {
  static const struct {
    const char *in, *trimmed;
  } cases[] = {
      {" \tgzip\t ", "gzip"},
      {"a b", "a b"},
      {"\r\ngzip\n", "\r\ngzip\n"},  // line breaks are not optional white space
      {"\u00a0gzip\u00a0", "\u00a0gzip\u00a0"},
      {" \t ", ""},
      {"", ""},
  };
  // Line breaks and U+00A0, which TrimWhiteSpace removes, must survive here.
  for (const auto& c : cases) EXPECT_EQ(TrimSpacesAndTabs(c.in), c.trimmed) << c.in;
}

TEST(WhiteSpaceTest, FieldsAreThePiecesBetweenRuns) {
  EXPECT_EQ(SplitFields("  MemTotal:\t\t16 kB\n"),
            (std::vector<std::string_view>{"MemTotal:", "16", "kB"}));
  // A non-breaking space between numbers separates them as an ASCII space would.
  EXPECT_EQ(SplitFields("12.5\u00a013.0"), (std::vector<std::string_view>{"12.5", "13.0"}));
}

}  // namespace
}  // namespace velm
