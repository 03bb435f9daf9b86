/*
 * Turns values into message text: quoted strings with backslash escapes, control-escaped log text,
 * shortest round-trip floats, fixed-width hex and UTC timestamps. Quote and EscapeControls walk
 * their input one UTF-8 sequence at a time through DecodeRune. Both send each character that needs
 * escaping through appendEscape, and Quote also asks isPrint whether a character may stay as it
 * is. FormatFloat splits a value into digits and an exponent with ShortestDecimal, then picks
 * plain or exponent layout for LayoutDecimal. appendEscape and AppendHex share the lower-case hex
 * digits.
 */
#include "internal/platform/format.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <iterator>

namespace velm {
namespace {

// The code points Quote shows as they are: Unicode's graphic characters (letters, marks, numbers,
// punctuation, symbols) and the ASCII space. Everything else, unassigned code points included, is
// escaped, so that nothing invisible or not yet defined reaches a message unseen.
struct CodePointRange {
  // Both bounds are inclusive.
  char32_t first, last;
};
// isPrint binary-searches this table by `first`, so the included ranges must be in ascending order
// and must not overlap.
constexpr CodePointRange kPrintable[] = {
#include "internal/platform/printable_ranges.inc"
};

bool isPrint(char32_t r) {
  // ASCII is settled without the table: 0x20 to 0x7E are printable, and the C0 controls and DEL
  // are not.
  if (r < 0x80) return r >= 0x20 && r < 0x7F;
  // upper_bound returns the first range whose start is above r. The range just before it is the
  // only one that can contain r.
  const auto* after = std::upper_bound(
      std::begin(kPrintable), std::end(kPrintable), r,
      [](char32_t value, const CodePointRange& range) { return value < range.first; });
  // If every range starts above r, then `after` is the first element and r is not printable.
  return after != std::begin(kPrintable) && r <= std::prev(after)->last;
}

}  // namespace

char32_t DecodeRune(std::string_view s, size_t* length) {
  *length = 1;
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return b0;
  // Allowed range of the second byte per lead byte excludes overlong forms, surrogates and
  // values above U+10FFFF in one test.
  size_t n;
  char32_t r;
  // Only the first continuation byte gets a narrowed range. Later continuation bytes always allow
  // 0x80 to 0xBF.
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    n = 2;
    r = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    n = 3;
    r = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    n = 4;
    r = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return kInvalidRune;
  }
  // A sequence cut short by the end of `s` is invalid before any continuation byte is read.
  if (s.size() < n) return kInvalidRune;
  for (size_t i = 1; i < n; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < (i == 1 ? lo : 0x80) || b > (i == 1 ? hi : 0xBF)) return kInvalidRune;
    // Example from the tests: for E2 82 AC, r starts as 2, becomes (2<<6)|0x02 = 0x82, then
    // (0x82<<6)|0x2C = 0x20AC.
    r = (r << 6) | (b & 0x3F);
  }
  *length = n;
  return r;
}

Decimal ShortestDecimal(double v) {
  Decimal d;
  d.negative = std::signbit(v);
  char buf[64];
  // Scientific notation gives the shortest round-trip digits as d.ddde±XX whatever the magnitude.
  auto [end, ec] =
      std::to_chars(buf, buf + sizeof buf, std::fabs(v), std::chars_format::scientific);
  if (ec != std::errc()) return d;
  const char* p = buf;
  for (; p != end && *p != 'e'; ++p) {
    // Drops the point, so 465.25, written as "4.6525e+02", yields digits "46525".
    if (*p != '.') d.digits += *p;
  }
  if (p != end) {
    ++p;
    // from_chars rejects a leading '+', so the exponent sign is skipped here. "+02" then parses as
    // 2.
    if (*p == '+') ++p;
    std::from_chars(p, end, d.exponent);
  }
  return d;
}

namespace {

// The escape Quote writes for the non-printable character `r`.
void appendEscape(std::string& out, char32_t r) {
  switch (r) {
    case '\a':
      out += "\\a";
      return;
    case '\b':
      out += "\\b";
      return;
    case '\f':
      out += "\\f";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    case '\v':
      out += "\\v";
      return;
  }
  if (r < 0x80) {
    out += "\\x";
    AppendHex(out, r, 2);
  } else if (r < 0x10000) {
    out += "\\u";
    AppendHex(out, r, 4);
  } else {
    out += "\\U";
    AppendHex(out, r, 8);
  }
}

}  // namespace

