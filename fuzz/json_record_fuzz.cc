// The JSON reader with a record that registers every kind of field, nested records and lists of
// records included. Properties:
//  - the syntax verdicts of Decode and DecodeFirst agree with a separate reading of the grammar
//    and the nesting limit;
//  - a syntax error (and a root that is not an object) leaves every field as it was;
//  - an error offset lies inside the input;
//  - DecodeFirst agrees with Decode on a valid document, also with junk after an object;
//  - a decoded record written with the JSON writer (both forms) decodes to the same record,
//    which ties the writer's escaping and number forms to the reader's rules.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "fuzz/json_grammar.h"
#include "internal/json/json_reader.h"
#include "internal/json/json_writer.h"

namespace velm::fuzz {
namespace {

// Initial values no document can be mistaken for having left alone by accident.
constexpr int64_t kUnsetInt = -7777777;

struct Item {
  std::string name = "\x01unset";
  int64_t count = kUnsetInt;
  std::optional<std::vector<std::string>> tags;

  bool operator==(const Item&) const = default;
};

struct Record {
  std::string text = "\x01unset";
  int64_t number = kUnsetInt;
  bool flag = true;
  std::optional<std::vector<std::string>> list = std::vector<std::string>{"\x01unset"};
  std::optional<std::map<std::string, int64_t>> ints = std::map<std::string, int64_t>{{"a", 1}};
  std::optional<std::map<std::string, std::string>> texts;
  Item inner;
  std::vector<Item> items = {Item{}};
  std::vector<Item> more;  // a second list, so that lists are told apart by key

  bool operator==(const Record&) const = default;
};

void registerItem(json::ObjectReader& r, Item& item) {
  r.Text("name", &item.name);
  r.Int("count", &item.count);
  r.TextList("tags", &item.tags);
}

std::function<void(json::ObjectReader&)> fieldsOf(Record& rec) {
  return [&rec](json::ObjectReader& r) {
    r.Text("text", &rec.text);
    r.Int("number", &rec.number);
    r.Bool("flag", &rec.flag);
    r.TextList("list", &rec.list);
    r.IntMap("ints", &rec.ints);
    r.TextMap("texts", &rec.texts);
    r.Object("inner", [&rec](json::ObjectReader& n) { registerItem(n, rec.inner); });
    r.ObjectList("items", &rec.items, registerItem);
    r.ObjectList("more", &rec.more, registerItem);
  };
}

void writeList(json::Writer& w, const std::optional<std::vector<std::string>>& list) {
  w.StringList(list);
}

void writeItem(json::Writer& w, const Item& item) {
  w.BeginObject();
  w.Key("name");
  w.String(item.name);
  w.Key("count");
  w.Int(item.count);
  w.Key("tags");
  writeList(w, item.tags);
  w.EndObject();
}

std::string write(const Record& rec, json::Writer::Style style) {
  json::Writer w(style);
  w.BeginObject();
  w.Key("text");
  w.String(rec.text);
  w.Key("number");
  w.Int(rec.number);
  w.Key("flag");
  w.Bool(rec.flag);
  w.Key("list");
  writeList(w, rec.list);
  w.Key("ints");
  if (rec.ints) {
    w.BeginObject();
    for (const auto& [k, v] : *rec.ints) {
      w.Key(k);
      w.Int(v);
    }
    w.EndObject();
  } else {
    w.Null();
  }
  w.Key("texts");
  if (rec.texts) {
    w.BeginObject();
    for (const auto& [k, v] : *rec.texts) {
      w.Key(k);
      w.String(v);
    }
    w.EndObject();
  } else {
    w.Null();
  }
  w.Key("inner");
  writeItem(w, rec.inner);
  for (const auto* list : {&rec.items, &rec.more}) {
    w.Key(list == &rec.items ? "items" : "more");
    w.BeginArray();
    for (const Item& item : *list) writeItem(w, item);
    w.EndArray();
  }
  w.EndObject();
  ErrorOr<std::string> text = w.Finish();
  if (!text) Fail("writer refused a decoded record: " + text.error().message());
  return *text;
}

bool isTypeError(const Error& e) { return e.message().starts_with("json: cannot decode "); }

bool isRootTypeError(const Error& e) {
  return isTypeError(e) && e.message().ends_with(" into a record");
}

// "json: ... at offset N": N must point into the input.
void checkOffset(const Error& e, size_t size) {
  const std::string& m = e.message();
  size_t at = m.rfind(" at offset ");
  if (at == std::string::npos) return;
  Check(std::stoull(m.substr(at + 11)) < size, "error offset inside the input: " + m);
}

// `syntax_ok`: the reader found no syntax error; `valid`: the grammar's verdict.
void checkVerdict(bool syntax_ok, bool valid, const Status& st, std::string_view what) {
  if (syntax_ok == valid) return;
  Fail(std::string(what) + (valid ? " refused valid JSON: " + st.error().message()
                                  : " accepted text that is not JSON"));
}

void checkRoundTrip(const Record& rec) {
  for (auto style : {json::Writer::Style::kCompact, json::Writer::Style::kIndented}) {
    std::string text = write(rec, style);
    Record again;
    Status st = json::Decode(text, fieldsOf(again));
    if (!st) Fail("written record does not decode: " + st.error().message() + "\n" + text);
    Check(again == rec, "written record decodes to a different record:\n" + text);
  }
}

}  // namespace
}  // namespace velm::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace velm;
  using namespace velm::fuzz;
  const std::string_view text = AsText(data, size);

  Record rec;
  Status st = json::Decode(text, fieldsOf(rec));
  const bool syntax_ok = st || isTypeError(st.error());
  if (!syntax_ok) checkOffset(st.error(), size);
  size_t depth = 0;
  const size_t first_end = JsonValueEnd(text, &depth);
  const bool nests_too_deep = depth > json::kMaxDepth;
  checkVerdict(syntax_ok, IsJsonDocument(text) && !nests_too_deep, st, "Decode");
  if (!syntax_ok || (!st && isRootTypeError(st.error()))) {
    Record fresh;
    Check(rec == fresh, "a document refused as a whole set fields: " + st.error().message());
  }

  {
    Record first;
    Status st_first = json::DecodeFirst(text, fieldsOf(first));
    const bool first_ok = st_first || isTypeError(st_first.error());
    checkVerdict(first_ok, first_end != std::string_view::npos && !nests_too_deep, st_first,
                 "DecodeFirst");
  }

  if (syntax_ok) {
    Record first;
    Status st_first = json::DecodeFirst(text, fieldsOf(first));
    Check(st_first.has_value() == st.has_value() &&
              (st || st_first.error().message() == st.error().message()) && first == rec,
          "DecodeFirst differs from Decode on a valid document");
    // After a complete object nothing can change what the first value was.
    size_t start = text.find_first_not_of(" \t\r\n");
    if (start != std::string_view::npos && text[start] == '{') {
      Record tailed;
      std::string with_tail = std::string(text) + "}{]\"x";
      Status st_tail = json::DecodeFirst(with_tail, fieldsOf(tailed));
      Check(st_tail.has_value() == st.has_value() && tailed == rec,
            "DecodeFirst depends on what follows the first value");
    }
  }

  if (st) checkRoundTrip(rec);
  return 0;
}
