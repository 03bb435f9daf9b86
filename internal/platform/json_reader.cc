#include "internal/platform/json_reader.h"

#include <rapidjson/encodings.h>
#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>

#include <cctype>
#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdlib>

#include "internal/platform/format.h"

namespace velm::json {
namespace {

// Every error text of the reader is formed here.
constexpr std::string_view kInString = "in string literal";
constexpr std::string_view kAfterValue = "after top-level value";
constexpr std::string_view kNumberOutOfRange = "number out of range";
constexpr std::string_view kBadEscape = "invalid escape in string literal";
constexpr std::string_view kBadSurrogate = "invalid UTF-16 surrogate escape";
constexpr size_t kNumberShownLength = 40;  // longer number texts are cut in messages

std::string describeByte(unsigned char c) {
  if (c >= 0x20 && c < 0x7F) return std::string("'") + static_cast<char>(c) + "'";
  static constexpr char kHex[] = "0123456789abcdef";
  return std::string("'\\x") + kHex[c >> 4] + kHex[c & 0xF] + "'";
}

Error unexpectedEnd() { return Error(std::string(kUnexpectedEnd)); }

// "json: invalid escape in string literal at offset 12"
Error syntaxError(std::string_view what, size_t offset) {
  return Error("json: " + std::string(what) + " at offset " + std::to_string(offset));
}

// "json: invalid character 'x' after top-level value at offset 7"
Error invalidCharacter(std::string_view text, size_t offset, std::string_view where = "") {
  std::string what = "invalid character " + describeByte(text[offset]);
  if (!where.empty()) what += " " + std::string(where);
  return syntaxError(what, offset);
}

// `got` is a JSON type name, for numbers followed by the number as written (cut if long).
std::string describeValue(std::string_view kind, std::string_view number_text) {
  std::string got(kind);
  if (!number_text.empty()) {
    got += ' ';
    got += number_text.substr(0, kNumberShownLength);
    if (number_text.size() > kNumberShownLength) got += "...";
  }
  return got;
}

// "json: cannot decode number 15.5 into field "poll_seconds" (integer)"
Error fieldTypeError(const std::string& got, const std::string& field, std::string_view want) {
  return Error("json: cannot decode " + got + " into field " + Quote(field) + " (" +
               std::string(want) + ")");
}

// "json: cannot decode array into a record"
Error rootTypeError(std::string_view kind) {
  return Error("json: cannot decode " + std::string(kind) + " into a record");
}

// Escapes decode to UTF-8 through this encoding. An escaped surrogate that is not part of a pair
// becomes U+FFFD instead of an invalid three-byte sequence (rapidjson itself rejects an unpaired
// high surrogate as a syntax error).
struct LenientUtf8 : rapidjson::UTF8<char> {
  template <typename OutputStream>
  static void Encode(OutputStream& os, unsigned codepoint) {
    if (codepoint >= 0xD800 && codepoint <= 0xDFFF) codepoint = 0xFFFD;
    rapidjson::UTF8<char>::Encode(os, codepoint);
  }
  template <typename OutputStream>
  static void EncodeUnsafe(OutputStream& os, unsigned codepoint) {
    if (codepoint >= 0xD800 && codepoint <= 0xDFFF) codepoint = 0xFFFD;
    rapidjson::UTF8<char>::EncodeUnsafe(os, codepoint);
  }
};

// Strings keep raw bytes as they came; invalid UTF-8 is replaced here, one U+FFFD per bad byte.
std::string validUtf8(const char* data, size_t length) {
  std::string_view s(data, length);
  size_t i = 0;
  while (i < s.size()) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    size_t n;
    if (DecodeRune(s.substr(i), &n) == kInvalidRune) break;
    i += n;
  }
  if (i == s.size()) return std::string(s);
  std::string out(s.substr(0, i));
  while (i < s.size()) {
    size_t n;
    if (DecodeRune(s.substr(i), &n) == kInvalidRune) {
      out += "\xEF\xBF\xBD";
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  return out;
}

}  // namespace

// The parsed document, flat in document order: a container is followed by its descendants, and
// `end` is the index after its last one, so siblings are found without recursion.
enum class Kind : unsigned char { kNull, kFalse, kTrue, kNumber, kString, kArray, kObject };

struct Node {
  Kind kind;
  size_t end;
  std::string key;   // member name, when the parent is an object
  std::string text;  // string value, or the number exactly as written
};

namespace {

class TreeBuilder : public rapidjson::BaseReaderHandler<LenientUtf8, TreeBuilder> {
 public:
  explicit TreeBuilder(std::vector<Node>* nodes) : nodes_(nodes) {}

