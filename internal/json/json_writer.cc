/*
 * Builds JSON text into out_ while a stack of Levels tracks the open containers. Every value call
 * goes through beforeValue, which checks where the value may go and adds commas and indentation;
 * in an object, Key does that work instead and sets after_key_, which the next value clears. A
 * misuse records only the first error and writing carries on, so Finish returns either that error
 * or the text.
 */
#include "internal/json/json_writer.h"

#include <cmath>

#include "internal/platform/format.h"

namespace velm::json {
namespace {

// Bytes below 0x80 are handled one at a time by the switch. A higher byte starts a sequence that
// DecodeRune reads as a whole, so n bytes are consumed together and a valid sequence is copied
// unchanged.
void appendEscaped(std::string& out, std::string_view s) {
  out += '"';
  while (!s.empty()) {
    const auto c = static_cast<unsigned char>(s[0]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        // Escaped so that a body can be embedded in HTML without surprises.
        case '<':
        case '>':
        case '&':
          out += "\\u00";
          AppendHex(out, c, 2);
          break;
        default:
          if (c < 0x20) {
            out += "\\u00";
            AppendHex(out, c, 2);
          } else {
            out += static_cast<char>(c);
          }
      }
      s.remove_prefix(1);
      continue;
    }
    size_t n;
    const char32_t r = DecodeRune(s, &n);
    if (r == kInvalidRune) {
      out += "\\ufffd";
    } else if (r == 0x2028 || r == 0x2029) {
      // Line terminators in JavaScript source although valid inside JSON strings.
      out += r == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.substr(0, n));
    }
    s.remove_prefix(n);
  }
  out += '"';
}

}  // namespace

std::string FormatJsonNumber(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  const Decimal d = ShortestDecimal(v);
  // Zero always takes the plain form, whatever its exponent.
  const bool plain = v == 0 || (d.exponent >= -6 && d.exponent < 21);
  return LayoutDecimal(d, !plain, 1);
}

Writer::Writer(Style style) : style_(style) {}

void Writer::fail(std::string message) {
  // Later failures are dropped, so Finish reports the first misuse rather than its follow-on
  // errors.
  if (!error_) error_ = Error(std::move(message));
}

void Writer::newLine() {
  if (style_ != Style::kIndented) return;
  out_ += '\n';
  // The indent depth comes from the stack size, so End calls pop before calling this to put the
  // closing bracket at the parent's depth.
  out_.append(2 * stack_.size(), ' ');
}

void Writer::beforeValue() {
  if (stack_.empty()) {
    if (have_root_) fail("json: more than one top-level value written");
    have_root_ = true;
    return;
  }
  Level& level = stack_.back();
  if (level.is_object) {
    // The value is still written and after_key_ is cleared; only the error is recorded.
    if (!after_key_) fail("json: object member written without a key");
    after_key_ = false;
    return;
  }
  // Inside an array, a comma goes before every element but the first.
  if (!level.empty) out_ += ',';
  level.empty = false;
  newLine();
}

void Writer::BeginObject() {
  beforeValue();
  out_ += '{';
  // The push comes after beforeValue, so the container counts as a value of its enclosing level.
  stack_.push_back({.is_object = true});
}

void Writer::BeginArray() {
  beforeValue();
  out_ += '[';
  stack_.push_back({.is_object = false});
}

void Writer::EndObject() {
  // Also rejects a key still waiting for its value, e.g. Key("a") then EndObject.
  if (stack_.empty() || !stack_.back().is_object || after_key_) {
    fail("json: unbalanced EndObject");
    return;
  }
  const bool empty = stack_.back().empty;
  stack_.pop_back();
  // An empty container closes on the same line as "{}", with no line break.
  if (!empty) newLine();
  out_ += '}';
}

void Writer::EndArray() {
  if (stack_.empty() || stack_.back().is_object) {
    fail("json: unbalanced EndArray");
    return;
  }
  const bool empty = stack_.back().empty;
  stack_.pop_back();
  if (!empty) newLine();
  out_ += ']';
}

void Writer::Key(std::string_view key) {
  if (stack_.empty() || !stack_.back().is_object || after_key_) {
    fail("json: key written outside an object");
    return;
  }
  Level& level = stack_.back();
  if (!level.empty) out_ += ',';
  level.empty = false;
  newLine();
  appendEscaped(out_, key);
  out_ += style_ == Style::kIndented ? ": " : ":";
  after_key_ = true;
}

size_t QuotedSize(std::string_view s) {
  for (char c : s) {
    const auto u = static_cast<unsigned char>(c);
    // This byte set matches what appendEscaped changes. A byte of 0x80 or more takes the slow path
    // because decoding may rewrite it.
    if (u < 0x20 || u >= 0x80 || c == '"' || c == '\\' || c == '<' || c == '>' || c == '&') {
      std::string quoted;
      appendEscaped(quoted, s);
      return quoted.size();
    }
  }
  // Nothing is escaped, so only the two quotes are added: "abc" gives 5.
  return s.size() + 2;
}

void Writer::String(std::string_view s) {
  beforeValue();
  appendEscaped(out_, s);
}

void Writer::Int(int64_t v) {
  beforeValue();
  out_ += std::to_string(v);
}

void Writer::Uint(uint64_t v) {
  beforeValue();
  out_ += std::to_string(v);
}

void Writer::Double(double v) {
  beforeValue();
  if (!std::isfinite(v)) {
    fail("json: unsupported value: " + FormatJsonNumber(v));
    // Writes null so the structure stays well formed, although Finish will fail.
    out_ += "null";
    return;
  }
  out_ += FormatJsonNumber(v);
}

void Writer::Bool(bool b) {
  beforeValue();
  out_ += b ? "true" : "false";
}

void Writer::Null() {
  beforeValue();
  out_ += "null";
}

void Writer::Member(std::string_view key, std::string_view value) {
  Key(key);
  String(value);
}

void Writer::Member(std::string_view key, int64_t value) {
  Key(key);
  Int(value);
}

void Writer::StringList(const std::optional<std::vector<std::string>>& list) {
  if (!list) {
    Null();
    return;
  }
  BeginArray();
  for (const std::string& s : *list) String(s);
  EndArray();
}

ErrorOr<std::string> Writer::Finish() {
  // The incompleteness check runs only when no earlier error exists, which keeps the first
  // message. It covers nothing written and containers left open.
  if (!error_ && (!have_root_ || !stack_.empty())) fail("json: incomplete document");
  if (error_) return std::unexpected(*error_);
  // out_ is moved out, so a second call would not return the document again.
  return std::move(out_);
}

}  // namespace velm::json
