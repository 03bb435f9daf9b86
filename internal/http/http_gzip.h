// Decoding of gzip-coded reply bodies (RFC 1952) as they arrive, in bounded pieces, so that a small
// compressed body that expands enormously never has to be held whole: the reader stops it.
//
//   GzipDecoder gzip;
//   auto more = gzip.Feed(received, [&](std::string_view piece) { return keep(piece); });
//   ... at the end of the body:
//   if (auto st = gzip.Finish(); !st) ...  // "unexpected end of gzip data"
#pragma once

#include <zlib.h>

#include <functional>
#include <string_view>

#include "internal/platform/error.h"

namespace velm {

class GzipDecoder {
 public:
  GzipDecoder();
  ~GzipDecoder();
  GzipDecoder(const GzipDecoder&) = delete;
  GzipDecoder& operator=(const GzipDecoder&) = delete;

  // Decodes the next received bytes and hands the decoded bytes to `sink` in pieces of at most
  // 16 KiB. Members that follow one another are decoded one after the other; bytes after a member
  // are read as the start of another, so trailing bytes that are not gzip are an error. Returns
  // false as soon as `sink` returns false (the rest is not decoded). Error: the data is not gzip
  // or is corrupt ("gzip: incorrect header check", "gzip: incorrect data check" for a bad CRC,
  // "gzip: incorrect length check" for a bad size; zlib's words), returned only after every byte
  // decoded before the fault has gone to `sink`.
  [[nodiscard]] ErrorOr<bool> Feed(std::string_view data,
                                   const std::function<bool(std::string_view)>& sink);

  // Checks that the body did not end inside a member. No bytes at all are an empty body, not an
  // error. Error: "gzip: unexpected end of data".
  [[nodiscard]] Status Finish() const;

 private:
  z_stream stream_{};
  bool ready_ = false;      // inflateInit2 succeeded
  bool in_member_ = false;  // bytes of a member were read and its end not yet
};

}  // namespace velm
