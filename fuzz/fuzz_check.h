// Property checks inside fuzz targets. A broken property aborts the process with a message on
// standard error, which libFuzzer records as a crash with its input and the corpus replay of the
// ordinary builds reports as a failed test.
//
//   Check(decoded.size() % 3 == 0 || padded, "decoded length fits the text");
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace velm::fuzz {

// Prints "fuzz property broken: <what>" and aborts.
[[noreturn]] inline void Fail(std::string_view what) {
  std::fprintf(stderr, "fuzz property broken: %.*s\n", static_cast<int>(what.size()), what.data());
  std::abort();
}

// Fails with `what` unless `ok`.
inline void Check(bool ok, std::string_view what) {
  if (!ok) Fail(what);
}

// Fails with `what`, `got` and `want` unless the two texts are equal.
inline void CheckEqual(std::string_view got, std::string_view want, std::string_view what) {
  if (got == want) return;
  Fail(std::string(what) + "\n  got:  " + std::string(got) + "\n  want: " + std::string(want));
}

// The fuzz input as bytes.
inline std::string_view AsText(const uint8_t* data, size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

}  // namespace velm::fuzz
