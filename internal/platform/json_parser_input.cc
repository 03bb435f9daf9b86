#include "internal/platform/json_parser_input.h"

namespace velm::json {
namespace {

// Below these sizes the parser never finds a number too big: it refuses one only when the
// integer part alone passes the double range or the exponent passes 308 (plus fraction digits).
constexpr size_t kRiskyIntegerDigits = 300;
constexpr size_t kRiskyExponentDigits = 3;

bool isDigit(char c) { return c >= '0' && c <= '9'; }

bool isNumberChar(char c) {
  return isDigit(c) || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
}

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

// True when all of `token` is one number by the JSON grammar and the parser might find it too
// big: -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?
bool isRiskyNumber(std::string_view token) {
  size_t i = 0;
  if (i < token.size() && token[i] == '-') ++i;
  const size_t int_start = i;
  if (i < token.size() && token[i] == '0') {
    ++i;
  } else {
    while (i < token.size() && isDigit(token[i])) ++i;
  }
  const size_t int_digits = i - int_start;
  if (int_digits == 0) return false;
  if (i < token.size() && token[i] == '.') {
    const size_t frac_start = ++i;
    while (i < token.size() && isDigit(token[i])) ++i;
    if (i == frac_start) return false;
  }
  size_t exp_digits = 0;
  if (i < token.size() && (token[i] == 'e' || token[i] == 'E')) {
    ++i;
    if (i < token.size() && (token[i] == '+' || token[i] == '-')) ++i;
    const size_t exp_start = i;
    while (i < token.size() && isDigit(token[i])) ++i;
    exp_digits = i - exp_start;
    if (exp_digits == 0) return false;
  }
  return i == token.size() &&
         (int_digits >= kRiskyIntegerDigits || exp_digits >= kRiskyExponentDigits);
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
  size_t skipString(size_t i) {
    while (i < text_.size()) {
      const char c = text_[i];
      if (c == '"') return i + 1;
      if (c != '\\') {
        ++i;
        continue;
      }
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
    return i;
  }

  // At the first character of a token that can only be a number; returns the index after it.
  size_t number(size_t start) {
    size_t end = start;
    while (end < text_.size() && isNumberChar(text_[end])) ++end;
    const std::string_view token = text_.substr(start, end - start);
    if (isRiskyNumber(token)) {
      in_.numbers.push_back({ordinal_, token});
      std::string& out = copy();
      out.replace(start, token.size(), "0e" + std::string(token.size() - 2, '0'));
    }
    ++ordinal_;
    return end;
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
