// The executor's argument patterns: every text from a command that can reach a program or a path
// must match one of them in full. Hand-made exact matchers of anchored, ASCII-only regular
// expressions of one shape, "^[first][rest]{min,max}$" (optionally with a narrower class for the
// last byte of a text longer than one byte), built at compile time so that the agent's
// local commands start without compiling any regular expression.
//
//   if (!packageNamePattern.Matches(name)) return ...;
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace velm::executor {

// A set of ASCII bytes. Bytes from 0x80 up are never members.
class ByteClass {
 public:
  // The members, with "a-z" style ranges; a "-" first or last stands for itself.
  consteval explicit ByteClass(std::string_view spec) {
    for (size_t i = 0; i < spec.size(); ++i) {
      if (i + 2 < spec.size() && spec[i + 1] == '-') {
        for (int c = spec[i]; c <= spec[i + 2]; ++c) add(c);
        i += 2;
      } else {
        add(spec[i]);
      }
    }
  }
  constexpr bool Contains(char c) const {
    auto b = static_cast<unsigned char>(c);
    return b < 128 && (bits_[b / 64] >> (b % 64) & 1) != 0;
  }

 private:
  consteval void add(int c) { bits_[c / 64] |= uint64_t{1} << (c % 64); }
  std::array<uint64_t, 2> bits_{};
};

// "^[first][rest]{min_rest,max_rest}$", where a text longer than one byte must also end in a
// byte of `last` (a subset of `rest`): a whole-text match; "$" is only the very end, so a
// trailing line feed fails like any other byte outside the classes.
struct ArgumentPattern {
  std::string_view text;  // the regular expression, for messages and documentation
  ByteClass first;
  ByteClass rest;
  size_t min_rest;
  size_t max_rest;
  ByteClass last = rest;

  // True when all of `s` matches. Never allocates.
  constexpr bool Matches(std::string_view s) const {
    if (s.size() < 1 + min_rest || s.size() > 1 + max_rest) return false;
    if (!first.Contains(s[0])) return false;
    for (size_t i = 1; i < s.size(); ++i) {
      if (!rest.Contains(s[i])) return false;
    }
    return s.size() == 1 || last.Contains(s.back());
  }
};

// Package names (the allowlist check): 2 to 101 bytes.
inline constexpr ArgumentPattern packageNamePattern{
    "^[a-z0-9][a-z0-9+.-]{1,100}$", ByteClass("a-z0-9"), ByteClass("a-z0-9+.-"), 1, 100};

// Package versions and the release version: 1 to 101 bytes, not ending in "-" (apt-get reads a
// trailing "-" on "name=version-" as "remove"; a Debian version never ends in one).
inline constexpr ArgumentPattern packageVersionPattern{
    "^[A-Za-z0-9]([A-Za-z0-9.+:~_-]{0,99}[A-Za-z0-9.+:~_])?$",
    ByteClass("A-Za-z0-9"),
    ByteClass("A-Za-z0-9.+:~_-"),
    0,
    100,
    ByteClass("A-Za-z0-9.+:~_")};

// Web shortcut names: 1 to 80 bytes, spaces allowed after the first.
inline constexpr ArgumentPattern shortcutNamePattern{"^[A-Za-z0-9][A-Za-z0-9 ._-]{0,79}$",
                                                     ByteClass("A-Za-z0-9"),
                                                     ByteClass("A-Za-z0-9 ._-"), 0, 79};

// SHA-256 values: exactly 64 lower-case hexadecimal digits.
inline constexpr ArgumentPattern sha256HexPattern{"^[a-f0-9]{64}$", ByteClass("a-f0-9"),
                                                  ByteClass("a-f0-9"), 63, 63};

}  // namespace velm::executor
