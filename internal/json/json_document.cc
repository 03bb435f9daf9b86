#include "internal/json/json_document.h"

#include <algorithm>
#include <limits>

#include "internal/platform/format.h"

namespace velm::json {
namespace {

constexpr std::string_view kInString = "in string literal";
constexpr std::string_view kAfterValue = "after top-level value";
constexpr std::string_view kBadEscape = "invalid escape in string literal";
constexpr std::string_view kNumberOutOfRange = "number out of range";
constexpr std::string_view kReplacementCharacter = "\xEF\xBF\xBD";

// What the grammar allowed where a syntax error was found (SyntaxErrorDetail::expected).
constexpr std::string_view kWantValue =
    "a value (object, array, string, number, true, false or null)";
constexpr std::string_view kWantValueNotBracket = "a value: JSON allows no ',' before ']'";
constexpr std::string_view kWantKey = "a key in double quotes";
constexpr std::string_view kWantKeyNotBrace =
    "a key in double quotes: JSON allows no ',' before '}'";
constexpr std::string_view kWantColon = "':' after the key";
constexpr std::string_view kWantObjectNext = "',' or '}'";
constexpr std::string_view kWantArrayNext = "',' or ']'";
constexpr std::string_view kWantDigit = "a digit";
constexpr std::string_view kWantSmallerNumber = "a number within the range of a double";
constexpr std::string_view kWantStringEnd = "'\"' to end the string";
constexpr std::string_view kWantStringEndNoControl =
    "'\"' to end the string (a line break or other control character must be escaped, as \\n)";
constexpr std::string_view kWantEscape =
    "an escape: \\\" \\\\ \\/ \\b \\f \\n \\r \\t or \\u and four hexadecimal digits";
constexpr std::string_view kWantEnd = "the end of the input after the top-level value";
constexpr std::string_view kWantShallower = "fewer nested arrays and objects";

bool isDigit(char c) { return c >= '0' && c <= '9'; }

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool isHighSurrogate(char32_t u) { return u >= 0xD800 && u <= 0xDBFF; }
bool isLowSurrogate(char32_t u) { return u >= 0xDC00 && u <= 0xDFFF; }

// The code unit of the four hex digits of a \u escape that starts at `s[0]`; the caller has
// checked that they are there.
char32_t escapedUnit(std::string_view s) {
  char32_t unit = 0;
  for (size_t i = 2; i < 6; ++i) unit = unit * 16 + static_cast<char32_t>(hexValue(s[i]));
  return unit;
}

// True when `s` starts with a \u escape of a low surrogate.
bool startsWithLowSurrogate(std::string_view s) {
  if (s.size() < 6 || s[0] != '\\' || s[1] != 'u') return false;
  for (size_t i = 2; i < 6; ++i) {
    if (hexValue(s[i]) < 0) return false;
  }
  return isLowSurrogate(escapedUnit(s));
}

void appendUtf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// Decodes the escape at `s[*i]` (a backslash) of a string already checked by the parser.
void appendEscape(std::string_view s, size_t* i, std::string& out) {
  const char e = s[*i + 1];
  if (e != 'u') {
    static constexpr std::string_view kFrom = "\"\\/bfnrt", kTo = "\"\\/\b\f\n\r\t";
    out += kTo[kFrom.find(e)];
    *i += 2;
    return;
  }
  char32_t c = escapedUnit(s.substr(*i));
  *i += 6;
  if (isHighSurrogate(c) && startsWithLowSurrogate(s.substr(*i))) {
    c = 0x10000 + ((c - 0xD800) << 10) + (escapedUnit(s.substr(*i)) - 0xDC00);
    *i += 6;
  } else if (isHighSurrogate(c) || isLowSurrogate(c)) {
    c = 0xFFFD;
  }
  appendUtf8(out, c);
}

// Whether an integer part, read digit by digit into a double, passes 1.7976931348623157e307
// before its last digit: the first version of this reader refused a number so long that was
// cut short ("333...3e") as out of range instead of naming the byte after it, and the message
// stayed. 309 digits reach the limit when the first 308 do; more always do.
bool integerPartBeyondDoubles(std::string_view digits) {
  if (digits.size() != 309) return digits.size() > 309;
  return digits.substr(0, 17) >= "17976931348623157";
}

// An upper bound of the number of values in `text`: the root, and one after each comma, colon or
// opening bracket outside strings (a key or value follows each at most once); and never more than
// a valid text of that size can hold, one value per two bytes (a value and its separator, or the
// two brackets of an empty container). A string full of commas, or a text that fails at its
// second byte, then reserves no more than a valid text of the same size needs.
size_t maxNodes(std::string_view text) {
  size_t n = 1;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == ',' || c == ':' || c == '[' || c == '{') {
      ++n;
    }
  }
  return std::min(n, text.size() / 2 + 1);
}

class Parser {
 public:
  Parser(std::string_view text, std::vector<Node>* nodes, SyntaxErrorDetail* detail)
      : s_(text), nodes_(*nodes), detail_(detail) {}

