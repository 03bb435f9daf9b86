// JSON input with the agent's reading rules, decoding one document straight into a record whose
// fields the caller registers by key:
//
//   Config c;
//   Status st = json::Decode(text, [&](json::ObjectReader& r) {
//     r.Text("api_url", &c.APIURL);
//     r.Int("poll_seconds", &c.PollSeconds);
//     r.ObjectList("commands", &c.Commands, [](json::ObjectReader& e, Command& cmd) {
//       e.Text("id", &cmd.ID);
//     });
//   });
//
// Rules: the input must be valid JSON, else a syntax error comes back before any field is set.
// Object members are visited in document order and matched to a registered key exactly, else
// without regard to case (Unicode simple case folding: "API_URL", and "public_\u212Aey" with the
// Kelvin sign, match "api_url" and "public_key"); unknown keys are ignored; a later duplicate
// wins. A missing key or null leaves a field as it was (null makes a list or map absent). Integer
// fields take only whole numbers that fit int64, written without fraction or exponent ("-0" is 0;
// 15.5, 1e3 and "15" are type errors); numbers of any size are valid JSON where nobody reads them.
// A value of the wrong type leaves its field as it was; the first such error is returned after
// the rest of the document was decoded. Bytes of invalid UTF-8 inside strings become U+FFFD, one
// per byte; so does an escaped surrogate that is not half of a pair. Arrays and objects may nest
// kMaxDepth levels deep.
#pragma once

#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "internal/json/json_document.h"
#include "internal/platform/error.h"

namespace velm::json {

class Binder;

// The JSON type a registered field takes.
enum class FieldType : uint8_t {
  kText,
  kInt,
  kBool,
  kTextList,
  kIntMap,
  kTextMap,
  kObject,
  kObjectList,
};

// The name type errors give a field type: "string", "integer", "bool", "list of strings",
// "map of integers", "map of strings", "object", "list of objects".
std::string_view FieldTypeName(FieldType type);

// One registered field: its key as registered and the type it takes.
struct FieldInfo {
  std::string key;
  FieldType type;
  bool operator==(const FieldInfo&) const = default;
};

class ObjectReader {
 public:
  ObjectReader(const ObjectReader&) = delete;
  ObjectReader& operator=(const ObjectReader&) = delete;

  // Registration of the fields of the object being decoded. The pointers must stay valid until
  // the decoding call returns. Registering a key twice keeps the first registration.

  // A JSON string.
  void Text(std::string_view key, std::string* out);
  // A whole JSON number in int64 range.
  void Int(std::string_view key, int64_t* out);
  // true or false.
  void Bool(std::string_view key, bool* out);
  // An array of strings; null makes it absent. A bad element becomes "" and is a type error.
  void TextList(std::string_view key, std::optional<std::vector<std::string>>* out);
  // Objects with integer or string values. The map is replaced by the members of the value; null
  // makes it absent. A member with a null value is stored as 0 or ""; one with a value of the
  // wrong type too, and that is a type error.
  void IntMap(std::string_view key, std::optional<std::map<std::string, int64_t>>* out);
  void TextMap(std::string_view key, std::optional<std::map<std::string, std::string>>* out);
  // A nested record: `fields` registers its fields when the key is met with an object value.
  // Members of a repeated key are decoded over the same record.
  void Object(std::string_view key, std::function<void(ObjectReader&)> fields);
  // An array of records: `out` is cleared when the key is met with an array or null, then one
  // element is appended per object or null element and handed to `fields`, which registers its
  // fields. A null element stays as appended. Any other element is a type error and is not
  // stored. An array of more than `max_elements` elements is an error of its own, "json: field
  // <path> holds more than <max_elements> elements", and leaves `out` empty: none of its
  // elements is looked at, so a long list of hostile elements costs no record.
  template <typename T>
  void ObjectList(std::string_view key, std::vector<T>* out,
                  std::type_identity_t<std::function<void(ObjectReader&, T&)>> fields,
                  size_t max_elements = std::numeric_limits<size_t>::max()) {
    addList(
        key, [out] { out->clear(); },
        [out, fields = std::move(fields)](ObjectReader& r) { fields(r, out->emplace_back()); },
        max_elements);
  }

 private:
  friend class Binder;

  friend std::vector<FieldInfo> RegisteredFields(const std::function<void(ObjectReader&)>&);

  // Decodes the value at node `value` of the document into the registered target.
  using Bind = std::function<void(Binder&, size_t value, const std::string& path)>;
  struct Field {
    std::string key;
    FieldType type;
    std::string path;  // dotted keys from the root, for error messages
    Bind bind;
  };

  explicit ObjectReader(std::string path) : path_(std::move(path)) {}
  void add(std::string_view key, FieldType type, Bind bind);
  void addList(std::string_view key, std::function<void()> reset,
               std::function<void(ObjectReader&)> element, size_t max_elements);

  std::string path_;  // dotted keys of the enclosing records and a final dot, or empty
  std::vector<Field> fields_;
};

// Decodes `text`, which must be exactly one JSON value with optional white space around it, into
// the record whose fields `fields` registers. The value must be an object (null sets nothing).
// Errors: syntax (kUnexpectedEnd for empty or truncated input, else "json: ..." naming the byte
// offset, see ParseDocument), nothing set; or the first type error ("json: cannot decode ...
// into field ..."), with everything else decoded.
[[nodiscard]] Status Decode(std::string_view text,
                            const std::function<void(ObjectReader&)>& fields);

// Like Decode, but reads only the first JSON value of `text` and ignores whatever follows it.
[[nodiscard]] Status DecodeFirst(std::string_view text,
                                 const std::function<void(ObjectReader&)>& fields);

// The fields that `fields` registers on a record, in registration order (a key registered twice
// once), without decoding anything: tools that describe or check a file take its keys from the
// same registration that reads it. Nested records are not entered.
[[nodiscard]] std::vector<FieldInfo> RegisteredFields(
    const std::function<void(ObjectReader&)>& fields);

// The index of the entry of `fields` that an object member named `key` (as decoded) is read
// into, by Decode's rule: the key registered exactly so, else the first one equal to it without
// regard to case. None for a key the record does not have.
[[nodiscard]] std::optional<size_t> MatchKey(std::span<const FieldInfo> fields,
                                             std::string_view key);

// What Decode would refuse in value node `value` of `doc` for a field of `type`: the node at
// fault (the value itself, or an element or member of a list or map), the type wanted there and
// what the node holds ("number 15.5", "string"). None when the value decodes; null is taken
// everywhere. The members of a nested record are not looked at.
struct Mismatch {
  size_t node;
  std::string_view want;
  std::string got;
};
[[nodiscard]] std::optional<Mismatch> FindMismatch(const Document& doc, size_t value,
                                                   FieldType type);

// The value of a number as an integer field reads it (`written` as in the document): a whole
// number in int64 range written without fraction or exponent; none otherwise.
[[nodiscard]] std::optional<int64_t> WholeNumber(std::string_view written);

}  // namespace velm::json
