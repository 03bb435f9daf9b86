/*
 * Trims and splits text by two meanings of white space, lowers ASCII case and reads decimal
 * numbers. spaceAt recognises one white-space character at a byte position by its UTF-8 bytes.
 * spaceBefore finds one that ends at a position by trying each possible length. TrimWhiteSpace and
 * SplitFields walk the text with these two, while TrimSpacesAndTabs works byte by byte. Returned
 * views point into the caller's text and live only as long as it does.
 */
#include "internal/platform/text.h"

namespace velm {
namespace {

// Length of the white-space character starting at s[i], 0 if there is none there. Unicode
// spaces are matched by their UTF-8 bytes; no byte of another character can start one.
size_t spaceAt(std::string_view s, size_t i) {
  // Callers keep i below s.size(); bytes are read as unsigned so that comparisons with 0x80 and
  // above hold where char is signed.
  auto u = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = u(i);
  // '\t' through '\r' are tab, line feed, vertical tab, form feed and carriage return.
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  if (c == 0xC2 && i + 1 < s.size() && (u(i + 1) == 0x85 || u(i + 1) == 0xA0)) return 2;
  // Every remaining candidate is three bytes long, so fewer than three bytes from i means none.
  if (i + 2 >= s.size()) return 0;
  unsigned char c1 = u(i + 1), c2 = u(i + 2);
  if (c == 0xE1 && c1 == 0x9A && c2 == 0x80) return 3;  // U+1680
  if (c == 0xE2 && c1 == 0x80 &&
      ((c2 >= 0x80 && c2 <= 0x8A) || c2 == 0xA8 || c2 == 0xA9 || c2 == 0xAF)) {
    return 3;  // U+2000..U+200A, U+2028, U+2029, U+202F
  }
  if (c == 0xE2 && c1 == 0x81 && c2 == 0x9F) return 3;  // U+205F
  if (c == 0xE3 && c1 == 0x80 && c2 == 0x80) return 3;  // U+3000
  return 0;
}

// Length of the white-space character ending just before s[end], 0 if there is none.
size_t spaceBefore(std::string_view s, size_t end) {
  for (size_t len = 1; len <= 3 && len <= end; ++len) {
    if (spaceAt(s, end - len) == len) return len;
  }
  return 0;
}

bool isSpaceOrTab(char c) { return c == ' ' || c == '\t'; }

}  // namespace

std::string_view TrimSpacesAndTabs(std::string_view s) {
  while (!s.empty() && isSpaceOrTab(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpaceOrTab(s.back())) s.remove_suffix(1);
  return s;
}

std::string_view TrimWhiteSpace(std::string_view s) {
  size_t begin = 0, end = s.size();
  while (begin < end) {
    size_t n = spaceAt(s, begin);
    if (n == 0) break;
    begin += n;
  }
  // Stopping at begin lets a text of white space only come out empty without the two scans
  // crossing.
  while (end > begin) {
    // Passing the prefix up to end makes spaceAt's bounds checks stop at the part still kept.
    size_t n = spaceBefore(s.substr(0, end), end);
    if (n == 0) break;
    end -= n;
  }
  return s.substr(begin, end - begin);
}

std::vector<std::string_view> SplitFields(std::string_view s) {
  std::vector<std::string_view> fields;
  size_t i = 0;
  while (i < s.size()) {
    if (size_t n = spaceAt(s, i); n > 0) {
      i += n;
      continue;
    }
    // The byte at i starts no white space, so each field holds at least one byte.
    size_t start = i;
    while (i < s.size() && spaceAt(s, i) == 0) ++i;
    fields.push_back(s.substr(start, i - start));
  }
  return fields;
}

// Bytes 0x80 and above, UTF-8 included, stay as they are.
char AsciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string AsciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = AsciiLower(c);
  return out;
}

bool EqualsIgnoringAsciiCase(std::string_view a, std::string_view b) {
  // Texts of different lengths never match, and the check also keeps b[i] in range.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
  }
  return true;
}

std::optional<uint64_t> ParseDecimal(std::string_view s) {
  if (s.empty()) return std::nullopt;
  uint64_t value = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<uint64_t>(c - '0');
    // Checked before multiplying: for value 1844674407370955161, digit 5 passes and gives
    // UINT64_MAX, while digit 6 returns nothing.
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

}  // namespace velm
