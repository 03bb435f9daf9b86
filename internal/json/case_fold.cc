#include "internal/json/case_fold.h"

#include <algorithm>
#include <cstdint>
#include <iterator>

#include "internal/platform/format.h"
#include "internal/platform/text.h"

namespace velm {
namespace {

// Characters first, first + stride, ... last fold to themselves + delta.
struct FoldRun {
  char32_t first;
  char32_t last;
  uint8_t stride;
  int32_t delta;
};

constexpr FoldRun kFoldRuns[] = {
#include "internal/json/case_fold_table.inc"
};

// The next character of `s` at `*i`, folded, and the position after it; an invalid byte comes
// back as itself with the tag bit above the code space, so it matches only the same byte.
char32_t nextFolded(std::string_view s, size_t* i) {
  const auto b = static_cast<unsigned char>(s[*i]);
  if (b < 0x80) {
    ++*i;
    return static_cast<unsigned char>(AsciiLower(static_cast<char>(b)));
  }
  size_t n;
  const char32_t r = DecodeRune(s.substr(*i), &n);
  *i += n;
  return r == kInvalidRune ? 0x80000000u | b : SimpleFold(r);
}

}  // namespace

char32_t SimpleFold(char32_t c) {
  if (c < 0x80) return static_cast<unsigned char>(AsciiLower(static_cast<char>(c)));
  // The last run starting at or before c.
  const FoldRun* run = std::upper_bound(std::begin(kFoldRuns), std::end(kFoldRuns), c,
                                        [](char32_t v, const FoldRun& r) { return v < r.first; });
  if (run == std::begin(kFoldRuns)) return c;
  --run;
  if (c > run->last || (c - run->first) % run->stride != 0) return c;
  return static_cast<char32_t>(static_cast<int32_t>(c) + run->delta);
}

bool EqualFold(std::string_view a, std::string_view b) {
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    if (nextFolded(a, &i) != nextFolded(b, &j)) return false;
  }
  return i == a.size() && j == b.size();
}

}  // namespace velm