  // A value after optional white space; `depth` is the number of containers around it.
  Status value(size_t depth, std::string_view expected = kWantValue) {
    skipSpace();
    if (pos_ >= s_.size()) return unexpectedEnd(expected);
    switch (s_[pos_]) {
      case '{':
        return object(depth + 1);
      case '[':
        return array(depth + 1);
      case '"':
        return string();
      case 't':
        return literal("true");
      case 'f':
        return literal("false");
      case 'n':
        return literal("null");
      default:
        if (s_[pos_] == '-' || isDigit(s_[pos_])) return number();
        return invalidCharacter(pos_, "", expected);
    }
  }

  // After the value: only white space may follow.
  Status end() {
    skipSpace();
    if (pos_ < s_.size()) return invalidCharacter(pos_, kAfterValue, kWantEnd);
    return Ok();
  }

 private:
  bool at(char c) const { return pos_ < s_.size() && s_[pos_] == c; }
  bool atDigit() const { return pos_ < s_.size() && isDigit(s_[pos_]); }

  void skipSpace() {
    while (pos_ < s_.size() && isSpace(s_[pos_])) ++pos_;
  }

  void add(size_t offset, size_t length) {
    nodes_.push_back(
        {.offset = static_cast<uint32_t>(offset), .length = static_cast<uint32_t>(length)});
  }

  // At the opening bracket: adds the container's node, whose length `close` sets.
  ErrorOr<size_t> open(size_t depth) {
    if (depth > kMaxDepth) {
      return std::unexpected(syntaxError(
          "nesting deeper than " + std::to_string(kMaxDepth) + " levels", pos_, kWantShallower));
    }
    add(pos_, 0);
    ++pos_;
    skipSpace();
    return nodes_.size() - 1;
  }

  Status close(size_t index) {
    ++pos_;
    nodes_[index].length = static_cast<uint32_t>(nodes_.size() - index - 1);
    return Ok();
  }

  Status array(size_t depth) {
    ErrorOr<size_t> index = open(depth);
    if (!index) return std::unexpected(index.error());
    if (at(']')) return close(*index);
    std::string_view expected = kWantValue;
    while (true) {
      if (Status st = value(depth, expected); !st) return st;
      skipSpace();
      if (at(']')) return close(*index);
      if (!at(',')) return invalidCharacter(pos_, "", kWantArrayNext);
      ++pos_;
      skipSpace();
      if (at(']')) expected = kWantValueNotBracket;
    }
  }

  Status object(size_t depth) {
    ErrorOr<size_t> index = open(depth);
    if (!index) return std::unexpected(index.error());
    if (at('}')) return close(*index);
    std::string_view expected_key = kWantKey;
    while (true) {
      if (!at('"')) return invalidCharacter(pos_, "", expected_key);
      if (Status st = string(); !st) return st;
      skipSpace();
      if (!at(':')) return invalidCharacter(pos_, "", kWantColon);
      ++pos_;
      if (Status st = value(depth); !st) return st;
      skipSpace();
      if (at('}')) return close(*index);
      if (!at(',')) return invalidCharacter(pos_, "", kWantObjectNext);
      ++pos_;
      skipSpace();
      expected_key = at('}') ? kWantKeyNotBrace : kWantKey;
    }
  }

  Status literal(std::string_view word) {
    const size_t start = pos_;
    for (char c : word) {
      if (!at(c)) return invalidCharacter(pos_, "", word);
      ++pos_;
    }
    add(start, word.size());
    return Ok();
  }

  // -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?, of any magnitude.
  Status number() {
    const size_t start = pos_;
    if (at('-')) ++pos_;
    const size_t integer_start = pos_;
    if (at('0')) {
      ++pos_;
    } else if (atDigit()) {
      while (atDigit()) ++pos_;
    } else {
      return invalidCharacter(pos_, "", kWantDigit);
    }
    const std::string_view integer = s_.substr(integer_start, pos_ - integer_start);
    if (at('.')) {
      ++pos_;
      if (!atDigit()) return cutNumber(start, integer);
      while (atDigit()) ++pos_;
    }
    if (at('e') || at('E')) {
      ++pos_;
      if (at('+') || at('-')) ++pos_;
      if (!atDigit()) return cutNumber(start, integer);
      while (atDigit()) ++pos_;
    }
    add(start, pos_ - start);
    return Ok();
  }

  Status cutNumber(size_t start, std::string_view integer) {
    if (integerPartBeyondDoubles(integer))
      return std::unexpected(syntaxError(kNumberOutOfRange, start, kWantSmallerNumber));
    return invalidCharacter(pos_, "", kWantDigit);
  }

  // At the opening quote.
  Status string() {
    const size_t quote = pos_++;
    while (true) {
      if (pos_ >= s_.size()) return unexpectedEnd(kWantStringEnd);
      const auto c = static_cast<unsigned char>(s_[pos_]);
      if (c == '"') break;
      if (c < 0x20) return invalidCharacter(pos_, kInString, kWantStringEndNoControl);
      if (c == '\\') {
        if (Status st = escape(); !st) return st;
      } else {
        ++pos_;
      }
    }
    add(quote, pos_ - quote - 1);
    ++pos_;
    return Ok();
  }