  bool Null() { return add(Kind::kNull); }
  bool Bool(bool b) { return add(b ? Kind::kTrue : Kind::kFalse); }
  bool RawNumber(const char* s, rapidjson::SizeType length, bool) {
    add(Kind::kNumber);
    nodes_->back().text.assign(s, length);
    return true;
  }
  bool String(const char* s, rapidjson::SizeType length, bool) {
    add(Kind::kString);
    nodes_->back().text = validUtf8(s, length);
    return true;
  }
  bool Key(const char* s, rapidjson::SizeType length, bool) {
    key_ = validUtf8(s, length);
    return true;
  }
  bool StartObject() { return open(Kind::kObject); }
  bool StartArray() { return open(Kind::kArray); }
  bool EndObject(rapidjson::SizeType) { return close(); }
  bool EndArray(rapidjson::SizeType) { return close(); }
  // Never called with numbers parsed as strings; present for the handler concept.
  bool Default() { return add(Kind::kNumber); }

 private:
  bool add(Kind kind) {
    nodes_->push_back({kind, nodes_->size() + 1, std::move(key_), {}});
    key_.clear();
    return true;
  }
  bool open(Kind kind) {
    open_.push_back(nodes_->size());
    return add(kind);
  }
  bool close() {
    (*nodes_)[open_.back()].end = nodes_->size();
    open_.pop_back();
    return true;
  }

