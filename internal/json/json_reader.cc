/*
 * Binds a parsed JSON document to record fields that callers register on an ObjectReader, and
 * offers the same matching and type rules to tools that inspect a document without decoding it.
 * decode parses the text into a Document first, then a Binder walks its node array: for each
 * object it runs the caller's registration on a fresh ObjectReader, matches each member key to a
 * registered field, and calls that field's Bind closure, which calls back into the Binder method
 * for its type. Nested records and list elements get their own readers with a dotted path prefix,
 * and they register their fields only when their value is met. The Binder keeps only the first
 * type error and goes on decoding. RegisteredFields, MatchKey, FindMismatch and WholeNumber apply
 * the same rules without binding anything.
 */
#include "internal/json/json_reader.h"

#include <charconv>

#include "internal/json/case_fold.h"
#include "internal/platform/format.h"

namespace velm::json {
namespace {

// Only numbers show their text in describe, so only they need a cap: a 60-digit number shows its
// first 40 digits followed by "...".
constexpr size_t kNumberShownLength = 40;  // longer number texts are cut in messages

// true and false both name "bool", so an error reads the same for either literal; the return after
// the switch covers a value outside the enumerators.
std::string_view kindName(Kind kind) {
  switch (kind) {
    case Kind::kNull:
      return "null";
    case Kind::kFalse:
    case Kind::kTrue:
      return "bool";
    case Kind::kNumber:
      return "number";
    case Kind::kString:
      return "string";
    case Kind::kArray:
      return "array";
    case Kind::kObject:
      return "object";
  }
  return "value";
}

// What value node `v` holds, as type errors name it: "string", "number 15.5", ...
std::string describe(const Document& doc, size_t v) {
  // Kinds other than number give just their name; a number adds its written text, so 15.5 gives
  // "number 15.5", not a reformatted value.
  const Kind kind = doc.KindOf(v);
  std::string got(kindName(kind));
  if (kind == Kind::kNumber) {
    const std::string_view number = doc.Written(v);
    got += ' ';
    got += number.substr(0, kNumberShownLength);
    if (number.size() > kNumberShownLength) got += "...";
  }
  return got;
}

// The field of `fields` that `key` names, by Decode's rule. `T` has a `key`.
template <typename T>
std::optional<size_t> matchKey(std::span<T> fields, std::string_view key) {
  // Two passes, so an exact key anywhere wins over an earlier field that only folds to it: with
  // fields Mode and mode, key "mode" gives 1, and "MODE" gives 0 because it has no exact match and
  // Mode is the first field that folds to it.
  for (size_t i = 0; i < fields.size(); ++i) {
    if (fields[i].key == key) return i;
  }
  for (size_t i = 0; i < fields.size(); ++i) {
    if (EqualFold(fields[i].key, key)) return i;
  }
  return std::nullopt;
}

// ASCII without escapes: the text of a string that is its value.
bool isPlainAscii(std::string_view s) {
  // For such text the written bytes already are the decoded key, so members can compare Written
  // directly; any byte from 0x80 up or a backslash sends the key through String for decoding.
  for (char c : s) {
    if (static_cast<unsigned char>(c) >= 0x80 || c == '\\') return false;
  }
  return true;
}

// The entry of `key`, created empty when missing. Maps we write come back in key order, so the
// end is tried first: a large replay store then decodes without a search per id.
template <typename Map>
typename Map::mapped_type& mapEntry(Map& map, std::string key) {
  // A key greater than the last is appended with a hint at end, which needs no search; any other
  // key, a repeated one included, goes through try_emplace, which returns the existing entry for a
  // duplicate instead of adding a second.
  if (map.empty() || map.rbegin()->first < key) {
    return map.emplace_hint(map.end(), std::move(key), typename Map::mapped_type{})->second;
  }
  return map.try_emplace(std::move(key)).first->second;
}

}  // namespace

// Walks the tree of a valid document along the registered fields. Values nobody registered are
// stepped over whole; the recursion follows only registered records, whose nesting the document's
// depth limit bounds as well.
class Binder {
 public:
  // Holds a reference only: the Document must outlive the Binder, which decode ensures by binding
  // within the same call.
  explicit Binder(const Document& doc) : doc_(doc) {}

