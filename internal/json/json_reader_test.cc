/*
 * Exercises Decode and DecodeFirst with table-driven cases on a Rec whose preset values show which
 * fields a decode touched, and checks ParseDocument's error details, node budget and depth limit
 * directly. Most cases wrap one value in a small document and compare the returned message, read
 * through errorText, and the fields afterwards. FindMismatch, RegisteredFields and MatchKey are
 * checked against what Decode does with the same registration. A last test reads every file of an
 * outside corpus from a directory three levels above this file and sorts the results by file name
 * prefix.
 */
#include "internal/json/json_reader.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "internal/platform/format.h"

namespace velm::json {
namespace {

// Element record of the items list; at starts at 0 so an element without an at member is visible.
struct Item {
  std::string id;
  int64_t at = 0;
};

// A record with one field of every kind, pre-set so that "left as it was" is visible.
struct Rec {
  // The presets "unset", -1 and false are what the tests compare against to see that a field was
  // left untouched.
  std::string url = "unset";
  int64_t n = -1;
  bool flag = false;
  std::optional<std::vector<std::string>> list;
  std::optional<std::map<std::string, int64_t>> times;
  std::optional<std::map<std::string, std::string>> sums;
  struct {
    std::string name;
    int64_t count = 0;
  } sub;
  std::vector<Item> items;
};

// Registers one field of every FieldType in a fixed order; the RegisteredFields test relies on
// that order for its indices, such as flag at 2.
void registerFields(ObjectReader& r, Rec* rec) {
  r.Text("api_url", &rec->url);
  r.Int("n", &rec->n);
  r.Bool("flag", &rec->flag);
  r.TextList("list", &rec->list);
  r.IntMap("times", &rec->times);
  r.TextMap("sums", &rec->sums);
  // The lambda captures rec, so the nested fields write into rec->sub each time sub is met.
  r.Object("sub", [rec](ObjectReader& s) {
    s.Text("name", &rec->sub.name);
    s.Int("count", &rec->sub.count);
  });
  // The element callback receives the Item just appended, so each element binds to its own record.
  r.ObjectList("items", &rec->items, [](ObjectReader& e, Item& item) {
    e.Text("id", &item.id);
    e.Int("at", &item.at);
  });
}

Status decodeRec(std::string_view text, Rec* rec) {
  return Decode(text, [rec](ObjectReader& r) { registerFields(r, rec); });
}

// An empty string stands for success, so tables write "" for no error and one EXPECT_EQ compares
// both outcomes.
std::string errorText(const Status& st) { return st ? "" : st.error().message(); }

TEST(JsonReaderTest, SyntaxErrorsSetNothing) {
  const std::string unexpected_end(kUnexpectedEnd);
  // Offsets count bytes from 0: in {"api_url":"x","n":1,} the closing brace sits at 21, right
  // after the trailing comma at 20. Numbers such as 1e400 pass the syntax check, so only the comma
  // or minus after them fails.
  static const struct {
    std::string in;
    std::string want;
  } cases[] = {
      {"", unexpected_end},
      {" \n\t\r ", unexpected_end},
      {R"({"api_url":"x","n":1)", unexpected_end},
      {R"([1,2)", unexpected_end},
      {R"({"api_url":"x","n":1,})", "json: invalid character '}' at offset 21"},
      {R"({"api_url":"x"} {"n":1})",
       "json: invalid character '{' after top-level value at offset 16"},
      {std::string(R"({"api_url":"x"})") + '\0',
       "json: invalid character '\\x00' after top-level value at offset 15"},
      {std::string(R"({"api_url":"x)") + '\0' + R"("})",
       "json: invalid character '\\x00' in string literal at offset 13"},
      {R"({"api_url":"x","n":01})", "json: invalid character '1' at offset 20"},
      {R"({"api_url":"x","n":-})", "json: invalid character '}' at offset 20"},
      {R"({"api_url":"x","n":tru})", "json: invalid character '}' at offset 22"},
      {R"({"api_url":"x","n":NaN})", "json: invalid character 'N' at offset 19"},
      {R"({"api_url":"x","list":[1,]})", "json: invalid character ']' at offset 25"},
      {R"({"api_url":"x" /* c */})", "json: invalid character '/' at offset 15"},
      {"{\"api_url\":\"a\tb\"}", "json: invalid character '\\x09' in string literal at offset 13"},
      {R"({"api_url":"\x"})", "json: invalid escape in string literal at offset 12"},
      {R"({"api_url":"\u12G4"})", "json: invalid escape in string literal at offset 12"},
      {R"({"api_url":"\uD800\uDC0G"})", "json: invalid escape in string literal at offset 12"},
      {R"({"api_url":"x","list":[1e400,]})", "json: invalid character ']' at offset 29"},
      {R"({"api_url":"x","gb":1.5-1e400})", "json: invalid character '-' at offset 23"},
      {R"({"api_url":"x","gb":0-1e400})", "json: invalid character '-' at offset 21"},
      {"\xef\xbb\xbf{}", "json: invalid character '\\xef' at offset 0"},
      {R"({api_url:"x"})", "json: invalid character 'a' at offset 1"},
  };
  // Each case must fail with its message and leave url and n at their presets, since syntax is
  // checked before any field is bound.
  for (const auto& c : cases) {
    Rec rec;
    EXPECT_EQ(errorText(decodeRec(c.in, &rec)), c.want) << Quote(c.in);
    EXPECT_EQ(rec.url, "unset") << Quote(c.in);
    EXPECT_EQ(rec.n, -1) << Quote(c.in);
  }
}

// Where the error lies and what could have stood there; the error's own text does not change.
TEST(JsonReaderTest, SyntaxErrorDetailSaysWhatWasExpected) {
  // Each case gives the offset, the wording without "json: " and offset, and the expected-token
  // text that only the detail carries.
  static const struct {
    std::string in;
    size_t offset;
    std::string what;
    std::string_view expected;
  } cases[] = {
      {"", 0, "unexpected end of JSON input",
       "a value (object, array, string, number, true, false or null)"},
      {R"({"a":1,})", 7, "invalid character '}'",
       "a key in double quotes: JSON allows no ',' before '}'"},
      {R"({"a":1, "b")", 11, "unexpected end of JSON input", "':' after the key"},
      {R"({"a":1 "b":2})", 7, "invalid character '\"'", "',' or '}'"},
      {R"({"a":[1,]})", 8, "invalid character ']'", "a value: JSON allows no ',' before ']'"},
      {R"({"a":[1 2]})", 8, "invalid character '2'", "',' or ']'"},
      {R"({a:1})", 1, "invalid character 'a'", "a key in double quotes"},
      {R"({"a":tru})", 8, "invalid character '}'", "true"},
      {R"({"a":-})", 6, "invalid character '}'", "a digit"},
      {R"({"a":"x)", 7, "unexpected end of JSON input", "'\"' to end the string"},
      {"{\"a\":\"x\ny\"}", 7, "invalid character '\\x0a' in string literal",
       "'\"' to end the string (a line break or other control character must be escaped, as "
       "\\n)"},
      {R"({"a":"\q"})", 6, "invalid escape in string literal",
       "an escape: \\\" \\\\ \\/ \\b \\f \\n \\r \\t or \\u and four hexadecimal digits"},
      {R"({"a":1}})", 7, "invalid character '}' after top-level value",
       "the end of the input after the top-level value"},
      {R"({"a":'x'})", 5, "invalid character '\''",
       "a value (object, array, string, number, true, false or null)"},
  };
  for (const auto& c : cases) {
    SyntaxErrorDetail detail;
    // Parsing with and without a detail must produce the same error, so asking for detail changes
    // nothing else.
    ErrorOr<Document> with = ParseDocument(c.in, /*whole=*/true, &detail);
    ErrorOr<Document> without = ParseDocument(c.in, /*whole=*/true);
    ASSERT_FALSE(with) << c.in;
    ASSERT_FALSE(without) << c.in;
    EXPECT_EQ(with.error().message(), without.error().message()) << c.in;
    EXPECT_EQ(detail.offset, c.offset) << c.in;
    EXPECT_EQ(detail.what, c.what) << c.in;
    EXPECT_EQ(detail.expected, c.expected) << c.in;
    // An unexpected end reads as the bare kUnexpectedEnd text, as the first test shows, so the
    // offset form is checked only for the other errors.
    if (c.what != kUnexpectedEnd) {
      EXPECT_EQ(without.error().message(),
                "json: " + c.what + " at offset " + std::to_string(c.offset))
          << c.in;
    }
  }
}

TEST(JsonReaderTest, EveryCutOfADocumentIsUnexpectedEnd) {
  // The document mixes escapes, a surrogate pair, an exponent, nested empty containers and white
  // space on both sides, so cuts fall inside every kind of token.
  const std::string doc =
      R"( {"api_url": "h\u00e9\"llo\uD83D\uDE00\n", "n": -12, "gb": -1.5e+3, )"
      R"("mixed": [true, false, null, {}], "list": ["x"], "sub": {"k": {}, "name": "\\"}} )";
  Rec full;
  ASSERT_EQ(errorText(decodeRec(doc, &full)), "");
  // The full text must decode first, with escapes turned into UTF-8 and the surrogate pair joined
  // into one character, so the cuts below test truncation and nothing else.
  EXPECT_EQ(full.url, "h\xc3\xa9\"llo\xf0\x9f\x98\x80\n");
  // Trailing white space is not a cut, everything shorter is.
  for (size_t len = 0; len < doc.size() - 1; ++len) {
    // len runs from 0 up to the byte before the final closing brace, so every cut, the empty one
    // included, leaves the root value unfinished; DecodeFirst must report the same, since it also
    // needs a complete first value.
    const std::string_view cut = std::string_view(doc).substr(0, len);
    Rec rec;
    EXPECT_EQ(errorText(decodeRec(cut, &rec)), kUnexpectedEnd) << cut;
    EXPECT_EQ(errorText(DecodeFirst(cut, [&](ObjectReader& r) { registerFields(r, &rec); })),
              kUnexpectedEnd)
        << cut;
  }
}

// Members bind in document order, each overwriting the last, so the later of two matching keys
// wins; null sets nothing and so keeps an earlier value; near misses such as "api_url " with a
// space match no field.
TEST(JsonReaderTest, KeysMatchExactlyElseWithoutRegardToCaseAndLaterDuplicatesWin) {
  static const struct {
    const char* in;
    const char* want;
  } cases[] = {
      {R"({"api_url":"a"})", "a"},
      {R"({"API_URL":"a"})", "a"},
      {R"({"Api_Url":"a","api_url":"b"})", "b"},
      {R"({"api_url":"b","API_URL":"a"})", "a"},
      {R"({"apiurl":"a","api_url ":"b","xapi_url":"c"})", "unset"},
      {R"({"api_url":"a","api_url":null})", "a"},
      {R"({"api\u005FURL":"a"})", "a"},  // keys compare as decoded
  };
  for (const auto& c : cases) {
    Rec rec;
    ASSERT_TRUE(decodeRec(c.in, &rec)) << c.in;
    EXPECT_EQ(rec.url, c.want) << c.in;
  }

  // With keys that differ only in case both registered, the exact one is preferred.
  std::string lower, upper;
  // Traced: NAME matches the NAME field exactly and sets upper to u; name matches exactly and sets
  // lower to l; Name has no exact match, folds first to name at index 0, and overwrites lower with
  // f.
  ASSERT_TRUE(Decode(R"({"NAME":"u","name":"l","Name":"f"})", [&](ObjectReader& r) {
    r.Text("name", &lower);
    r.Text("NAME", &upper);
  }));
  EXPECT_EQ(upper, "u");
  EXPECT_EQ(lower, "f");
}

// Case is Unicode's simple case folding, one character for one: the long s and the Kelvin sign
// fold to s and k; the sharp s does not become "ss", nor the dotless i an i.
TEST(JsonReaderTest, KeysMatchUnderUnicodeSimpleCaseFolding) {
  static const struct {
    std::string key;  // as written in the document
    bool matches;
  } cases[] = {
      {"device_\u017Fecret", true},  // U+017F
      {"DEVICE_\u017FECRET", true},
      {R"(device_\u017Fecret)", true},
      {"public_\u212Aey", true},  // U+212A
      {"PUBLIC_\u212AEY", true},
      {"\uFF50ublic_key", false},     // U+FF50, the fullwidth p: a different letter
      {"device_\u00DFecret", false},  // U+00DF
      {"dev\u0131ce_secret", false},  // U+0131
      {"device_secret\xff", false},
      {"device_secre", false},
  };
  for (const auto& c : cases) {
    std::string secret = "unset", key = "unset";
    const std::string doc = "{\"" + c.key + "\":\"k\"}";
    ASSERT_TRUE(Decode(doc, [&](ObjectReader& r) {
      r.Text("device_secret", &secret);
      r.Text("public_key", &key);
    })) << Quote(doc);
    const bool matched = secret == "k" || key == "k";
    EXPECT_EQ(matched, c.matches) << Quote(doc);
  }
}

// Every field starts with a non-default value, then every key is given null: scalars and the
// nested record keep their values, the optional lists and maps become absent, and the items vector
// is cleared.
TEST(JsonReaderTest, NullAndMissingKeysLeaveFieldsButEmptyListsAndMaps) {
  Rec rec;
  rec.url = "preset";
  rec.n = 7;
  rec.flag = true;
  rec.list = std::vector<std::string>{"x"};
  rec.times = std::map<std::string, int64_t>{{"a", 1}};
  rec.sums = std::map<std::string, std::string>{{"a", "b"}};
  rec.sub.name = "kept";
  rec.items = {{"old", 1}};
  ASSERT_TRUE(decodeRec(R"({"api_url":null,"n":null,"flag":null,"list":null,)"
                        R"("times":null,"sums":null,"sub":null,"items":null})",
                        &rec));
  EXPECT_EQ(rec.url, "preset");
  EXPECT_EQ(rec.n, 7);
  EXPECT_TRUE(rec.flag);
  EXPECT_FALSE(rec.list.has_value());
  EXPECT_FALSE(rec.times.has_value());
  EXPECT_FALSE(rec.sums.has_value());
  EXPECT_EQ(rec.sub.name, "kept");
  EXPECT_TRUE(rec.items.empty());

  // Inputs with no matching key must not touch even an empty but present list; the unknown key's
  // nested records are skipped unread.
  for (const char* empty : {"{}", "null", " null ", R"({"unknown":[{"x":1}]})"}) {
    Rec untouched;
    untouched.list = std::vector<std::string>{};
    ASSERT_TRUE(decodeRec(empty, &untouched)) << empty;
    EXPECT_EQ(untouched.url, "unset") << empty;
    EXPECT_TRUE(untouched.list.has_value()) << empty;
  }
}

// Each value becomes the n member; a nullopt want means a type error, which leaves n at its preset
// -1, the same value that null leaves.
TEST(JsonReaderTest, IntegerFieldsTakeOnlyWholeNumbersInRange) {
  static const struct {
    const char* value;
    std::optional<int64_t> want;  // nullopt: a type error, the field keeps -1
    const char* error;
  } cases[] = {
      {"15", 15, ""},
      {"-0", 0, ""},
      {"9223372036854775807", INT64_MAX, ""},
      {"-9223372036854775808", INT64_MIN, ""},
      {"null", -1, ""},
      {"9223372036854775808", std::nullopt,
       R"(json: cannot decode number 9223372036854775808 into field "n" (integer))"},
      {"-9223372036854775809", std::nullopt,
       R"(json: cannot decode number -9223372036854775809 into field "n" (integer))"},
      {"15.5", std::nullopt, R"(json: cannot decode number 15.5 into field "n" (integer))"},
      {"15.0", std::nullopt, R"(json: cannot decode number 15.0 into field "n" (integer))"},
      {"1e3", std::nullopt, R"(json: cannot decode number 1e3 into field "n" (integer))"},
      {"1E3", std::nullopt, R"(json: cannot decode number 1E3 into field "n" (integer))"},
      {"-0.0", std::nullopt, R"(json: cannot decode number -0.0 into field "n" (integer))"},
      {"\"15\"", std::nullopt, R"(json: cannot decode string into field "n" (integer))"},
      {"true", std::nullopt, R"(json: cannot decode bool into field "n" (integer))"},
      {"[15]", std::nullopt, R"(json: cannot decode array into field "n" (integer))"},
      {"{}", std::nullopt, R"(json: cannot decode object into field "n" (integer))"},
      {"123456789012345678901234567890123456789012345678901234567890", std::nullopt,
       R"(json: cannot decode number 1234567890123456789012345678901234567890... into field "n" (integer))"},
  };
  for (const auto& c : cases) {
    Rec rec;
    // The last case's 60-digit number appears in its message as its first 40 digits and "...", the
    // cut that describe makes.
    const std::string doc = std::string(R"({"n":)") + c.value + "}";
    EXPECT_EQ(errorText(decodeRec(doc, &rec)), c.error) << doc;
    EXPECT_EQ(rec.n, c.want.value_or(-1)) << doc;
  }
}

// Each case fails with a message naming the registered path and the wanted type; nested paths join
// with dots, as in sub.count and items.at, while a bad element of items reports under items
// itself.
TEST(JsonReaderTest, WrongTypesAreReportedAfterTheRestIsDecoded) {
  static const struct {
    const char* in;
    const char* want;
  } cases[] = {
      {R"({"api_url":15})", R"(json: cannot decode number 15 into field "api_url" (string))"},
      {R"({"flag":"true"})", R"(json: cannot decode string into field "flag" (bool))"},
      {R"({"list":"x"})", R"(json: cannot decode string into field "list" (list of strings))"},
      {R"({"times":[]})", R"(json: cannot decode array into field "times" (map of integers))"},
      {R"({"sums":true})", R"(json: cannot decode bool into field "sums" (map of strings))"},
      {R"({"sub":[]})", R"(json: cannot decode array into field "sub" (object))"},
      {R"({"sub":{"count":"3"}})",
       R"(json: cannot decode string into field "sub.count" (integer))"},
      {R"({"items":{}})", R"(json: cannot decode object into field "items" (list of objects))"},
      {R"({"items":[{"at":1.5}]})",
       R"(json: cannot decode number 1.5 into field "items.at" (integer))"},
      {R"({"items":[3]})", R"(json: cannot decode number 3 into field "items" (object))"},
  };
  for (const auto& c : cases) {
    Rec rec;
    EXPECT_EQ(errorText(decodeRec(c.in, &rec)), c.want) << c.in;
  }

  // The first error wins; the fields before and after it are still set, the bad ones are not.
  Rec rec;
  // The string given for n is the first error and is returned; flag's "yes" is a later error that
  // is dropped, so flag stays false; the list keeps an empty string for 1 and for null, so its
  // elements keep their positions.
  EXPECT_EQ(errorText(decodeRec(R"({"n":"15","api_url":"x","flag":"yes","list":["a",1,null,"b"],)"
                                R"("sub":{"name":"s"}})",
                                &rec)),
            R"(json: cannot decode string into field "n" (integer))");
  EXPECT_EQ(rec.n, -1);
  EXPECT_EQ(rec.url, "x");
  EXPECT_FALSE(rec.flag);
  EXPECT_EQ(rec.list, (std::vector<std::string>{"a", "", "", "b"}));
  EXPECT_EQ(rec.sub.name, "s");
}

TEST(JsonReaderTest, RegisteredFieldsFollowTheRegistration) {
  Rec rec;
  // RegisteredFields must list the eight keys in registration order without writing to rec.
  const std::vector<FieldInfo> fields =
      RegisteredFields([&](ObjectReader& r) { registerFields(r, &rec); });
  EXPECT_EQ(fields, (std::vector<FieldInfo>{{"api_url", FieldType::kText},
                                            {"n", FieldType::kInt},
                                            {"flag", FieldType::kBool},
                                            {"list", FieldType::kTextList},
                                            {"times", FieldType::kIntMap},
                                            {"sums", FieldType::kTextMap},
                                            {"sub", FieldType::kObject},
                                            {"items", FieldType::kObjectList}}));
  // Nothing was decoded into the record.
  EXPECT_EQ(rec.url, "unset");

  // MatchKey follows Decode's rule: API_Url folds to api_url at index 0, while api-url differs by
  // a character and matches nothing.
  EXPECT_EQ(MatchKey(fields, "flag"), 2u);
  EXPECT_EQ(MatchKey(fields, "API_Url"), 0u);
  EXPECT_EQ(MatchKey(fields, "api-url"), std::nullopt);
  // An exact match wins over an earlier one that only folds to the key.
  const std::vector<FieldInfo> cased = {{"Mode", FieldType::kText}, {"mode", FieldType::kInt}};
  // mode matches index 1 exactly; MODE has no exact match and folds first to Mode at 0.
  EXPECT_EQ(MatchKey(cased, "mode"), 1u);
  EXPECT_EQ(MatchKey(cased, "MODE"), 0u);
}

// FindMismatch refuses exactly what Decode refuses, and points at the node at fault.
TEST(JsonReaderTest, FindMismatchAgreesWithDecode) {
  // at is compared with the document text starting at the reported node's offset, so the test
  // checks which node was blamed and not only the message parts.
  static const struct {
    const char* key;
    FieldType type;
    const char* value;
    const char* at;  // the text of the node at fault from its first byte, or "" when none
    const char* want = "";
    const char* got = "";
  } cases[] = {
      {.key = "api_url", .type = FieldType::kText, .value = R"("x")", .at = ""},
      {.key = "api_url", .type = FieldType::kText, .value = "null", .at = ""},
      {.key = "api_url",
       .type = FieldType::kText,
       .value = "15",
       .at = "15",
       .want = "string",
       .got = "number 15"},
      {.key = "n", .type = FieldType::kInt, .value = "-0", .at = ""},
      {.key = "n",
       .type = FieldType::kInt,
       .value = "15.5",
       .at = "15.5",
       .want = "integer",
       .got = "number 15.5"},
      {.key = "n",
       .type = FieldType::kInt,
       .value = "9223372036854775808",
       .at = "9223372036854775808",
       .want = "integer",
       .got = "number 9223372036854775808"},
      {.key = "n",
       .type = FieldType::kInt,
       .value = R"("15")",
       .at = R"("15")",
       .want = "integer",
       .got = "string"},
      {.key = "flag", .type = FieldType::kBool, .value = "false", .at = ""},
      {.key = "flag",
       .type = FieldType::kBool,
       .value = "0",
       .at = "0",
       .want = "bool",
       .got = "number 0"},
      {.key = "list", .type = FieldType::kTextList, .value = R"(["a",null])", .at = ""},
      {.key = "list",
       .type = FieldType::kTextList,
       .value = R"(["a",7,true])",
       .at = "7",
       .want = "string",
       .got = "number 7"},
      {.key = "list",
       .type = FieldType::kTextList,
       .value = R"("a")",
       .at = R"("a")",
       .want = "list of strings",
       .got = "string"},
      {.key = "times",
       .type = FieldType::kIntMap,
       .value = R"({"a":1,"b":"2"})",
       .at = R"("2")",
       .want = "integer",
       .got = "string"},
      {.key = "sums", .type = FieldType::kTextMap, .value = R"({"a":"1","b":null})", .at = ""},
      {.key = "sub",
       .type = FieldType::kObject,
       .value = "[]",
       .at = "[]",
       .want = "object",
       .got = "array"},
      {.key = "items",
       .type = FieldType::kObjectList,
       .value = "[{},null,3]",
       .at = "3",
       .want = "object",
       .got = "number 3"},
  };
  for (const auto& c : cases) {
    // The text is always a one-member object, so the value lies at node 2: the root is node 0 and
    // the key node 1.
    const std::string text = std::string("{\"") + c.key + "\":" + c.value + "}";
    Rec rec;
    const bool decodes = decodeRec(text, &rec).has_value();
    ErrorOr<Document> doc = ParseDocument(text, /*whole=*/true);
    ASSERT_TRUE(doc) << text;
    std::optional<Mismatch> m = FindMismatch(*doc, 2, c.type);
    // decodes and the absence of a mismatch must agree in every case, which ties FindMismatch to
    // what Decode accepts.
    EXPECT_EQ(!m, decodes) << text;
    if (!m) {
      EXPECT_STREQ(c.at, "") << text;
      continue;
    }
    EXPECT_TRUE(text.substr(doc->nodes[m->node].offset).starts_with(c.at)) << text;
    EXPECT_EQ(m->want, c.want) << text;
    EXPECT_EQ(m->got, c.got) << text;
  }
}

TEST(JsonReaderTest, MapsAreReplacedAndBadElementsBecomeEmpty) {
  Rec rec;
  rec.times = std::map<std::string, int64_t>{{"old", 1}};
  // times starts with old, and the object replaces it whole. Traced: b is set to 2; a reads "bad",
  // stays 0 and gives the first error; c is null and stays 0; b is reset and set to 5; d reads 1.5
  // and stays 0 with no new error returned.
  EXPECT_EQ(errorText(decodeRec(R"({"times":{"b":2,"a":"bad","c":null,"b":5,"d":1.5}})", &rec)),
            R"(json: cannot decode string into field "times" (integer))");
  EXPECT_EQ(rec.times, (std::map<std::string, int64_t>{{"a", 0}, {"b", 5}, {"c", 0}, {"d", 0}}));

  // times and TIMES bind the same field, so the second object replaces the map and x is gone.
  ASSERT_TRUE(decodeRec(R"({"times":{"x":1},"TIMES":{"y":2}})", &rec));
  EXPECT_EQ(rec.times, (std::map<std::string, int64_t>{{"y", 2}}));

  // An empty object gives a present, empty map.
  ASSERT_TRUE(decodeRec(R"({"times":{}})", &rec));
  EXPECT_EQ(rec.times, (std::map<std::string, int64_t>{}));

  // TextMap follows the same rule: 1 leaves g as "" and is the error, and null leaves h as "".
  EXPECT_EQ(errorText(decodeRec(R"({"sums":{"f":"ab","g":1,"h":null}})", &rec)),
            R"(json: cannot decode number 1 into field "sums" (string))");
  EXPECT_EQ(rec.sums, (std::map<std::string, std::string>{{"f", "ab"}, {"g", ""}, {"h", ""}}));
}

TEST(JsonReaderTest, ListsOfRecords) {
  Rec rec;
  rec.items = {{"old", 9}};
  // The old element is cleared; the null element becomes a default Item; ID folds to id; extra is
  // unknown, so the at inside it never reaches the element, whose at stays 0.
  ASSERT_TRUE(
      decodeRec(R"({"items":[{"id":"a","at":1},null,{"ID":"c","extra":[1,{"at":5}]}]})", &rec));
  ASSERT_EQ(rec.items.size(), 3u);
  EXPECT_EQ(rec.items[0].id, "a");
  EXPECT_EQ(rec.items[0].at, 1);
  EXPECT_EQ(rec.items[1].id, "");
  EXPECT_EQ(rec.items[2].id, "c");
  EXPECT_EQ(rec.items[2].at, 0);

  // The repeated items key clears the list again, leaving only b.
  ASSERT_TRUE(decodeRec(R"({"items":[{"id":"a"}],"items":[{"id":"b"}]})", &rec));
  ASSERT_EQ(rec.items.size(), 1u);
  EXPECT_EQ(rec.items[0].id, "b");

  // An element that is not an object is a type error and costs no record; the others decode.
  EXPECT_EQ(errorText(decodeRec(R"({"items":[{"id":"a"},7,"x",[],true,{"id":"b"}]})", &rec)),
            R"(json: cannot decode number 7 into field "items" (object))");
  // 7, "x", [] and true each fail as elements; only the first error is returned, and none of them
  // is appended, so two records remain.
  ASSERT_EQ(rec.items.size(), 2u);
  EXPECT_EQ(rec.items[0].id, "a");
  EXPECT_EQ(rec.items[1].id, "b");
}

TEST(JsonReaderTest, ListsOfRecordsLongerThanTheirLimitDecodeNoElement) {
  static const struct {
    std::string in;
    std::string error;
    size_t items;
  } cases[] = {
      {.in = R"({"items":[{"id":"a"},null,{}]})", .error = "", .items = 3},
      {.in = R"({"items":[{"id":"a"},null,{},{}]})",
       .error = R"(json: field "items" holds more than 3 elements)",
       .items = 0},
      {.in = R"({"items":[0,0,0,0,0,0]})",
       .error = R"(json: field "items" holds more than 3 elements)",
       .items = 0},
      // Nested lists are one element each.
      {.in = R"({"items":[{"id":"a","x":[1,2,3,4,5]},[[1,2,3,4]]]})",
       .error = R"(json: cannot decode array into field "items" (object))",
       .items = 1},
  };
  // The limit is 3. In the last case the list has two elements, under the limit, because the inner
  // arrays of five and four numbers do not count; its array element is refused as not an object.
  for (const auto& c : cases) {
    // items starts with one old entry, so a case that stores nothing must still have cleared it.
    std::vector<Item> items = {{"old", 1}};
    size_t records = 0;
    Status st = Decode(c.in, [&](ObjectReader& r) {
      r.ObjectList(
          "items", &items,
          [&records](ObjectReader& e, Item& item) {
            ++records;
            e.Text("id", &item.id);
          },
          3);
    });
    EXPECT_EQ(errorText(st), c.error) << c.in;
    EXPECT_EQ(items.size(), c.items) << c.in;
    // records counts element callbacks, so it must equal the stored items, showing that no record
    // was built for an element that is not stored.
    EXPECT_EQ(records, c.items) << "no record is made for an element not stored: " << c.in;
  }
}

TEST(JsonReaderTest, TheTreeOfADocumentTakesAtMostFourBytesPerByteOfText) {
  // Each case repeats a piece 10,000 times between a head and a tail, giving long texts of tiny
  // values.
  auto repeated = [](std::string_view head, std::string_view piece, std::string_view tail) {
    std::string text(head);
    for (int i = 0; i < 10000; ++i) text += piece;
    return text + std::string(tail);
  };
  const std::string cases[] = {
      "0",
      "[]",
      repeated("[", "0,", "0]"),
      repeated("[", "{},", "{}]"),
      repeated("[", "[],", "[]]"),
      repeated("{", R"("":0,)", R"("":0})"),
      // Separators inside strings are no values.
      repeated(R"(")", ",:[{", R"(")"),
      repeated(R"([")", R"(",)", R"(",1])"),
  };
  for (const std::string& text : cases) {
    ErrorOr<Document> doc = ParseDocument(text, /*whole=*/true);
    ASSERT_TRUE(doc.has_value()) << text.substr(0, 40);
    // The bound is on capacity, not size, so slack left by vector growth counts against it too;
    // one Node of allowance covers the tiny cases.
    EXPECT_LE(doc->nodes.capacity() * sizeof(Node), 4 * text.size() + sizeof(Node))
        << text.substr(0, 40);
  }
}

TEST(JsonReaderTest, RepeatedNestedRecordDecodesOverTheSameRecord) {
  Rec rec;
  // The second sub object registers its fields again over rec->sub and sets only count, so name
  // from the first survives.
  ASSERT_TRUE(decodeRec(R"({"sub":{"name":"a","count":2},"sub":{"count":3}})", &rec));
  EXPECT_EQ(rec.sub.name, "a");
  EXPECT_EQ(rec.sub.count, 3);
}

TEST(JsonReaderTest, RootMustBeAnObjectOrNull) {
  static const struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"[]", "json: cannot decode array into a record"},
      {R"("api_url")", "json: cannot decode string into a record"},
      {"12", "json: cannot decode number into a record"},
      {"false", "json: cannot decode bool into a record"},
      {"null", ""},
  };
  for (const auto& c : cases) {
    Rec rec;
    // A root of another kind fails with just its kind name and no number text, since root uses
    // kindName rather than describe; null is accepted.
    EXPECT_EQ(errorText(decodeRec(c.in, &rec)), c.want) << c.in;
  }
}

TEST(JsonReaderTest, StringsDecodeEscapesAndReplaceInvalidUtf8) {
  static const struct {
    std::string in;  // the string literal, quotes included
    std::string want;
  } cases[] = {
      {R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
      {R"("\u00e9\u20AC\uD83D\uDE00")", "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"},
      {R"("a\u0000b")", std::string("a\0b", 3)},
      {R"("\uDC00x")", "\xef\xbf\xbdx"},  // unpaired low surrogate
      {R"("\uD800x")", "\xef\xbf\xbdx"},  // unpaired high surrogate
      {R"("\ud800\u0041\uD800")",
       "\xef\xbf\xbd"
       "A"
       "\xef\xbf\xbd"},
      {R"("\uDBFF\uDBFF\uDFFF")", "\xef\xbf\xbd\xf4\x8f\xbf\xbf"},
      {R"("\\uD800")", "\\uD800"},  // an escaped backslash, not an escape
      {"\"caf\xc3\xa9\"", "caf\xc3\xa9"},
      {"\"a\xff\"", "a\xef\xbf\xbd"},
      {"\"\xe2\x82\"", "\xef\xbf\xbd\xef\xbf\xbd"},
      {"\"\xed\xa0\x80\"", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
      {"\"\xc0\xaf\"", "\xef\xbf\xbd\xef\xbf\xbd"},
  };
  for (const auto& c : cases) {
    Rec rec;
    const std::string doc = R"({"api_url":)" + c.in + "}";
    ASSERT_TRUE(decodeRec(doc, &rec)) << Quote(doc);
    EXPECT_EQ(rec.url, c.want) << Quote(doc);
  }
  // Keys too: an invalid byte in a key cannot match a registered key by accident.
  Rec rec;
  // An invalid byte in a key is replaced too, so api_url followed by that byte is a different key
  // and url stays unset.
  ASSERT_TRUE(decodeRec("{\"api_url\xff\":\"x\"}", &rec));
  EXPECT_EQ(rec.url, "unset");
}

// Numbers beyond the double range are valid JSON: they are skipped where nobody reads them and
// refused as written where a field does; the numbers after them keep their places.
TEST(JsonReaderTest, NumbersBeyondTheDoubleRange) {
  // digits400 is a 1 followed by 399 zeros, a 400-digit number beyond the double range; read as n
  // it fails, and its message shows 40 of its digits.
  const std::string digits400 = "1" + std::string(399, '0');
  static const struct {
    std::string in;
    std::string want_error;
  } cases[] = {
      {R"({"meta":1e400,"n":7})", ""},
      {R"({"meta":[-1E+400,1e-400,)" + digits400 + R"(],"n":7})", ""},
      {R"({"n":1e400})", R"(json: cannot decode number 1e400 into field "n" (integer))"},
      {R"({"list":[-1e400]})", R"(json: cannot decode number -1e400 into field "list" (string))"},
      {R"({"n":)" + digits400 + "}",
       R"(json: cannot decode number 1000000000000000000000000000000000000000... into field "n" (integer))"},
      {R"({"times":{"a":1e999,"b":2}})",
       R"(json: cannot decode number 1e999 into field "times" (integer))"},
  };
  for (const auto& c : cases) {
    Rec rec;
    EXPECT_EQ(errorText(decodeRec(c.in, &rec)), c.want_error) << c.in;
    if (c.want_error.empty()) {
      // n follows the huge numbers in these documents, so reading 7 shows the parser kept its
      // place after them.
      EXPECT_EQ(rec.n, 7) << c.in;
    }
  }
  Rec rec;
  // A skipped huge number before times does not disturb the map read after it.
  ASSERT_TRUE(decodeRec(R"({"meta":1e400,"times":{"a":5}})", &rec));
  EXPECT_EQ(rec.times, (std::map<std::string, int64_t>{{"a", 5}}));
}

TEST(JsonReaderTest, DecodeFirstIgnoresWhatFollowsTheFirstValue) {
  static const struct {
    std::string in;
    std::string first_error;  // of DecodeFirst
    std::string url;
    // Only the first case, with mere white space after the value, is accepted by both calls.
    bool whole_ok;  // whether Decode accepts it too
  } cases[] = {
      {R"( {"api_url":"a"} )", "", "a", true},
      {R"({"api_url":"a"} trailing garbage)", "", "a", false},
      {R"({"api_url":"a"}{"api_url":"b"})", "", "a", false},
      {std::string(R"({"api_url":"a"})") + '\0' + "x", "", "a", false},
      {R"({"api_url":"a")", std::string(kUnexpectedEnd), "unset", false},
      {"", std::string(kUnexpectedEnd), "unset", false},
      {R"(["x"] {"api_url":"a"})", "json: cannot decode array into a record", "unset", false},
      {R"({"api_url":"a","meta":1e400}1e400e5)", "", "a", false},
      {"1e400e5", "json: cannot decode number into a record", "unset", false},
      // The parser takes the 'e' as the start of an exponent: a broken number, not one then junk.
      {std::string(320, '3') + "extra", "json: number out of range at offset 0", "unset", false},
      {"-1e400.x", "json: cannot decode number into a record", "unset", false},
  };
  for (const auto& c : cases) {
    Rec rec;
    // DecodeFirst must return first_error and set url only when the first value is an object
    // holding it.
    EXPECT_EQ(errorText(DecodeFirst(c.in, [&](ObjectReader& r) { registerFields(r, &rec); })),
              c.first_error)
        << Quote(c.in);
    EXPECT_EQ(rec.url, c.url) << Quote(c.in);
    Rec whole;
    EXPECT_EQ(decodeRec(c.in, &whole).has_value(), c.whole_ok) << Quote(c.in);
  }
}

// The root is the first level. The error comes at the bracket one level too deep, however much
// follows: 100,000 opening brackets are refused after reading 1,001.
TEST(JsonReaderTest, NestingDeeperThanTheLimitIsASyntaxError) {
  // deepest brackets inside the root object make exactly kMaxDepth levels, which must still
  // decode.
  const std::string deepest(kMaxDepth - 1, '['), deepest_end(kMaxDepth - 1, ']');
  Rec rec;
  ASSERT_TRUE(decodeRec(R"({"deep":)" + deepest + deepest_end + R"(,"api_url":"y"})", &rec));
  EXPECT_EQ(rec.url, "y");

  std::string objects;
  // kMaxDepth + 1 nested object openings, one level more than allowed.
  for (size_t i = 0; i <= kMaxDepth; ++i) objects += R"({"a":)";
  const std::string too_deep = "json: nesting deeper than 1000 levels at offset ";
  // {"deep": is 8 bytes, so the extra bracket lies at 8 + kMaxDepth - 1; with bare brackets the
  // refused one is at index kMaxDepth; each {"a": is 5 bytes, so the refused object starts at 5 *
  // kMaxDepth.
  static const struct {
    std::string in;
    size_t offset;
  } cases[] = {
      {R"({"deep":)" + deepest + "[" + "]" + deepest_end + R"(,"api_url":"y"})", 8 + kMaxDepth - 1},
      {std::string(100000, '['), kMaxDepth},
      {R"({"api_url":)" + std::string(100000, '['), 11 + kMaxDepth - 1},
      {objects, 5 * kMaxDepth},
  };
  for (const auto& c : cases) {
    Rec untouched;
    // Depth errors are syntax errors, so nothing is bound and url stays unset.
    EXPECT_EQ(errorText(decodeRec(c.in, &untouched)), too_deep + std::to_string(c.offset));
    EXPECT_EQ(untouched.url, "unset");
  }
}

// Outside input (third_party/JSONTestSuite): files named y_ must be accepted, n_ rejected as
// syntax errors; none may crash or hang.
TEST(JsonReaderTest, OutsideCorpus) {
  // The repository root is taken to be three directories above this file's path; the corpus must
  // exist there, so a missing directory fails the test instead of passing on zero files.
  const std::filesystem::path root =
      std::filesystem::path(__FILE__).parent_path().parent_path().parent_path();
  const std::filesystem::path dir = root / "third_party" / "JSONTestSuite" / "test_parsing";
  ASSERT_TRUE(std::filesystem::is_directory(dir)) << dir;
  int files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    std::ifstream in(entry.path(), std::ios::binary);
    std::stringstream buffer;
    buffer << in.rdbuf();
    const std::string text = buffer.str();
    Rec rec;
    const Status st = Decode(text, [&](ObjectReader& r) {
      registerFields(r, &rec);
      // Common keys of the corpus, so that binding runs on its values too.
      r.Text("a", &rec.url);
      // The empty key is registered as a list of strings, so corpus documents using that key also
      // run through list binding.
      r.TextList("", &rec.list);
    });
    (void)DecodeFirst(text, [&](ObjectReader& r) { registerFields(r, &rec); });
    // A failure counts as a syntax error unless its message begins with "json: cannot decode", the
    // prefix of type and root errors, so wrong types in the corpus are not mistaken for refused
    // syntax.
    const bool syntax_error = !st && st.error().message().rfind("json: cannot decode", 0) != 0;
    if (name.starts_with("y_")) {
      EXPECT_FALSE(syntax_error) << name << ": " << errorText(st);
    } else if (name.starts_with("n_")) {
      EXPECT_TRUE(syntax_error) << name;
    } else {
      // Of the texts left to the reader, only those in another encoding or with a byte order
      // mark are refused: huge numbers, lone surrogates, bad UTF-8 and 500 nested arrays are
      // read.
      const bool other_encoding = name.find("BOM") != std::string::npos ||
                                  name.find("utf16") != std::string::npos ||
                                  name.find("UTF-16") != std::string::npos;
      EXPECT_EQ(syntax_error, other_encoding) << name << ": " << errorText(st);
    }
    ++files;
  }
  // More than 300 files must have been read, so a nearly empty directory fails.
  EXPECT_GT(files, 300);
}

}  // namespace
}  // namespace velm::json