  std::vector<Node>* nodes_;
  std::vector<size_t> open_;
  std::string key_;
};

// True when `rest` (starting at a backslash) could still become a valid escape, or a pair of
// \u escapes, if more input followed: the string was cut inside it.
bool isCutEscape(std::string_view rest) {
  size_t i = 0;
  for (int part = 0; part < 2; ++part) {
    if (i == rest.size()) return true;
    if (rest[i++] != '\\') return false;
    if (i == rest.size()) return true;
    if (rest[i++] != 'u') return false;
    for (int h = 0; h < 4; ++h, ++i) {
      if (i == rest.size()) return true;
      if (!std::isxdigit(static_cast<unsigned char>(rest[i]))) return false;
    }
  }
  return false;
}

Error parseError(std::string_view text, rapidjson::ParseErrorCode code, size_t offset) {
  using namespace rapidjson;
  if (offset >= text.size()) return unexpectedEnd();
  switch (code) {
    case kParseErrorStringMissQuotationMark:  // a NUL byte inside the string
      return invalidCharacter(text, offset, kInString);
    case kParseErrorNumberTooBig:
      return syntaxError(kNumberOutOfRange, offset);
    case kParseErrorStringEscapeInvalid:
    case kParseErrorStringUnicodeEscapeInvalidHex:
    case kParseErrorStringUnicodeSurrogateInvalid:
      if (text[offset] != '\\') return invalidCharacter(text, offset, kInString);
      if (isCutEscape(text.substr(offset))) return unexpectedEnd();
      return syntaxError(
          code == kParseErrorStringUnicodeSurrogateInvalid ? kBadSurrogate : kBadEscape, offset);
    default:
      return invalidCharacter(text, offset);
  }
}

ErrorOr<std::vector<Node>> parse(std::string_view text, bool whole) {
  std::vector<Node> nodes;
  TreeBuilder builder(&nodes);
  rapidjson::MemoryStream stream(text.data(), text.size());
  rapidjson::GenericReader<LenientUtf8, LenientUtf8> reader;
  // Iterative: nesting depth is bounded by memory, not by the stack. Numbers as text: integer
  // fields must see exactly what was written. A NUL byte reads as the end of the stream; the
  // offset checks below tell it from the real end.
  constexpr unsigned kFlags = rapidjson::kParseIterativeFlag |
                              rapidjson::kParseNumbersAsStringsFlag |
                              rapidjson::kParseStopWhenDoneFlag;
  rapidjson::ParseResult result = reader.Parse<kFlags>(stream, builder);
  if (result.IsError()) return std::unexpected(parseError(text, result.Code(), result.Offset()));
  if (whole) {
    size_t i = stream.Tell();
    while (i < text.size() &&
           (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r')) {
      ++i;
    }
    if (i < text.size()) return std::unexpected(invalidCharacter(text, i, kAfterValue));
  }
  return nodes;
}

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

bool equalFoldAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

std::optional<int64_t> wholeNumber(const std::string& text) {
  if (text.find_first_of(".eE") != std::string::npos) return std::nullopt;
  int64_t v;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

std::optional<double> finiteNumber(const std::string& text) {
  // strtod with the C locale whatever the process locale; underflow to 0 or a subnormal is fine.
  static locale_t c_locale = newlocale(LC_ALL_MASK, "C", nullptr);
  char* end = nullptr;
  const double v = strtod_l(text.c_str(), &end, c_locale);
  if (end != text.c_str() + text.size() || std::isinf(v)) return std::nullopt;
  return v;
}

}  // namespace

// Walks the parsed document and stores values into the registered fields.
class Binder {
 public:
  explicit Binder(const std::vector<Node>& nodes) : nodes_(nodes) {}

  Status bindRoot(const std::function<void(ObjectReader&)>& fields) {
    if (nodes_.empty() || nodes_[0].kind == Kind::kNull) return Ok();
    if (nodes_[0].kind != Kind::kObject) {
      return std::unexpected(rootTypeError(kindName(nodes_[0].kind)));
    }
    ObjectReader reader("");
    fields(reader);
    bindObject(0, reader);
    if (error_) return std::unexpected(*error_);
    return Ok();
  }

 private:
  void typeError(const Node& value, const std::string& field, std::string_view want) {
    if (error_) return;
    error_ = fieldTypeError(
        describeValue(kindName(value.kind), value.kind == Kind::kNumber ? value.text : ""), field,
        want);
  }

  ObjectReader::Field* find(ObjectReader& reader, const std::string& key) {
    for (auto& f : reader.fields_) {
      if (f.key == key) return &f;
    }
    for (auto& f : reader.fields_) {
      if (equalFoldAscii(f.key, key)) return &f;
    }
    return nullptr;
  }

  void bindObject(size_t index, ObjectReader& reader) {
    for (size_t i = index + 1; i < nodes_[index].end; i = nodes_[i].end) {
      ObjectReader::Field* field = find(reader, nodes_[i].key);
      if (field != nullptr) bindField(i, *field, reader.path_ + field->key);
    }
  }

  // One overload per kind of target; `path` names the field in error messages.
  void bindField(size_t index, ObjectReader::Field& field, const std::string& path) {
    std::visit([&](auto& target) { bind(index, target, path); }, field.target);
  }

  void bind(size_t index, std::string* out, const std::string& path) {
    const Node& n = nodes_[index];
    if (n.kind == Kind::kString) {
      *out = n.text;
    } else if (n.kind != Kind::kNull) {
      typeError(n, path, "string");
    }
  }

  void bind(size_t index, int64_t* out, const std::string& path) {
    const Node& n = nodes_[index];
    if (n.kind == Kind::kNull) return;
    std::optional<int64_t> v;
    if (n.kind == Kind::kNumber) v = wholeNumber(n.text);
    if (v) {
      *out = *v;
    } else {
      typeError(n, path, "integer");
    }
  }

  void bind(size_t index, bool* out, const std::string& path) {
    const Node& n = nodes_[index];
    if (n.kind == Kind::kTrue || n.kind == Kind::kFalse) {
      *out = n.kind == Kind::kTrue;
    } else if (n.kind != Kind::kNull) {
      typeError(n, path, "bool");
    }
  }

  void bind(size_t index, double* out, const std::string& path) {
    const Node& n = nodes_[index];
    if (n.kind == Kind::kNull) return;
    std::optional<double> v;
    if (n.kind == Kind::kNumber) v = finiteNumber(n.text);
    if (v) {
      *out = *v;
    } else {
      typeError(n, path, "number");
    }
  }

  void bind(size_t index, std::optional<std::vector<std::string>>* out, const std::string& path) {
    const Node& n = nodes_[index];
    if (n.kind == Kind::kNull) {
      out->reset();
      return;
    }
    if (n.kind != Kind::kArray) {
      typeError(n, path, "list of strings");
      return;
    }
    out->emplace();
    for (size_t i = index + 1; i < n.end; i = nodes_[i].end) {
      std::string& element = (*out)->emplace_back();
      bind(i, &element, path);
    }
  }

  template <typename V>
  void bindMap(size_t index, std::optional<std::map<std::string, V>>* out, const std::string& path,
               std::string_view want) {
    const Node& n = nodes_[index];
    if (n.kind == Kind::kNull) {
      out->reset();
      return;
    }
    if (n.kind != Kind::kObject) {
      typeError(n, path, want);
      return;
    }
    out->emplace();
    for (size_t i = index + 1; i < n.end; i = nodes_[i].end) {
      // A later duplicate member overwrites; a bad value leaves the entry at its empty value.
      V& element = (**out)[nodes_[i].key];
      element = V{};
      bind(i, &element, path);
    }
  }

  void bind(size_t index, std::optional<std::map<std::string, int64_t>>* out,
            const std::string& path) {
    bindMap(index, out, path, "map of integers");
  }

  void bind(size_t index, std::optional<std::map<std::string, std::string>>* out,
            const std::string& path) {
    bindMap(index, out, path, "map of strings");
  }

  void bind(size_t index, ObjectReader::Nested& nested, const std::string& path) {
    const Node& n = nodes_[index];
    if (n.kind == Kind::kNull) return;
    if (n.kind != Kind::kObject) {
      typeError(n, path, "object");
      return;
    }
    ObjectReader reader(path + ".");
    nested.fields(reader);
    bindObject(index, reader);
  }

  void bind(size_t index, ObjectReader::List& list, const std::string& path) {
    const Node& n = nodes_[index];
    if (n.kind != Kind::kNull && n.kind != Kind::kArray) {
      typeError(n, path, "list of objects");
      return;
    }
    if (list.reset) list.reset();
    if (n.kind == Kind::kNull) return;
    for (size_t i = index + 1; i < n.end; i = nodes_[i].end) {
      // Each element's reader lives only while that element is decoded: registering the next
      // element may move the previous ones.
      ObjectReader reader(path + ".");
      list.element(reader);
      const Node& e = nodes_[i];
      if (e.kind == Kind::kObject) {
        bindObject(i, reader);
      } else if (e.kind != Kind::kNull) {
        typeError(e, path, "object");
      }
    }
  }

  const std::vector<Node>& nodes_;
  std::optional<Error> error_;
};

void ObjectReader::add(std::string_view key, Target target) {
  for (const Field& f : fields_) {
    if (f.key == key) return;
  }
  fields_.push_back({std::string(key), std::move(target)});
}

void ObjectReader::addList(std::string_view key, std::function<void()> reset,
                           std::function<void(ObjectReader&)> element) {
  add(key, List{std::move(reset), std::move(element)});
}

void ObjectReader::Text(std::string_view key, std::string* out) { add(key, out); }
void ObjectReader::Int(std::string_view key, int64_t* out) { add(key, out); }
void ObjectReader::Bool(std::string_view key, bool* out) { add(key, out); }
void ObjectReader::Double(std::string_view key, double* out) { add(key, out); }

void ObjectReader::TextList(std::string_view key, std::optional<std::vector<std::string>>* out) {
  add(key, out);
}

void ObjectReader::IntMap(std::string_view key,
                          std::optional<std::map<std::string, int64_t>>* out) {
  add(key, out);
}

void ObjectReader::TextMap(std::string_view key,
                           std::optional<std::map<std::string, std::string>>* out) {
  add(key, out);
}

void ObjectReader::Object(std::string_view key, std::function<void(ObjectReader&)> fields) {
  add(key, Nested{std::move(fields)});
}

void ObjectReader::ObjectList(std::string_view key, std::function<void(ObjectReader&)> element) {
  addList(key, nullptr, std::move(element));
}

Status Decode(std::string_view text, const std::function<void(ObjectReader&)>& fields) {
  ErrorOr<std::vector<Node>> nodes = parse(text, /*whole=*/true);
  if (!nodes) return std::unexpected(nodes.error());
  return Binder(*nodes).bindRoot(fields);
}

Status DecodeFirst(std::string_view text, const std::function<void(ObjectReader&)>& fields) {
  ErrorOr<std::vector<Node>> nodes = parse(text, /*whole=*/false);
  if (!nodes) return std::unexpected(nodes.error());
  return Binder(*nodes).bindRoot(fields);
}

}  // namespace velm::json
