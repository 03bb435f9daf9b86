#include "internal/platform/json_reader.h"

#include <rapidjson/encodings.h>
#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>

#include <cctype>
#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <memory>

#include "internal/platform/format.h"
#include "internal/platform/json_parser_input.h"

namespace velm::json {
namespace {

// Every error text of the reader is formed here.
constexpr std::string_view kInString = "in string literal";
constexpr std::string_view kAfterValue = "after top-level value";
constexpr std::string_view kNumberOutOfRange = "number out of range";
constexpr std::string_view kBadEscape = "invalid escape in string literal";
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

// Escapes decode to UTF-8 through this encoding. An escaped low surrogate that is not part of a
// pair becomes U+FFFD instead of an invalid three-byte sequence (an unpaired high one is rewritten
// to U+FFFD before parsing, because the parser would refuse it).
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
    case kParseErrorNumberTooBig:  // not after the rewrite: such numbers become stand-ins
      return syntaxError(kNumberOutOfRange, offset);
    case kParseErrorStringEscapeInvalid:
    case kParseErrorStringUnicodeEscapeInvalidHex:
    case kParseErrorStringUnicodeSurrogateInvalid:
      if (text[offset] != '\\') return invalidCharacter(text, offset, kInString);
      if (isCutEscape(text.substr(offset))) return unexpectedEnd();
      return syntaxError(kBadEscape, offset);
    default:
      return invalidCharacter(text, offset);
  }
}

// Iterative: nesting depth is bounded by memory, not by the stack. Numbers as text: integer
// fields must see exactly what was written. Stop when done: what follows the value is checked
// here, because a NUL byte reads as the end of the stream.
constexpr unsigned kParseFlags = rapidjson::kParseIterativeFlag |
                                 rapidjson::kParseNumbersAsStringsFlag |
                                 rapidjson::kParseStopWhenDoneFlag;

