/*
 * Tests the JSON writer: string escaping, ECMAScript-style number text, 64-bit integers, one
 * sample document in compact and indented form, typed members, and the errors Finish reports. Each
 * test drives a Writer with value and container calls, then checks either the text from Finish or
 * its error message. QuotedSize and FormatJsonNumber are checked against the same expectations
 * that the writer's output must meet.
 */
#include "internal/json/json_writer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>

namespace velm::json {
namespace {

// Writes `s` as the only top-level value and returns the text; on failure the EXPECT records it
// and the empty result fails the caller's comparison too.
std::string compactString(std::string_view s) {
  Writer w;
  w.String(s);
  ErrorOr<std::string> out = w.Finish();
  EXPECT_TRUE(out.has_value());
  return out.value_or("");
}

TEST(JsonWriterTest, EscapesTexts) {
  static const struct {
    std::string in;
    std::string want;
  } cases[] = {
      {"", R"("")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"<a href=\"x?a=1&b=2\">", R"("\u003ca href=\"x?a=1\u0026b=2\"\u003e")"},
      {"\xe2\x80\xa8|\xe2\x80\xa9", R"("\u2028|\u2029")"},
      // Unchanged: slash, DEL, non-ASCII and a real U+FFFD.
      {"/usr/share \x7f", "\"/usr/share \x7f\""},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 \xef\xbf\xbd",
       "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 \xef\xbf\xbd\""},
      // Every byte outside valid UTF-8 becomes one replacement escape.
      {"a\xff", R"("a\ufffd")"},
      {"\xc3", R"("\ufffd")"},
      {"\xe2\x82z", R"("\ufffd\ufffdz")"},
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},
      {"\xc0\x80", R"("\ufffd\ufffd")"},
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(compactString(c.in), c.want) << c.want;
    // QuotedSize must predict the written length exactly, quotes and escapes included: "" gives 2
    // and "\x00" gives 8.
    EXPECT_EQ(QuotedSize(c.in), c.want.size()) << c.want;
  }
}

// Plain decimal is used from 1e-6 up to below 1e21 and exponent form outside that range, with "+"
// on positive exponents; digits are the shortest that still identify the double, so 0.1 prints as
// "0.1".
TEST(JsonWriterTest, NumbersLikeEcmaScript) {
  static const struct {
    double in;
    const char* want;
  } cases[] = {
      {0, "0"},
      {-0.0, "-0"},
      {1, "1"},
      {-1.5, "-1.5"},
      {0.1, "0.1"},
      {465.7541732788086, "465.7541732788086"},
      {9.313225746154785e-7, "9.313225746154785e-7"},
      {1e-6, "0.000001"},
      {1e-7, "1e-7"},
      {1.5e-7, "1.5e-7"},
      {1e20, "100000000000000000000"},
      {123456789012345680000.0, "123456789012345680000"},
      {1e21, "1e+21"},
      {1.2345e22, "1.2345e+22"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatJsonNumber(c.in), c.want) << c.want;
  }
}

// A fixed seed keeps the run repeatable; raw 64-bit patterns reach subnormals, negatives and
// extreme exponents, and non-finite patterns are skipped.
TEST(JsonWriterTest, NumbersReadBackExactly) {
  std::mt19937_64 rng(42);
  for (int i = 0; i < 20000; ++i) {
    uint64_t bits = rng();
    double v;
    std::memcpy(&v, &bits, sizeof v);
    if (!std::isfinite(v)) continue;
    const std::string text = FormatJsonNumber(v);
    const double back = std::strtod(text.c_str(), nullptr);
    // Bits are compared rather than values, so "-0" read back as +0 would fail here although ==
    // would pass.
    ASSERT_EQ(std::memcmp(&back, &v, sizeof v), 0) << text;
  }
}

// The minimum int64, whose magnitude does not fit in int64, and the maximum uint64 must print as
// full decimal digits.
TEST(JsonWriterTest, IntegersInDecimal) {
  Writer w;
  w.BeginArray();
  w.Int(std::numeric_limits<int64_t>::min());
  w.Int(0);
  w.Uint(std::numeric_limits<uint64_t>::max());
  w.EndArray();
  EXPECT_EQ(w.Finish().value(), "[-9223372036854775808,0,18446744073709551615]");
}