  // Node 0 is the root. Null is accepted with nothing set; a kind other than object or null fails
  // at once, before any registration runs. Type errors found inside are returned only after the
  // whole root object has been walked.
  Status root(const std::function<void(ObjectReader&)>& fields) {
    const Kind kind = doc_.KindOf(0);
    if (kind == Kind::kObject) {
      // The empty prefix makes top-level field paths the bare key, such as "api_url".
      ObjectReader reader("");
      fields(reader);
      members(0, reader);
    } else if (kind != Kind::kNull) {
      return std::unexpected(
          Error("json: cannot decode " + std::string(kindName(kind)) + " into a record"));
    }
    if (error_) return std::unexpected(*error_);
    return Ok();
  }

  // Null and a wrong type both leave *out as it was; only the wrong type records an error.
  void text(size_t v, std::string* out, const std::string& path) {
    if (kind(v) == Kind::kString) {
      *out = doc_.String(v);
    } else if (kind(v) != Kind::kNull) {
      typeError(v, path, FieldTypeName(FieldType::kText));
    }
  }

  void integer(size_t v, int64_t* out, const std::string& path) {
    if (kind(v) == Kind::kNull) return;
    std::optional<int64_t> n;
    // A non-number leaves n empty, so the single error path below covers strings, arrays and
    // numbers that WholeNumber refuses, such as 15.5 or 9223372036854775808.
    if (kind(v) == Kind::kNumber) n = WholeNumber(doc_.Written(v));
    if (n) {
      *out = *n;
    } else {
      typeError(v, path, FieldTypeName(FieldType::kInt));
    }
  }

  void boolean(size_t v, bool* out, const std::string& path) {
    if (kind(v) == Kind::kTrue || kind(v) == Kind::kFalse) {
      *out = kind(v) == Kind::kTrue;
    } else if (kind(v) != Kind::kNull) {
      typeError(v, path, FieldTypeName(FieldType::kBool));
    }
  }

  void textList(size_t v, std::optional<std::vector<std::string>>* out, const std::string& path) {
    if (kind(v) == Kind::kNull) {
      // Null makes the list absent, not empty.
      out->reset();
    } else if (kind(v) != Kind::kArray) {
      typeError(v, path, FieldTypeName(FieldType::kTextList));
    } else {
      // emplace replaces any earlier list with an empty one, so a repeated key does not append to
      // the earlier value.
      std::vector<std::string>& list = out->emplace();
      // Elements start at v+1, and each Next jumps over the previous element's whole subtree up to
      // Next(v), the end of the array. Each element first gets an empty string; a non-string
      // leaves it there and records the error, so ["a",1,null,"b"] gives a, "", "", b.
      for (size_t e = v + 1; e < doc_.Next(v); e = doc_.Next(e))
        text(e, &list.emplace_back(), path);
    }
  }

  // A map of T, each member's value read by `entry` (text or integer).
  template <typename T>
  void map(size_t v, std::optional<std::map<std::string, T>>* out, const std::string& path,
           std::string_view want, void (Binder::*entry)(size_t, T*, const std::string&)) {
    if (kind(v) == Kind::kNull) {
      out->reset();
    } else if (kind(v) != Kind::kObject) {
      typeError(v, path, want);
    } else {
      // A repeated key replaces the whole map, like any other value.
      std::map<std::string, T>& m = out->emplace();
      // Members come in pairs: k is the key node and k+1 its value, so the next key is Next(k+1).
      // Resetting the entry to T{} makes a repeated member take the later value, and a member with
      // null or a wrong type stays 0 or "": {"b":2,"a":"bad","b":5} gives a=0 and b=5.
      for (size_t k = v + 1; k < doc_.Next(v); k = doc_.Next(k + 1)) {
        T& value = mapEntry(m, doc_.String(k));
        value = T{};
        (this->*entry)(k + 1, &value, path);
      }
    }
  }

