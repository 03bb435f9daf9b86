#include "internal/platform/json_parser_input.h"

#include <algorithm>
#include <cstring>

namespace velm::json {
namespace {

// Below these sizes the parser never finds a number too big: it refuses one only when the
// integer part alone passes the double range or the exponent passes 308 (plus fraction digits).
constexpr size_t kRiskyIntegerDigits = 300;
constexpr size_t kRiskyExponentDigits = 3;

bool isDigit(char c) { return c >= '0' && c <= '9'; }

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The code unit of a "\uXXXX" escape at the start of `s`, or -1.
int unicodeEscape(std::string_view s) {
  if (s.size() < 6 || s[0] != '\\' || s[1] != 'u') return -1;
  int unit = 0;
  for (size_t i = 2; i < 6; ++i) {
    int h = hexValue(s[i]);
    if (h < 0) return -1;
    unit = unit * 16 + h;
  }
  return unit;
}

// How far the parser reads a number at the start of `s`, which begins with a minus sign or a
// digit: -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?. Like the parser, a '.' or an 'e' after
// the digits commits to a fraction or an exponent. `risky` is set when the number is whole and
// the parser might find it too big; a broken number is left for the parser to report.
size_t numberExtent(std::string_view s, bool* risky) {
  *risky = false;
  size_t i = 0;
  if (i < s.size() && s[i] == '-') ++i;
  const size_t int_start = i;
  if (i < s.size() && s[i] == '0') {
    ++i;
  } else {
    while (i < s.size() && isDigit(s[i])) ++i;
  }
  const size_t int_digits = i - int_start;
  if (int_digits == 0) return i;
  if (i < s.size() && s[i] == '.') {
    const size_t frac_start = ++i;
    while (i < s.size() && isDigit(s[i])) ++i;
    if (i == frac_start) return i;
  }
  size_t exp_digits = 0;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    const size_t exp_start = i;
    while (i < s.size() && isDigit(s[i])) ++i;
    exp_digits = i - exp_start;
    if (exp_digits == 0) return i;
  }
  *risky = int_digits >= kRiskyIntegerDigits || exp_digits >= kRiskyExponentDigits;
  return i;
}

class Scanner {
 public:
  explicit Scanner(ParserInput* in) : in_(*in), text_(in->original) {}

  void run() {
    size_t i = 0;
    while (i < text_.size()) {
      const char c = text_[i];
      if (c == '"') {
        i = skipString(i + 1);
      } else if (c == '-' || isDigit(c)) {
        i = number(i);
      } else {
        ++i;
      }
    }
  }

 private:
  std::string& copy() {
    if (in_.rewritten.empty()) in_.rewritten.assign(text_);
    return in_.rewritten;
  }

  // From just after the opening quote; returns the index after the closing one (or the end).
  // memchr finds the next quote and backslash: most strings hold no escape at all.
  size_t skipString(size_t i) {
    const char* const data = text_.data();
    const size_t size = text_.size();
    while (i < size) {
      const void* quote_at = std::memchr(data + i, '"', size - i);
      const size_t quote = quote_at ? static_cast<const char*>(quote_at) - data : size;
      const void* escape_at = std::memchr(data + i, '\\', quote - i);
      if (escape_at == nullptr) return quote < size ? quote + 1 : size;
      i = static_cast<const char*>(escape_at) - data;
      const int unit = unicodeEscape(text_.substr(i));
      if (unit < 0) {
        i += 2;  // a one-letter escape, or a broken one the parser reports
        continue;
      }
      if (unit >= 0xD800 && unit <= 0xDBFF) {
        const int low = unicodeEscape(text_.substr(i + 6));
        if (low >= 0xDC00 && low <= 0xDFFF) {
          i += 12;
          continue;
        }
        copy().replace(i + 2, 4, "FFFD");
      }
      i += 6;
    }
    return size;
  }

  // At a minus sign or digit outside strings: in JSON, only a number starts so. Returns the
  // index after what the parser reads as the number.
  size_t number(size_t start) {
    bool risky = false;
    const size_t length = numberExtent(text_.substr(start), &risky);
    if (risky) {
      // The stand-in starts with a minus sign where the original does and ends in exponent
      // digits, which nothing but more digits could continue; the original is a whole number,
      // so no digit follows it. The parser thus reads the stand-in from and to the same places,
      // and a number glued to the one before ("1.5-1e400") stays an error.
      const std::string_view original = text_.substr(start, length);
      in_.numbers.push_back({ordinal_, original});
      const std::string sign = original[0] == '-' ? "-" : "";
      copy().replace(start, length, sign + "0e" + std::string(length - sign.size() - 2, '0'));
    }
    ++ordinal_;
    return start + std::max<size_t>(length, 1);
  }

  ParserInput& in_;
  const std::string_view text_;
  size_t ordinal_ = 0;
};

}  // namespace

ParserInput PrepareParserInput(std::string_view text) {
  ParserInput in;
  in.original = text;
  Scanner(&in).run();
  return in;
}

}  // namespace velm::json
