// Comparison of texts without regard to case, by Unicode's simple case folding: every character
// that has a one-character folding is replaced by it (A and a fold to a, the long s U+017F to s,
// the Kelvin sign U+212A to k), and nothing else changes, so a text never grows or shrinks by
// characters.
//
//   EqualFold("public_Key", "PUBLIC_KEY")           // true
//   EqualFold("device_\u017Fecret", "device_secret") // true
#pragma once

#include <string_view>

namespace velm {

// The simple case folding of the code point `c` (statuses C and S of CaseFolding.txt), or `c`
// itself when it has none.
char32_t SimpleFold(char32_t c);

// True when `a` and `b`, read as UTF-8, hold the same characters after simple case folding.
// A byte that is not part of valid UTF-8 equals only the same byte.
bool EqualFold(std::string_view a, std::string_view b);

}  // namespace velm
