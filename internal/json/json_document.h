// The syntax half of the JSON reader: one strict pass over the text (RFC 8259, UTF-8) that either
// reports the first syntax error at its byte offset or yields a compact tree of the values, with
// numbers and strings kept as written. The binding to records lives in json_reader.cc.
//
//   ErrorOr<Document> doc = ParseDocument(text, /*whole=*/true);
//   if (doc && doc->KindOf(0) == Kind::kObject) { ... doc->Next(i) ... doc->String(i) ... }
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/error.h"

namespace velm::json {

// The message of the syntax error for empty or truncated input.
inline constexpr std::string_view kUnexpectedEnd = "unexpected end of JSON input";

// The deepest nesting of arrays and objects a document may have. Our documents nest three or four
// levels; the limit keeps the parser's recursion and the tree of hostile input small.
inline constexpr size_t kMaxDepth = 1000;

enum class Kind : uint8_t { kNull, kFalse, kTrue, kNumber, kString, kArray, kObject };

// One value: 8 bytes, its kind told by its first byte. A value takes at least two bytes of the
// text with its separator, so the nodes of a document take at most four times its size, whatever
// its shape: ParseDocument never reserves more.
struct Node {
  uint32_t offset;  // of the value's first byte: a quote, minus sign, digit, letter or bracket
  uint32_t length;  // a number, string or literal: the bytes of its text (a string's without
                    // quotes); an array or object: the number of nodes inside it, at every level
};

// The values of one document in document order: the root first, every array or object followed
// by what it holds (an object's members as key, value, key, value, ...).
struct Document {
  std::string_view text;
  std::vector<Node> nodes;

  Kind KindOf(size_t i) const {
    switch (text[nodes[i].offset]) {
      case '"':
        return Kind::kString;
      case '[':
        return Kind::kArray;
      case '{':
        return Kind::kObject;
      case 't':
        return Kind::kTrue;
      case 'f':
        return Kind::kFalse;
      case 'n':
        return Kind::kNull;
      default:
        return Kind::kNumber;
    }
  }
  // The index of the value after node `i` and everything inside it.
  size_t Next(size_t i) const {
    const Kind kind = KindOf(i);
    return i + 1 + (kind == Kind::kArray || kind == Kind::kObject ? nodes[i].length : 0);
  }
  // A number or string node as written (a string without its quotes).
  std::string_view Written(size_t i) const {
    const Node& n = nodes[i];
    return text.substr(n.offset + (text[n.offset] == '"' ? 1 : 0), n.length);
  }
  // The value of string node `i`: escapes decoded (an escaped surrogate that is not half of a
  // pair becomes U+FFFD), and every byte that is not part of valid UTF-8 replaced by U+FFFD.
  std::string String(size_t i) const;
};

// Parses the first JSON value of `text`, after optional white space (space, tab, line feed,
// carriage return). With `whole`, only white space may follow it. `text` must outlive the result.
// Errors: kUnexpectedEnd where the text ends too early; otherwise
// "json: <what> at offset <N>", N the offset of the first byte that no JSON text could continue
// with (for a bad escape, of its backslash; a surrogate pair counts as one escape). <what> is
// "invalid character 'c'" (a byte outside printable ASCII as '\xhh'), followed by " in string
// literal" for a control byte inside a string and by " after top-level value" for what follows
// the value in a whole text; "invalid escape in string literal"; "number out of range" for a
// number cut short after an integer part beyond the range of a double (reported at its start);
// or "nesting deeper than <kMaxDepth> levels" at the bracket that opens one level too many.
// A text of 4 GiB or more is refused as a whole.
[[nodiscard]] ErrorOr<Document> ParseDocument(std::string_view text, bool whole);

// Where a syntax error lies and what the grammar allowed there, for messages that point into a
// file rather than at an offset: `offset` as in the error's text (the size of the text when it
// ended too early), `what` the error's text without "json: " and the offset ("invalid character
// '}'", "unexpected end of JSON input"), and `expected` a phrase such as "',' or '}'" (empty for
// an input of 4 GiB or more).
struct SyntaxErrorDetail {
  size_t offset = 0;
  std::string what;
  std::string_view expected;
};

// ParseDocument, filling `*detail` when it fails with a syntax error. The error is the same.
[[nodiscard]] ErrorOr<Document> ParseDocument(std::string_view text, bool whole,
                                              SyntaxErrorDetail* detail);

}  // namespace velm::json