  // At a backslash inside a string.
  Status escape() {
    const size_t start = pos_;
    if (pos_ + 1 >= s_.size()) return unexpectedEnd(kWantEscape);
    const char e = s_[pos_ + 1];
    if (e != 'u') {
      if (std::string_view("\"\\/bfnrt").find(e) == std::string_view::npos) {
        return std::unexpected(syntaxError(kBadEscape, start, kWantEscape));
      }
      pos_ += 2;
      return Ok();
    }
    if (Status st = hexDigits(start); !st) return st;
    const char32_t unit = escapedUnit(s_.substr(pos_ - 6));
    // A high surrogate followed by a \u escape: the two are one escape, whose error is reported
    // at the first backslash. When the second is not a low surrogate, the first stands alone
    // (it decodes to U+FFFD) and the second is read as an escape of its own.
    if (isHighSurrogate(unit) && s_.substr(pos_, 2) == "\\u") {
      const size_t second = pos_;
      if (Status st = hexDigits(start); !st) return st;
      if (!isLowSurrogate(escapedUnit(s_.substr(second)))) pos_ = second;
    }
    return Ok();
  }

  // At a "\u": the four hex digits after it, a bad one reported at `escape_start`.
  Status hexDigits(size_t escape_start) {
    pos_ += 2;
    for (int i = 0; i < 4; ++i, ++pos_) {
      if (pos_ >= s_.size()) return unexpectedEnd(kWantEscape);
      if (hexValue(s_[pos_]) < 0) {
        return std::unexpected(syntaxError(kBadEscape, escape_start, kWantEscape));
      }
    }
    return Ok();
  }

  Status unexpectedEnd(std::string_view expected) const {
    note(s_.size(), std::string(kUnexpectedEnd), expected);
    return std::unexpected(Error(std::string(kUnexpectedEnd)));
  }

  // "json: invalid character 'x' after top-level value at offset 7"
  Status invalidCharacter(size_t offset, std::string_view where, std::string_view expected) const {
    if (offset >= s_.size()) return unexpectedEnd(expected);
    const auto c = static_cast<unsigned char>(s_[offset]);
    std::string what = "invalid character '";
    if (c >= 0x20 && c < 0x7F) {
      what += static_cast<char>(c);
    } else {
      what += "\\x";
      AppendHex(what, c, 2);
    }
    what += '\'';
    if (!where.empty()) what += " " + std::string(where);
    return std::unexpected(syntaxError(what, offset, expected));
  }

  // "json: invalid escape in string literal at offset 12"
  Error syntaxError(std::string_view what, size_t offset, std::string_view expected) const {
    note(offset, std::string(what), expected);
    return Error("json: " + std::string(what) + " at offset " + std::to_string(offset));
  }

  void note(size_t offset, std::string what, std::string_view expected) const {
    if (detail_) *detail_ = {.offset = offset, .what = std::move(what), .expected = expected};
  }

  const std::string_view s_;
  std::vector<Node>& nodes_;
  SyntaxErrorDetail* detail_;
  size_t pos_ = 0;
};

}  // namespace

std::string Document::String(size_t i) const {
  const std::string_view s = Written(i);
  std::string out;
  out.reserve(s.size());
  size_t k = 0;
  while (k < s.size()) {
    // A run of bytes that stand for themselves.
    const size_t run_start = k;
    while (k < s.size() && static_cast<unsigned char>(s[k]) < 0x80 && s[k] != '\\') ++k;
    out.append(s, run_start, k - run_start);
    if (k == s.size()) break;
    if (s[k] == '\\') {
      appendEscape(s, &k, out);
      continue;
    }
    size_t n;
    if (DecodeRune(s.substr(k), &n) == kInvalidRune) {
      out += kReplacementCharacter;
    } else {
      out.append(s, k, n);
    }
    k += n;
  }
  return out;
}

ErrorOr<Document> ParseDocument(std::string_view text, bool whole) {
  return ParseDocument(text, whole, nullptr);
}

ErrorOr<Document> ParseDocument(std::string_view text, bool whole, SyntaxErrorDetail* detail) {
  // Offsets and counts are 32 bits wide, which keeps a node at 12 bytes.
  if (text.size() > std::numeric_limits<uint32_t>::max()) {
    if (detail) *detail = {.offset = 0, .what = "input of 4 GiB or more", .expected = {}};
    return std::unexpected(Error("json: input of 4 GiB or more"));
  }
  Document doc{.text = text, .nodes = {}};
  // Reserved once, so that a large document's nodes are never copied to a vector twice as large
  // while it holds them all; pages that no node reaches are not touched.
  doc.nodes.reserve(maxNodes(text));
  Parser parser(text, &doc.nodes, detail);
  if (Status st = parser.value(0); !st) return std::unexpected(st.error());
  if (whole) {
    if (Status st = parser.end(); !st) return std::unexpected(st.error());
  }
  return doc;
}

}  // namespace velm::json