std::string Quote(std::string_view s) {
  std::string out;
  // Reserves room for the input and both quotes. Escapes grow the string past this.
  out.reserve(s.size() + 2);
  out += '"';
  while (!s.empty()) {
    size_t n;
    const char32_t r = DecodeRune(s, &n);
    // Only the first byte is escaped, and n is 1. The byte after it is decoded afresh, so each
    // byte of a broken sequence gets its own \xhh.
    if (r == kInvalidRune) {
      out += "\\x";
      AppendHex(out, static_cast<unsigned char>(s[0]), 2);
    } else if (r == '"' || r == '\\') {
      out += '\\';
      out += static_cast<char>(r);
    } else if (isPrint(r)) {
      // Copies the original bytes of the sequence rather than re-encoding r.
      out.append(s.substr(0, n));
    } else {
      appendEscape(out, r);
    }
    s.remove_prefix(n);
  }
  out += '"';
  return out;
}

std::string EscapeControls(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    size_t n;
    const char32_t r = DecodeRune(s, &n);
    // Picks C0, DEL and C1 by code point range, without isPrint. Other invisible characters, such
    // as U+200B, pass through here unchanged even though Quote escapes them.
    const bool control = r < 0x20 || (r >= 0x7F && r < 0xA0) || r == 0x2028 || r == 0x2029;
    if (control) {
      appendEscape(out, r);
    } else {
      out.append(s.substr(0, n));  // invalid bytes too: they cannot break a line
    }
    s.remove_prefix(n);
  }
  return out;
}

std::string LayoutDecimal(const Decimal& d, bool exponent_form, int min_exponent_digits) {
  std::string out = d.negative ? "-" : "";
  const int n = static_cast<int>(d.digits.size());
  if (exponent_form) {
    out += d.digits[0];
    if (n > 1) {
      out += '.';
      out.append(d.digits, 1);
    }
    out += 'e';
    out += d.exponent < 0 ? '-' : '+';
    const std::string e = std::to_string(std::abs(d.exponent));
    // Zero-pads the exponent: with 2 digits, exponent 6 becomes "06" in "1e+06". Longer exponents,
    // such as 100 or 300, are kept whole.
    if (static_cast<int>(e.size()) < min_exponent_digits) {
      out.append(min_exponent_digits - e.size(), '0');
    }
    out += e;
    return out;
  }
  // Example: {"46525", 2} gives point 3 and "465.25". {"1", -4} gives point -3, which becomes "0."
  // plus three zeros plus "1". {"1", 5} gives point 6, which becomes "1" plus five zeros.
  const int point = d.exponent + 1;  // digits before the decimal point
  if (point <= 0) {
    out += "0.";
    out.append(-point, '0');
    out += d.digits;
  } else if (point >= n) {
    out += d.digits;
    out.append(point - n, '0');
  } else {
    out.append(d.digits, 0, point);
    out += '.';
    out.append(d.digits, point);
  }
  return out;
}

std::string FormatFloat(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  const Decimal d = ShortestDecimal(v);
  // Decimal exponents -4 to 5 stay plain. So 999999 (exponent 5) prints in full, while 1234567
  // (exponent 6) becomes "1.234567e+06".
  return LayoutDecimal(d, d.exponent < -4 || d.exponent > 5, 2);
}

void AppendHex(std::string& out, uint32_t value, int digits, HexCase letters) {
  static constexpr char kLower[] = "0123456789abcdef";
  static constexpr char kUpper[] = "0123456789ABCDEF";
  const char* table = letters == HexCase::kUpper ? kUpper : kLower;
  // The shift starts at the highest requested digit and steps down by 4. With digits 2, shifts 4
  // and 0 take the low byte, so 0x1234 gives "34".
  for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4) out += table[(value >> shift) & 0xF];
}

std::string FormatRfc3339(std::chrono::system_clock::time_point t) {
  // floor rounds toward the past, so -500 ms becomes -1 s rather than 0.
  auto seconds = std::chrono::floor<std::chrono::seconds>(t);
  std::time_t whole = static_cast<std::time_t>(seconds.time_since_epoch().count());
  std::tm utc{};
  ::gmtime_r(&whole, &utc);
  char buf[64];
  // tm_year counts from 1900 and tm_mon from 0, hence the corrections.
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02dZ", utc.tm_year + 1900,
                utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec);
  return buf;
}

}  // namespace velm
