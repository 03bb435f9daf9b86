// The syntax half of the JSON reader: one strict pass over the text (RFC 8259, UTF-8) that either
// reports the first syntax error at its byte offset or yields a compact tree of the values, with
// numbers and strings kept as written. The binding to records lives in json_reader.cc.
//
//   ErrorOr<Document> doc = ParseDocument(text, /*whole=*/true);
//   if (doc && doc->nodes[0].kind == Kind::kObject) { ... doc->Next(i) ... doc->String(i) ... }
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

// One value. 12 bytes whatever the value, so that the tree of a document stays within a small
// multiple of the document's size.
struct Node {
  Kind kind;
  bool escaped;     // a string: its text holds backslash escapes
  uint32_t offset;  // a number or string: where its text starts (a string's after the quote)
  uint32_t length;  // a number or string: the bytes of that text; an array or object: the number
                    // of nodes inside it, at every level
};

// The values of one document in document order: the root first, every array or object followed
// by what it holds (an object's members as key, value, key, value, ...).
struct Document {
  std::string_view text;
  std::vector<Node> nodes;

  // The index of the value after node `i` and everything inside it.
  size_t Next(size_t i) const {
    const Node& n = nodes[i];
    return i + 1 + (n.kind == Kind::kArray || n.kind == Kind::kObject ? n.length : 0);
  }
  // A number or string node as written (a string without its quotes).
  std::string_view Written(size_t i) const { return text.substr(nodes[i].offset, nodes[i].length); }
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

}  // namespace velm::json
