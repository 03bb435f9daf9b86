// The JSON parser under the reader refuses two kinds of valid JSON: numbers beyond the range of a
// double (1e400, also under keys nobody reads) and a \u escape of a high surrogate without its low
// half. PrepareParserInput rewrites both in a copy of the text, keeping every byte offset:
//
//   - such a number becomes a harmless one of the same length ("0e000", "-0e00"); its original
//     text is kept with its place among the document's numbers, for the reader to use instead;
//   - the four hex digits of an unpaired high surrogate become "FFFD", the replacement character.
//
// Only the scan costs something when nothing needs rewriting: no copy is made.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace velm::json {

struct ParserInput {
  // A number the parser would refuse: the how-manyth number of the document it is (0-based,
  // counted in document order) and its text as written, a view into the original text.
  struct Number {
    size_t ordinal;
    std::string_view original;
  };

  // What to parse: the original, or the rewritten copy.
  std::string_view text() const { return rewritten.empty() ? original : rewritten; }

  std::string_view original;
  std::string rewritten;        // empty unless something had to be rewritten
  std::vector<Number> numbers;  // in document order
};

// `text` must outlive the result. The rewrites change no verdict of the parser, also on text that
// is not JSON or holds more after its first value: a number is replaced only as far as the grammar
// reads it, by one that ends at the same place, and only escapes inside strings are touched.
ParserInput PrepareParserInput(std::string_view text);

}  // namespace velm::json
