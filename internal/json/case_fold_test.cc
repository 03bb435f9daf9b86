#include "internal/json/case_fold.h"

#include <gtest/gtest.h>

#include <string>

namespace velm {
namespace {

TEST(CaseFoldTest, SimpleFoldMapsOneCharacterToOne) {
  static const struct {
    char32_t in;
    char32_t want;
  } cases[] = {
      {U'A', U'a'},       {U'z', U'z'},         {U'@', U'@'},
      {0x00C0, 0x00E0},   {0x00D7, 0x00D7},  // the multiplication sign between two runs
      {0x0100, 0x0101},   {0x0101, 0x0101},     {0x012E, 0x012F},  // every second one
      {0x017F, U's'},     {0x212A, U'k'},       {0x212B, 0x00E5},  // long s, Kelvin, Angstrom
      {0x00DF, 0x00DF},   {0x1E9E, 0x00DF},      // only a full folding / a simple one
      {0x0130, 0x0130},   {0x0131, 0x0131},      // Turkic dotted and dotless i: no simple folding
      {0x03A3, 0x03C3},   {0x03C2, 0x03C3},      // final sigma
      {0x13F8, 0x13F0},   {0xAB70, 0x13A0},      // Cherokee folds to upper case
      {0x10400, 0x10428}, {0x1E921, 0x1E943},    // outside the BMP, the last run
      {0x0378, 0x0378},   {0x10FFFF, 0x10FFFF},  // unassigned
  };
  for (const auto& c : cases) {
    EXPECT_EQ(static_cast<uint32_t>(SimpleFold(c.in)), static_cast<uint32_t>(c.want))
        << std::hex << static_cast<uint32_t>(c.in);
  }
}

TEST(CaseFoldTest, EqualFoldComparesFoldedCharacters) {
  static const struct {
    std::string a, b;
    bool want;
  } cases[] = {
      {"", "", true},
      {"public_key", "PUBLIC_KEY", true},
      {"device_secret", "device_\u017Fecret", true},  // different lengths in bytes
      {"public_key", "public_\u212Aey", true},
      {"\u03A3\u03B1", "\u03C2\u0391", true},  // Σα, ςΑ
      {"stra\u00DFe", "strasse", false},
      {"key", "keys", false},
      {"keys", "key", false},
      {"a\xff", "a\xff", true},  // invalid bytes equal only themselves
      {"a\xff", "a\xfe", false},
      {"a\xff", "a\xef\xbf\xbd", false},
      {"\xc3", "\xc3\x80", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EqualFold(c.a, c.b), c.want) << c.a << " / " << c.b;
    EXPECT_EQ(EqualFold(c.b, c.a), c.want) << c.b << " / " << c.a;
  }
}

}  // namespace
}  // namespace velm
