// A plain reading of the JSON grammar (RFC 8259), independent of the reader under test: the
// fuzz targets compare the reader's syntax verdicts with it. Strings are checked for escapes and
// control bytes only (other bytes, invalid UTF-8 included, are the reader's to replace); numbers
// only for their form, whatever their magnitude. Iterative, so any nesting depth is fine.
//
//   size_t depth;
//   size_t end = JsonValueEnd(text, &depth);  // where the first value ends, or npos; how deeply
//                                             // arrays and objects nest in it
//   bool whole = IsJsonDocument(text);        // one value, optional white space around it
#pragma once

#include <algorithm>
#include <cstddef>
#include <string_view>
#include <vector>

namespace velm::fuzz {

class JsonGrammar {
 public:
  explicit JsonGrammar(std::string_view s) : s_(s) {}

  // The offset just after the first value (leading white space allowed), or npos.
  size_t ValueEnd() {
    std::vector<char> open;  // '{' or '[' of the containers being read
    while (true) {
      skipSpace();
      if (pos_ >= s_.size()) return std::string_view::npos;
      const char c = s_[pos_];
      if (c == '{' || c == '[') {
        depth_ = std::max(depth_, open.size() + 1);
        ++pos_;
        skipSpace();
        if (at(c == '{' ? '}' : ']')) {
          ++pos_;
        } else {
          open.push_back(c);
          if (c == '{' && !key()) return std::string_view::npos;
          continue;  // the first member's or element's value
        }
      } else if (!scalar()) {
        return std::string_view::npos;
      }
      // After a value: close containers, or go on to the next member or element.
      while (true) {
        if (open.empty()) return pos_;
        skipSpace();
        if (at('}') && open.back() == '{') {
          ++pos_;
          open.pop_back();
        } else if (at(']') && open.back() == '[') {
          ++pos_;
          open.pop_back();
        } else if (at(',')) {
          ++pos_;
          if (open.back() == '{' && !memberKey()) return std::string_view::npos;
          break;
        } else {
          return std::string_view::npos;
        }
      }
    }
  }

  // The deepest nesting of arrays and objects seen by ValueEnd (1 for "[]").
  size_t Depth() const { return depth_; }

 private:
  bool at(char c) const { return pos_ < s_.size() && s_[pos_] == c; }
  bool atDigit() const { return pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9'; }

  void skipSpace() {
    while (pos_ < s_.size() &&
           (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r')) {
      ++pos_;
    }
  }

  bool scalar() {
    const char c = s_[pos_];
    if (c == '"') return string();
    if (c == '-' || (c >= '0' && c <= '9')) return number();
    return literal("true") || literal("false") || literal("null");
  }

  // After a ',' in an object: white space, a string key, white space and ':'.
  bool memberKey() {
    skipSpace();
    return key();
  }

  bool key() {
    if (!at('"') || !string()) return false;
    skipSpace();
    if (!at(':')) return false;
    ++pos_;
    return true;
  }

  bool literal(std::string_view word) {
    if (s_.substr(pos_, word.size()) != word) return false;
    pos_ += word.size();
    return true;
  }

  bool string() {
    ++pos_;  // the opening quote
    while (pos_ < s_.size()) {
      const unsigned char c = static_cast<unsigned char>(s_[pos_++]);
      if (c == '"') return true;
      if (c < 0x20) return false;
      if (c != '\\') continue;
      if (pos_ >= s_.size()) return false;
      const char e = s_[pos_++];
      if (e == 'u') {
        for (int i = 0; i < 4; ++i, ++pos_) {
          if (pos_ >= s_.size()) return false;
          const char h = s_[pos_];
          if (!((h >= '0' && h <= '9') || (h >= 'a' && h <= 'f') || (h >= 'A' && h <= 'F'))) {
            return false;
          }
        }
      } else if (std::string_view("\"\\/bfnrt").find(e) == std::string_view::npos) {
        return false;
      }
    }
    return false;
  }

  bool digits() {
    if (!atDigit()) return false;
    while (atDigit()) ++pos_;
    return true;
  }

  bool number() {
    if (at('-')) ++pos_;
    if (at('0')) {
      ++pos_;
    } else if (!digits()) {
      return false;
    }
    if (at('.')) {
      ++pos_;
      if (!digits()) return false;
    }
    if (at('e') || at('E')) {
      ++pos_;
      if (at('+') || at('-')) ++pos_;
      if (!digits()) return false;
    }
    return true;
  }

  std::string_view s_;
  size_t pos_ = 0;
  size_t depth_ = 0;
};

// Where the first JSON value of `text` ends (leading white space allowed), or npos; with `depth`,
// also how deeply arrays and objects nest in it.
inline size_t JsonValueEnd(std::string_view text, size_t* depth = nullptr) {
  JsonGrammar grammar(text);
  const size_t end = grammar.ValueEnd();
  if (depth != nullptr) *depth = grammar.Depth();
  return end;
}

// True when `text` is exactly one JSON value with optional white space around it.
inline bool IsJsonDocument(std::string_view text) {
  size_t end = JsonValueEnd(text);
  return end != std::string_view::npos &&
         text.find_first_not_of(" \t\n\r", end) == std::string_view::npos;
}

}  // namespace velm::fuzz