// One document in both forms, with every kind of value and empty containers at several levels.
void writeSample(Writer& w) {
  w.BeginObject();
  w.Key("api_url");
  w.String("https://mgmt.example/a?b=1&c=2");
  w.Key("empty_object");
  w.BeginObject();
  w.EndObject();
  w.Key("empty_list");
  // An empty list is written as [], whereas std::nullopt on the next call is written as null.
  w.StringList(std::vector<std::string>{});
  w.Key("absent_list");
  w.StringList(std::nullopt);
  w.Key("packages");
  w.StringList(std::vector<std::string>{"vim", "curl"});
  w.Key("nested");
  w.BeginObject();
  w.Key("items");
  w.BeginArray();
  w.BeginObject();
  w.Key("n");
  w.Int(-5);
  w.EndObject();
  w.BeginArray();
  w.EndArray();
  w.EndArray();
  w.Key("gb");
  // 465.25 is exact in binary, so both forms can expect the short text.
  w.Double(465.25);
  w.EndObject();
  w.Key("dry_run");
  w.Bool(false);
  w.Key("on");
  w.Bool(true);
  w.Key("nothing");
  w.Null();
  w.EndObject();
}

TEST(JsonWriterTest, CompactForm) {
  Writer w(Writer::Style::kCompact);
  writeSample(w);
  EXPECT_EQ(w.Finish().value(),
            R"({"api_url":"https://mgmt.example/a?b=1\u0026c=2","empty_object":{},)"
            R"("empty_list":[],"absent_list":null,"packages":["vim","curl"],)"
            R"("nested":{"items":[{"n":-5},[]],"gb":465.25},"dry_run":false,"on":true,)"
            R"("nothing":null})");
}

// A text literal is a string member, never a bool (const char* would convert to bool first).
TEST(JsonWriterTest, MembersKeepTheirKind) {
  Writer w;
  w.BeginObject();
  w.Member("text", "yes");
  w.Member("count", int64_t{-3});
  // A plain int literal also comes out as a number, like the int64_t above.
  w.Member("small", 7);
  w.Member("on", true);
  w.EndObject();
  EXPECT_EQ(w.Finish().value(), R"({"text":"yes","count":-3,"small":7,"on":true})");
}

// Indentation is two spaces per level with ": " after keys; empty containers stay as {} and [] on
// one line, and no newline follows the closing brace.
TEST(JsonWriterTest, IndentedForm) {
  Writer w(Writer::Style::kIndented);
  writeSample(w);
  EXPECT_EQ(w.Finish().value(),
            "{\n"
            "  \"api_url\": \"https://mgmt.example/a?b=1\\u0026c=2\",\n"
            "  \"empty_object\": {},\n"
            "  \"empty_list\": [],\n"
            "  \"absent_list\": null,\n"
            "  \"packages\": [\n"
            "    \"vim\",\n"
            "    \"curl\"\n"
            "  ],\n"
            "  \"nested\": {\n"
            "    \"items\": [\n"
            "      {\n"
            "        \"n\": -5\n"
            "      },\n"
            "      []\n"
            "    ],\n"
            "    \"gb\": 465.25\n"
            "  },\n"
            "  \"dry_run\": false,\n"
            "  \"on\": true,\n"
            "  \"nothing\": null\n"
            "}");
}

// Each case's fault surfaces only through Finish; a NaN inside an otherwise well-formed object is
// still reported.
TEST(JsonWriterTest, FinishFailsForNonFiniteNumbersAndBrokenStructure) {
  static const struct {
    const char* name;
    void (*write)(Writer&);
    const char* want;
  } cases[] = {
      {"nan",
       [](Writer& w) {
         w.BeginObject();
         w.Key("a");
         w.Double(std::nan(""));
         w.EndObject();
       },
       "json: unsupported value: NaN"},
      {"+inf", [](Writer& w) { w.Double(std::numeric_limits<double>::infinity()); },
       "json: unsupported value: +Inf"},
      {"-inf", [](Writer& w) { w.Double(-std::numeric_limits<double>::infinity()); },
       "json: unsupported value: -Inf"},
      {"nothing", [](Writer&) {}, "json: incomplete document"},
      {"unclosed", [](Writer& w) { w.BeginArray(); }, "json: incomplete document"},
      {"value without key",
       [](Writer& w) {
         // An Int directly inside an object has no preceding Key.
         w.BeginObject();
         w.Int(1);
         w.EndObject();
       },
       "json: object member written without a key"},
      {"key in array",
       [](Writer& w) {
         w.BeginArray();
         w.Key("a");
         w.EndArray();
       },
       "json: key written outside an object"},
      {"two roots",
       [](Writer& w) {
         // A second top-level value after a complete first one.
         w.Int(1);
         w.Int(2);
       },
       "json: more than one top-level value written"},
  };
  // A fresh Writer per case keeps one case's state out of the next.
  for (const auto& c : cases) {
    Writer w;
    c.write(w);
    ErrorOr<std::string> out = w.Finish();
    ASSERT_FALSE(out.has_value()) << c.name;
    EXPECT_EQ(out.error().message(), c.want) << c.name;
  }
}

}  // namespace
}  // namespace velm::json