// Runs the parser over the first value of `input` with `handler`. With `whole`, only white space
// may follow the value. Messages quote the original text; offsets are the same in both.
// `code` receives the parser's own error code.
template <typename Handler>
Status parse(const ParserInput& input, bool whole, Handler& handler,
             rapidjson::ParseErrorCode* code = nullptr) {
  const std::string_view text = input.original;
  rapidjson::MemoryStream stream(input.text().data(), input.text().size());
  rapidjson::GenericReader<LenientUtf8, LenientUtf8> reader;
  rapidjson::ParseResult result = reader.Parse<kParseFlags>(stream, handler);
  if (code != nullptr) *code = result.Code();
  if (result.IsError()) return std::unexpected(parseError(text, result.Code(), result.Offset()));
  if (whole) {
    size_t i = stream.Tell();
    while (i < text.size() &&
           (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r')) {
      ++i;
    }
    if (i < text.size()) return std::unexpected(invalidCharacter(text, i, kAfterValue));
  }
  return Ok();
}

enum class Kind { kNull, kBool, kNumber, kString, kArray, kObject };

// One value as the parser reports it; containers only by their start.
struct Value {
  Kind kind;
  std::string_view text = {};  // number as written, or string bytes as decoded
  bool flag = false;           // of a bool
};

std::string_view kindName(Kind kind) {
  switch (kind) {
    case Kind::kNull:
      return "null";
    case Kind::kBool:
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

bool isContainer(const Value& v) { return v.kind == Kind::kArray || v.kind == Kind::kObject; }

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

std::optional<int64_t> wholeNumber(std::string_view text) {
  if (text.find_first_of(".eE") != std::string_view::npos) return std::nullopt;
  int64_t v;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

std::optional<double> finiteNumber(std::string_view number) {
  // strtod with the C locale whatever the process locale; underflow to 0 or a subnormal is fine.
  static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", nullptr);
  const std::string text(number);
  char* end = nullptr;
  const double v = strtod_l(text.c_str(), &end, c_locale);
  if (end != text.c_str() + text.size() || std::isinf(v)) return std::nullopt;
  return v;
}

}  // namespace

// The second pass, over a document already known to be valid: values go straight into the
// registered fields as the parser reports them, and subtrees nobody registered are skipped by
// counting their depth, so memory stays proportional to the nesting of registered records.
class Binder {
 public:
  Binder(const std::function<void(ObjectReader&)>& root_fields,
         const std::vector<ParserInput::Number>& rewritten_numbers)
      : root_fields_(root_fields), rewritten_numbers_(rewritten_numbers) {}

  Status result() const {
    if (error_) return std::unexpected(*error_);
    return Ok();
  }

  // The parser's handler interface. Numbers always come as RawNumber.
  bool Null() { return onValue({Kind::kNull}); }
  bool Bool(bool b) { return onValue({Kind::kBool, {}, b}); }
  bool Int(int) { return true; }
  bool Uint(unsigned) { return true; }
  bool Int64(int64_t) { return true; }
  bool Uint64(uint64_t) { return true; }
  bool Double(double) { return true; }
  // A number the parser could not have read comes as a stand-in; its text as written is used.
  bool RawNumber(const char* s, rapidjson::SizeType length, bool) {
    std::string_view number(s, length);
    if (next_rewritten_ < rewritten_numbers_.size() &&
        rewritten_numbers_[next_rewritten_].ordinal == numbers_seen_) {
      number = rewritten_numbers_[next_rewritten_++].original;
    }
    ++numbers_seen_;
    return onValue({Kind::kNumber, number});
  }
  bool String(const char* s, rapidjson::SizeType length, bool) {
    return onValue({Kind::kString, {s, length}});
  }
  bool StartObject() { return onValue({Kind::kObject}); }
  bool StartArray() { return onValue({Kind::kArray}); }
  bool Key(const char* s, rapidjson::SizeType length, bool) {
    if (stack_.empty()) return true;
    Frame& f = stack_.back();
    if (f.type == Frame::kObject) {
      f.field = find(*f.reader, validUtf8(s, length));
    } else if (f.type == Frame::kIntMap || f.type == Frame::kTextMap) {
      f.key = validUtf8(s, length);
    }
    return true;
  }
  bool EndObject(rapidjson::SizeType) { return onEnd(); }
  bool EndArray(rapidjson::SizeType) { return onEnd(); }

 private:
  struct Frame {
    enum Type { kSkip, kObject, kTextList, kIntMap, kTextMap, kObjectList } type;
    std::string path{};                      // the field, for error messages
    size_t skip_depth = 0;                   // kSkip: containers open inside the skipped one
    std::unique_ptr<ObjectReader> reader{};  // kObject: stable, `field` points into it
    ObjectReader::Field* field = nullptr;    // kObject: target of the current member, if any
    ObjectReader::Target* target = nullptr;  // the other kinds: the registered target
    std::string key{};                       // maps: key of the current member
  };

  static ObjectReader::Field* find(ObjectReader& reader, const std::string& key) {
    for (auto& f : reader.fields_) {
      if (f.key == key) return &f;
    }
    for (auto& f : reader.fields_) {
      if (equalFoldAscii(f.key, key)) return &f;
    }
    return nullptr;
  }

  // The entry of `key`, created empty when missing. Maps we write come back in key order, so the
  // end is tried first: a large replay store then decodes without a search per id.
  template <typename Map>
  static typename Map::mapped_type& mapEntry(Map& map, std::string key) {
    if (map.empty() || map.rbegin()->first < key) {
      return map.emplace_hint(map.end(), std::move(key), typename Map::mapped_type{})->second;
    }
    return map.try_emplace(std::move(key)).first->second;
  }

  void typeError(const Value& v, const std::string& field, std::string_view want) {
    if (error_) return;
    error_ = fieldTypeError(describeValue(kindName(v.kind), v.kind == Kind::kNumber ? v.text : ""),
                            field, want);
  }

  bool onEnd() {
    Frame& f = stack_.back();
    if (f.type == Frame::kSkip && --f.skip_depth > 0) return true;
    stack_.pop_back();
    return true;
  }

  bool onValue(const Value& v) {
    if (!stack_.empty() && stack_.back().type == Frame::kSkip) {
      if (isContainer(v)) ++stack_.back().skip_depth;
      return true;
    }
    // A container nobody took is skipped as a whole.
    if (!dispatch(v) && isContainer(v)) stack_.push_back({.type = Frame::kSkip, .skip_depth = 1});
    return true;
  }

  // Stores `v` where its place in the document says. True when it pushed a frame for a container.
  // Frames are pushed last: a push may move the frame that a reference points to.
  bool dispatch(const Value& v) {
    if (stack_.empty()) return bindRoot(v);
    Frame& f = stack_.back();
    switch (f.type) {
      case Frame::kObject: {
        ObjectReader::Field* field = f.field;
        f.field = nullptr;
        if (field == nullptr) return false;
        return bindField(v, *field, f.reader->path_ + field->key);
      }
      case Frame::kTextList: {
        auto& list = **std::get<std::optional<std::vector<std::string>>*>(*f.target);
        bindText(v, &list.emplace_back(), f.path);
        return false;
      }
      case Frame::kIntMap: {
        auto& map = **std::get<std::optional<std::map<std::string, int64_t>>*>(*f.target);
        int64_t& entry = mapEntry(map, std::move(f.key));
        entry = 0;
        bindInt(v, &entry, f.path);
        return false;
      }
      case Frame::kTextMap: {
        auto& map = **std::get<std::optional<std::map<std::string, std::string>>*>(*f.target);
        std::string& entry = mapEntry(map, std::move(f.key));
        entry.clear();
        bindText(v, &entry, f.path);
        return false;
      }
      case Frame::kObjectList: {
        std::string path = f.path;
        // The element's reader lives only while that element is decoded: registering the
        // next element may move the previous ones.
        std::unique_ptr<ObjectReader> reader(new ObjectReader(path + "."));
        std::get<ObjectReader::List>(*f.target).element(*reader);
        if (v.kind == Kind::kObject) return pushObject(std::move(reader), path);
        if (v.kind != Kind::kNull) typeError(v, path, "object");
        return false;
      }
      case Frame::kSkip:
        break;
    }
    return false;
  }

  bool bindRoot(const Value& v) {
    if (v.kind == Kind::kObject) {
      std::unique_ptr<ObjectReader> reader(new ObjectReader(""));
      root_fields_(*reader);
      return pushObject(std::move(reader), "");
    }
    if (v.kind != Kind::kNull && !error_) error_ = rootTypeError(kindName(v.kind));
    return false;
  }

  bool pushObject(std::unique_ptr<ObjectReader> reader, std::string path) {
    stack_.push_back(
        {.type = Frame::kObject, .path = std::move(path), .reader = std::move(reader)});
    return true;
  }

  bool pushContainer(Frame::Type type, ObjectReader::Target* target, std::string path) {
    stack_.push_back({.type = type, .path = std::move(path), .target = target});
    return true;
  }

  void bindText(const Value& v, std::string* out, const std::string& path) {
    if (v.kind == Kind::kString) {
      *out = validUtf8(v.text.data(), v.text.size());
    } else if (v.kind != Kind::kNull) {
      typeError(v, path, "string");
    }
  }

  void bindInt(const Value& v, int64_t* out, const std::string& path) {
    if (v.kind == Kind::kNull) return;
    std::optional<int64_t> n;
    if (v.kind == Kind::kNumber) n = wholeNumber(v.text);
    if (n) {
      *out = *n;
    } else {
      typeError(v, path, "integer");
    }
  }

  bool bindField(const Value& v, ObjectReader::Field& field, const std::string& path) {
    ObjectReader::Target& t = field.target;
    if (auto* out = std::get_if<std::string*>(&t)) {
      bindText(v, *out, path);
    } else if (auto* out = std::get_if<int64_t*>(&t)) {
      bindInt(v, *out, path);
    } else if (auto* out = std::get_if<bool*>(&t)) {
      if (v.kind == Kind::kBool) {
        **out = v.flag;
      } else if (v.kind != Kind::kNull) {
        typeError(v, path, "bool");
      }
    } else if (auto* out = std::get_if<double*>(&t)) {
      std::optional<double> d;
      if (v.kind == Kind::kNumber) d = finiteNumber(v.text);
      if (d) {
        **out = *d;
      } else if (v.kind != Kind::kNull) {
        typeError(v, path, "number");
      }
    } else if (auto* out = std::get_if<std::optional<std::vector<std::string>>*>(&t)) {
      if (v.kind == Kind::kNull) {
        (*out)->reset();
      } else if (v.kind == Kind::kArray) {
        (*out)->emplace();
        return pushContainer(Frame::kTextList, &t, path);
      } else {
        typeError(v, path, "list of strings");
      }
    } else if (auto* out = std::get_if<std::optional<std::map<std::string, int64_t>>*>(&t)) {
      // A repeated key replaces the whole map, like any other value.
      if (v.kind == Kind::kNull) {
        (*out)->reset();
      } else if (v.kind == Kind::kObject) {
        (*out)->emplace();
        return pushContainer(Frame::kIntMap, &t, path);
      } else {
        typeError(v, path, "map of integers");
      }
    } else if (auto* out = std::get_if<std::optional<std::map<std::string, std::string>>*>(&t)) {
      if (v.kind == Kind::kNull) {
        (*out)->reset();
      } else if (v.kind == Kind::kObject) {
        (*out)->emplace();
        return pushContainer(Frame::kTextMap, &t, path);
      } else {
        typeError(v, path, "map of strings");
      }
    } else if (auto* nested = std::get_if<ObjectReader::Nested>(&t)) {
      if (v.kind == Kind::kObject) {
        std::unique_ptr<ObjectReader> reader(new ObjectReader(path + "."));
        nested->fields(*reader);
        return pushObject(std::move(reader), path);
      }
      if (v.kind != Kind::kNull) typeError(v, path, "object");
    } else if (auto* list = std::get_if<ObjectReader::List>(&t)) {
      if (v.kind == Kind::kNull || v.kind == Kind::kArray) {
        if (list->reset) list->reset();
        if (v.kind == Kind::kArray) return pushContainer(Frame::kObjectList, &t, path);
      } else {
        typeError(v, path, "list of objects");
      }
    }
    return false;
  }

  const std::function<void(ObjectReader&)>& root_fields_;
  const std::vector<ParserInput::Number>& rewritten_numbers_;
  size_t next_rewritten_ = 0;
  size_t numbers_seen_ = 0;
  std::vector<Frame> stack_;
  std::optional<Error> error_;
};

namespace {

// Checks the whole syntax first, so that a broken document sets nothing, then binds.
Status decode(std::string_view text, bool whole, const std::function<void(ObjectReader&)>& fields) {
  // Only a document refused for one of the two kinds of valid JSON the parser cannot read is
  // rewritten, so the usual one costs no extra pass.
  ParserInput input;
  input.original = text;
  rapidjson::BaseReaderHandler<LenientUtf8> validator;
  rapidjson::ParseErrorCode code = rapidjson::kParseErrorNone;
  Status valid = parse(input, whole, validator, &code);
  if (!valid && (code == rapidjson::kParseErrorNumberTooBig ||
                 code == rapidjson::kParseErrorStringUnicodeSurrogateInvalid)) {
    input = PrepareParserInput(text);
    valid = parse(input, whole, validator);
  }
  if (!valid) return valid;
  Binder binder(fields, input.numbers);
  if (Status st = parse(input, /*whole=*/false, binder); !st) return st;
  return binder.result();
}

}  // namespace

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
  return decode(text, /*whole=*/true, fields);
}

Status DecodeFirst(std::string_view text, const std::function<void(ObjectReader&)>& fields) {
  return decode(text, /*whole=*/false, fields);
}

}  // namespace velm::json
