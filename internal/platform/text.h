// White space in texts from elsewhere, in its two meanings: the spaces and tabs a protocol allows
// around its values (HTTP's optional white space), and white space as Unicode defines it, which
// files and program output written for people may carry.
//
//   std::string_view value = TrimSpacesAndTabs(" gzip\t");               // "gzip"
//   std::string vendor(TrimWhiteSpace("\u00a0LENOVO\n"));                // "LENOVO"
//   std::vector<std::string_view> fields = SplitFields("MemTotal:  16 kB");  // 3 pieces
//   std::optional<uint64_t> length = ParseDecimal("1024");                // 1024
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velm {

// `s` without leading and trailing spaces (U+0020) and horizontal tabs (U+0009); nothing else
// counts, so a line break or a non-breaking space stays.
std::string_view TrimSpacesAndTabs(std::string_view s);

// `s` without leading and trailing white space: the ASCII space, \t \n \v \f \r, and in UTF-8
// U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F and U+3000 (Unicode's
// White_Space property). Bytes that are not valid UTF-8 are never white space.
std::string_view TrimWhiteSpace(std::string_view s);

// The pieces of `s` between runs of white space (as TrimWhiteSpace counts it), none empty;
// none for a text of white space only.
std::vector<std::string_view> SplitFields(std::string_view s);

// ASCII case, for names that protocols and systems define as case-insensitive ASCII (URL schemes,
// host names, header names): A-Z become a-z, every other byte stays as it is.
char AsciiLower(char c);
std::string AsciiLower(std::string_view s);
bool EqualsIgnoringAsciiCase(std::string_view a, std::string_view b);

// The unsigned decimal number `s` spells: one or more ASCII digits and nothing else (no sign, no
// white space; leading zeros are fine). Nothing when `s` is not such a number or its value does
// not fit in 64 bits.
std::optional<uint64_t> ParseDecimal(std::string_view s);

}  // namespace velm
