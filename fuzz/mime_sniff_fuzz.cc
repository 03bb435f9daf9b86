// Media-type sniffing of downloaded wallpapers. Properties:
//  - the answer is one of the types the sniffer can name;
//  - only the first kSniffLength bytes count: the answer for the input equals the answer for
//    its first kSniffLength bytes, and for any shorter prefix that is a copy of exactly that
//    size (so that a read past the end is caught by AddressSanitizer).
#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "internal/executor/mime_sniff.h"

namespace velm::fuzz {
namespace {

constexpr std::string_view kTypes[] = {
    "application/octet-stream",
    "application/ogg",
    "application/pdf",
    "application/postscript",
    "application/vnd.ms-fontobject",
    "application/x-gzip",
    "application/x-rar-compressed",
    "application/zip",
    "audio/aiff",
    "audio/midi",
    "audio/mpeg",
    "audio/wave",
    "font/collection",
    "font/otf",
    "font/ttf",
    "font/woff",
    "font/woff2",
    "image/bmp",
    "image/gif",
    "image/jpeg",
    "image/png",
    "image/webp",
    "image/x-icon",
    "text/html; charset=utf-8",
    "text/plain; charset=utf-16be",
    "text/plain; charset=utf-16le",
    "text/plain; charset=utf-8",
    "text/xml; charset=utf-8",
    "video/avi",
    "video/mp4",
    "video/webm",
};

}  // namespace
}  // namespace velm::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace velm;
  using namespace velm::fuzz;
  const std::string_view bytes = AsText(data, size);
  const std::string_view type = SniffMimeType(bytes);
  Check(std::find(std::begin(kTypes), std::end(kTypes), type) != std::end(kTypes),
        "unknown media type: " + std::string(type));

  if (size > kSniffLength) {
    std::vector<char> head(bytes.begin(), bytes.begin() + kSniffLength);
    CheckEqual(SniffMimeType({head.data(), head.size()}), type,
               "bytes after the sniffed length changed the answer");
  }
  return 0;
}