  void object(size_t v, const std::function<void(ObjectReader&)>& fields, const std::string& path) {
    if (kind(v) == Kind::kObject) {
      // The dot extends the prefix, so field count under sub reports as "sub.count". fields runs
      // again each time the key is met and registers onto the same record, so a repeated key
      // decodes over what the first one set.
      ObjectReader reader(path + ".");
      fields(reader);
      members(v, reader);
    } else if (kind(v) != Kind::kNull) {
      typeError(v, path, FieldTypeName(FieldType::kObject));
    }
  }

  void objectList(size_t v, const std::function<void()>& reset,
                  const std::function<void(ObjectReader&)>& element, size_t max_elements,
                  const std::string& path) {
    // The type is checked before reset, so a value of the wrong type leaves the earlier list
    // intact.
    if (kind(v) != Kind::kNull && kind(v) != Kind::kArray) {
      typeError(v, path, FieldTypeName(FieldType::kObjectList));
      return;
    }
    // Null and an array both clear the list first; null then stops with the list empty.
    reset();
    if (kind(v) == Kind::kNull) return;
    // Counted before anything is stored: a record per element of a hostile list would cost a
    // hundred times the bytes of its text.
    size_t count = 0;
    // With max_elements 3, the fourth element ends the count with an error and the list stays
    // cleared. Next skips nested arrays whole, so each counts as one element.
    for (size_t e = v + 1; e < doc_.Next(v); e = doc_.Next(e)) {
      if (++count > max_elements) {
        firstError(Error("json: field " + Quote(path) + " holds more than " +
                         std::to_string(max_elements) + " elements"));
        return;
      }
    }
    for (size_t e = v + 1; e < doc_.Next(v); e = doc_.Next(e)) {
      // The type first: an element that is not a record must not cost one.
      if (kind(e) != Kind::kObject && kind(e) != Kind::kNull) {
        typeError(e, path, FieldTypeName(FieldType::kObject));
        continue;
      }
      // One reader per element: registering the next element may move the previous ones.
      ObjectReader reader(path + ".");
      element(reader);
      // A null element keeps the default record just appended; only an object has members to bind.
      if (kind(e) == Kind::kObject) members(e, reader);
    }
  }

 private:
  Kind kind(size_t v) const { return doc_.KindOf(v); }

  // decoded_key is reused across members, so only keys that need decoding copy. A key that matches
  // no field is skipped, with Next(k+1) jumping over its value however deep it goes.
  void members(size_t object, ObjectReader& reader) {
    std::string decoded_key;
    for (size_t k = object + 1; k < doc_.Next(object); k = doc_.Next(k + 1)) {
      // Keys are compared as decoded; most are plain ASCII and need no copy.
      std::string_view key = doc_.Written(k);
      if (!isPlainAscii(key)) {
        decoded_key = doc_.String(k);
        key = decoded_key;
      }
      if (std::optional<size_t> i = matchKey(std::span(reader.fields_), key)) {
        ObjectReader::Field& field = reader.fields_[*i];
        // field.path was fixed at registration from the reader's prefix and the registered key, so
        // errors name "api_url" even for a member written API_URL.
        field.bind(*this, k + 1, field.path);
      }
    }
  }

  // Only the first error is kept; decoding goes on.
  void firstError(Error error) {
    if (!error_) error_ = std::move(error);
  }

  void typeError(size_t v, const std::string& path, std::string_view want) {
    // Returning early keeps the first error and spares building describe text for the later ones.
    if (error_) return;
    error_ = Error("json: cannot decode " + describe(doc_, v) + " into field " + Quote(path) +
                   " (" + std::string(want) + ")");
  }

