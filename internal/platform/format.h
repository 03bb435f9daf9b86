// Value texts for messages and the field-listing output: quoted texts with backslash escapes and
// the compact form of floating values.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace velm {

// `s` in double quotes with backslash escapes: \" and \\; \a \b \f \n \r \t \v; other ASCII
// control bytes and DEL as \xhh; bytes that are not part of valid UTF-8 as \xhh; every other
// character that is not graphic by its Unicode general category (controls, format characters,
// separators other than the ASCII space, private use, unassigned code points and non-characters)
// as \uhhhh or \Uhhhhhhhh; printable UTF-8 unchanged. Hex digits lower case.
std::string Quote(std::string_view s);

// `s` with its control characters (C0, DEL, C1) and the line and paragraph separators (U+2028,
// U+2029) escaped as Quote escapes them ("\n", "\x1b", "\u0085"), everything else unchanged and
// no quotes added: text from elsewhere that must stay on one line of a log.
std::string EscapeControls(std::string_view s);

// The shortest decimal digits that read back as `v`, laid out by the decimal exponent e of the
// first digit: e from -4 to 5 in plain notation without trailing zeros (512, 465.25, 0.0001, 0),
// otherwise d.ddde±XX with at least two exponent digits (1e+06, 1.25e+06, 5e-05). Negative values
// and negative zero carry "-". Not-a-number is "NaN", infinities "+Inf" and "-Inf".
std::string FormatFloat(double v);

// The shortest decimal digits that read back as the finite value `v`, without sign, and the
// decimal exponent of the first digit: 465.25 is {"46525", 2}, 0.0001 is {"1", -4}, 0 is {"0", 0}.
struct Decimal {
  bool negative = false;  // also for negative zero
  std::string digits;
  int exponent = 0;
};
Decimal ShortestDecimal(double v);

// `d` as text: in plain notation ("-0.00012", "512", "465.25") or, with `exponent_form`, as the
// first digit, "." and the other digits if any, "e", the exponent's sign and at least
// `min_exponent_digits` exponent digits ("1.25e+06" with 2, "1e-7" with 1).
std::string LayoutDecimal(const Decimal& d, bool exponent_form, int min_exponent_digits);

// Appends the low `digits` hex digits of `value` (1 to 8, leading zeros kept) to `out`:
// AppendHex(out, 0x1b, 2) appends "1b"; with HexCase::kUpper, AppendHex(out, 0x2f, 2) appends "2F".
enum class HexCase { kLower, kUpper };
void AppendHex(std::string& out, uint32_t value, int digits, HexCase letters = HexCase::kLower);

// `t` in UTC as RFC 3339 with whole seconds (a fraction is dropped: the time rounds down) and
// "Z": 2026-12-15T04:50:39Z. The year has at least four digits.
std::string FormatRfc3339(std::chrono::system_clock::time_point t);

// The UTF-8 sequence at the start of `s` (not empty): its code point and length in bytes, or
// kInvalidRune and length 1 when the first byte does not begin a valid, shortest-form sequence
// of a scalar value (surrogates and values above U+10FFFF are invalid).
inline constexpr char32_t kInvalidRune = 0xFFFFFFFF;
char32_t DecodeRune(std::string_view s, size_t* length);

}  // namespace velm