  const Document& doc_;
  std::optional<Error> error_;
};

namespace {

Status decode(std::string_view text, bool whole, const std::function<void(ObjectReader&)>& fields) {
  // A syntax error returns here before any registration runs, so no field is set; the Document
  // stays alive until the Binder returns, which the reference held in Binder needs.
  ErrorOr<Document> doc = ParseDocument(text, whole);
  if (!doc) return std::unexpected(doc.error());
  return Binder(*doc).root(fields);
}

}  // namespace

// A repeated key keeps its first registration. The path joins the reader's prefix and the key, so
// prefix "items." and key "at" give "items.at".
void ObjectReader::add(std::string_view key, FieldType type, Bind bind) {
  for (const Field& f : fields_) {
    if (f.key == key) return;
  }
  fields_.push_back({std::string(key), type, path_ + std::string(key), std::move(bind)});
}

void ObjectReader::addList(std::string_view key, std::function<void()> reset,
                           std::function<void(ObjectReader&)> element, size_t max_elements) {
  // The reset and element closures and the limit move into the Bind, which hands them to
  // Binder::objectList when the key is met.
  add(key, FieldType::kObjectList,
      [reset = std::move(reset), element = std::move(element), max_elements](
          Binder& b, size_t v, const std::string& path) {
        b.objectList(v, reset, element, max_elements, path);
      });
}

void ObjectReader::Text(std::string_view key, std::string* out) {
  // Each typed registration captures only the target pointer; its closure calls the Binder method
  // of its type with the node and path when the key is met.
  add(key, FieldType::kText,
      [out](Binder& b, size_t v, const std::string& path) { b.text(v, out, path); });
}

void ObjectReader::Int(std::string_view key, int64_t* out) {
  add(key, FieldType::kInt,
      [out](Binder& b, size_t v, const std::string& path) { b.integer(v, out, path); });
}

void ObjectReader::Bool(std::string_view key, bool* out) {
  add(key, FieldType::kBool,
      [out](Binder& b, size_t v, const std::string& path) { b.boolean(v, out, path); });
}

void ObjectReader::TextList(std::string_view key, std::optional<std::vector<std::string>>* out) {
  add(key, FieldType::kTextList,
      [out](Binder& b, size_t v, const std::string& path) { b.textList(v, out, path); });
}

void ObjectReader::IntMap(std::string_view key,
                          std::optional<std::map<std::string, int64_t>>* out) {
  add(key, FieldType::kIntMap, [out](Binder& b, size_t v, const std::string& path) {
    // Binder::integer reads each member value, so map values follow the same whole-number rule as
    // an Int field.
    b.map(v, out, path, FieldTypeName(FieldType::kIntMap), &Binder::integer);
  });
}

void ObjectReader::TextMap(std::string_view key,
                           std::optional<std::map<std::string, std::string>>* out) {
  add(key, FieldType::kTextMap, [out](Binder& b, size_t v, const std::string& path) {
    // Binder::text reads each member value, so a non-string member stays "" and is a type error.
    b.map(v, out, path, FieldTypeName(FieldType::kTextMap), &Binder::text);
  });
}

void ObjectReader::Object(std::string_view key, std::function<void(ObjectReader&)> fields) {
  add(key, FieldType::kObject,
      [fields = std::move(fields)](Binder& b, size_t v, const std::string& path) {
        b.object(v, fields, path);
      });
}

Status Decode(std::string_view text, const std::function<void(ObjectReader&)>& fields) {
  // whole requires nothing but white space after the value; DecodeFirst passes false and ignores
  // what follows.
  return decode(text, /*whole=*/true, fields);
}

Status DecodeFirst(std::string_view text, const std::function<void(ObjectReader&)>& fields) {
  return decode(text, /*whole=*/false, fields);
}

// These names close type errors in parentheses and fill Mismatch::want.
std::string_view FieldTypeName(FieldType type) {
  switch (type) {
    case FieldType::kText:
      return "string";
    case FieldType::kInt:
      return "integer";
    case FieldType::kBool:
      return "bool";
    case FieldType::kTextList:
      return "list of strings";
    case FieldType::kIntMap:
      return "map of integers";
    case FieldType::kTextMap:
      return "map of strings";
    case FieldType::kObject:
      return "object";
    case FieldType::kObjectList:
      return "list of objects";
  }
  return "value";
}

std::vector<FieldInfo> RegisteredFields(const std::function<void(ObjectReader&)>& fields) {
  // The registration runs on a reader that is never bound, so no target is written; Object and
  // ObjectList callbacks run only when a value is met, so nested fields are not listed.
  ObjectReader reader("");
  fields(reader);
  std::vector<FieldInfo> out;
  for (const ObjectReader::Field& f : reader.fields_) out.push_back({f.key, f.type});
  return out;
}

std::optional<size_t> MatchKey(std::span<const FieldInfo> fields, std::string_view key) {
  // The two-pass rule that decoding uses, applied to FieldInfo entries instead of registered
  // fields.
  return matchKey(fields, key);
}

std::optional<Mismatch> FindMismatch(const Document& doc, size_t value, FieldType type) {
  const Kind kind = doc.KindOf(value);
  // Null is accepted for every type, because Decode leaves scalars unchanged on null and clears
  // lists and maps.
  if (kind == Kind::kNull) return std::nullopt;
  // The first element or member that its own type refuses.
  auto firstInside = [&](size_t first, bool members, FieldType element) -> std::optional<Mismatch> {
    // For maps e is a key node and e+1 its value, as in Binder::map; for lists e is the element
    // itself. The first refused inner node is returned, not the container.
    for (size_t e = first; e < doc.Next(value); e = doc.Next(members ? e + 1 : e)) {
      if (auto m = FindMismatch(doc, members ? e + 1 : e, element)) return m;
    }
    return std::nullopt;
  };
  switch (type) {
    case FieldType::kText:
      if (kind == Kind::kString) return std::nullopt;
      break;
    case FieldType::kInt:
      if (kind == Kind::kNumber && WholeNumber(doc.Written(value))) return std::nullopt;
      break;
    case FieldType::kBool:
      if (kind == Kind::kTrue || kind == Kind::kFalse) return std::nullopt;
      break;
    case FieldType::kTextList:
      if (kind == Kind::kArray) return firstInside(value + 1, false, FieldType::kText);
      break;
    case FieldType::kIntMap:
      if (kind == Kind::kObject) return firstInside(value + 1, true, FieldType::kInt);
      break;
    case FieldType::kTextMap:
      if (kind == Kind::kObject) return firstInside(value + 1, true, FieldType::kText);
      break;
    case FieldType::kObject:
      if (kind == Kind::kObject) return std::nullopt;
      break;
    case FieldType::kObjectList:
      // Elements are checked as kObject, which accepts null and any object without entering its
      // members: [{},null,3] reports the node of 3 as wanting "object".
      if (kind == Kind::kArray) return firstInside(value + 1, false, FieldType::kObject);
      break;
  }
  // Every refused kind ends here, with the value itself as the node at fault.
  return Mismatch{.node = value, .want = FieldTypeName(type), .got = describe(doc, value)};
}

std::optional<int64_t> WholeNumber(std::string_view written) {
  // A fraction or exponent is refused even when the value is whole, so 15.0 and 1e3 fail.
  if (written.find_first_of(".eE") != std::string_view::npos) return std::nullopt;
  int64_t v;
  auto [end, ec] = std::from_chars(written.data(), written.data() + written.size(), v);
  // from_chars reports a value beyond int64 as an error, so 9223372036854775808 fails, and
  // leftover characters fail too; "-0" parses to 0.
  if (ec != std::errc() || end != written.data() + written.size()) return std::nullopt;
  return v;
}

}  // namespace velm::json
