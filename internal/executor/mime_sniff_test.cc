/*
 * Checks SniffMimeType against a table of samples, one for each kind of content plus near misses.
 * It then feeds every prefix of each sample through exact-size heap buffers, so that reads out of
 * range show up under the address sanitizer. A third table tests the 512-byte window by placing
 * the deciding byte just inside or just outside it. kCases is shared by the first two tests, so a
 * row added there is also checked for short reads.
 */
#include "internal/executor/mime_sniff.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace velm {
namespace {

using namespace std::string_literals;

// The first bytes of an EBML header whose DocType element carries `doc_type`.
std::string ebmlHeader(const std::string& doc_type) {
  // The DocType's length is written as one byte, 0x80 OR its size, so "webm" gives 0x84 and
  // "\0\0webm" gives 0x86; this form holds only for sizes below 128.
  return "\x1A\x45\xDF\xA3\x9F\x42\x86\x81\x01\x42\xF7\x81\x01\x42\xF2\x81\x04\x42\xF3\x81\x08"s +
         "\x42\x82"s + static_cast<char>(0x80 | doc_type.size()) + doc_type + "\x42\x87\x81\x02"s;
}

// An MPEG-1 layer III frame header (128 kbit/s, 44.1 kHz); by the sniffing rules' frame-size
// computation the next header is expected 261 bytes later.
const std::string kMp3Frame = "\xFF\xFB\x90\x00"s;

// One sample: a label streamed on failure, the bytes fed in, and the expected type, which is
// compared with the returned view by content.
struct Case {
  const char* name;
  std::string input;
  std::string_view want;
};

// Rows placed side by side differ in one detail that changes the result. In "mp3 two frames" the
// second header starts at 4 + 257 = 261, where the frame size puts it. In "mp3 second frame
// misplaced" it starts at 4 + 256 = 260, so only the first row is audio/mpeg; the zero bytes then
// make the other input binary.
const Case kCases[] = {
    // Text and markup.
    {"empty", "", "text/plain; charset=utf-8"},
    {"plain text", "Hello, world\r\n\tand more\x1B[0m", "text/plain; charset=utf-8"},
    {"NUL byte", "Hello\x00world"s, "application/octet-stream"},
    {"vertical tab", "a\x0B", "application/octet-stream"},
    {"form feed and escape are text", "a\x0C\x1B", "text/plain; charset=utf-8"},
    {"html any case after white space", " \t\r\n\x0C<HtMl>", "text/html; charset=utf-8"},
    {"html followed by space", "<html lang=en>", "text/html; charset=utf-8"},
    {"doctype", "<!doctype html>", "text/html; charset=utf-8"},
    {"comment", "<!-- x -->", "text/html; charset=utf-8"},
    {"one-letter tags", "<b>bold</b>", "text/html; charset=utf-8"},
    {"h1", "<H1>x", "text/html; charset=utf-8"},
    {"html wins over binary", "<p>\x00\x01"s, "text/html; charset=utf-8"},
    {"opener without terminator at end", "<html", "text/plain; charset=utf-8"},
    {"opener followed by a letter", "<htmlx>", "text/plain; charset=utf-8"},
    {"opener followed by slash", "<br/>", "text/plain; charset=utf-8"},
    {"non-ascii letter is not folded", "<\xC8TML>", "text/plain; charset=utf-8"},
    {"xml", "<?xml version=\"1.0\"?>", "text/xml; charset=utf-8"},
    {"xml after white space", "\n <?xml", "text/xml; charset=utf-8"},
    {"xml is case-sensitive", "<?XML", "text/plain; charset=utf-8"},
    {"pdf", "%PDF-1.7\n%\xE2\xE3", "application/pdf"},
    {"pdf after white space is not pdf", " %PDF-1.7", "text/plain; charset=utf-8"},
    {"postscript", "%!PS-Adobe-3.0", "application/postscript"},
    {"utf-16be bom", "\xFE\xFF\x00h"s, "text/plain; charset=utf-16be"},
    {"utf-16le bom", "\xFF\xFEh\x00"s, "text/plain; charset=utf-16le"},
    {"utf-8 bom", "\xEF\xBB\xBFhi", "text/plain; charset=utf-8"},
    {"bom too short for its pattern", "\xFE\xFF", "text/plain; charset=utf-8"},
    {"bom before binary", "\xFF\xFE\x01\x00"s, "text/plain; charset=utf-16le"},
    // Images.
    {"icon", "\x00\x00\x01\x00\x01\x00"s, "image/x-icon"},
    {"cursor", "\x00\x00\x02\x00\x01\x00"s, "image/x-icon"},
    {"bmp", "BM\x36\x00"s, "image/bmp"},
    {"gif87a", "GIF87a\x01\x00"s, "image/gif"},
    {"gif89a", "GIF89a\x01\x00\x01\x00\x80"s, "image/gif"},
    {"not a gif version", "GIF88a", "text/plain; charset=utf-8"},
    {"webp", "RIFF\x24\x00\x00\x00WEBPVP8 "s, "image/webp"},
    {"riff without webpvp", "RIFF\x24\x00\x00\x00WEBPXX"s, "application/octet-stream"},
    {"png", "\x89PNG\r\n\x1A\n\x00\x00\x00\rIHDR"s, "image/png"},
    {"png signature cut short", "\x89PNG\r\n\x1A", "application/octet-stream"},
    {"jpeg", "\xFF\xD8\xFF\xE0\x00\x10JFIF"s, "image/jpeg"},
    // Audio and video.
    {"aiff",
     "FORM\x00\x00\x10\x00"
     "AIFF"s,
     "audio/aiff"},
    {"mp3 with id3", "ID3\x04\x00"s, "audio/mpeg"},
    {"ogg", "OggS\x00\x02"s, "application/ogg"},
    {"midi", "MThd\x00\x00\x00\x06\x00\x01"s, "audio/midi"},
    {"avi",
     "RIFF\x00\x10\x00\x00"
     "AVI LIST"s,
     "video/avi"},
    {"wave", "RIFF\x00\x10\x00\x00WAVEfmt "s, "audio/wave"},
    {"mp4 major brand",
     "\x00\x00\x00\x18"
     "ftypmp42\x00\x00\x00\x00isomavc1"s,
     "video/mp4"},
    {"mp4 compatible brand",
     "\x00\x00\x00\x18"
     "ftypisom\x00\x00\x02\x00mp41avc1"s,
     "video/mp4"},
    {"mp4 brand only in version field",
     "\x00\x00\x00\x14"
     "ftypisommp41avc1\x00\x00\x00\x00"s,
     "application/octet-stream"},
    {"ftyp box longer than input",
     "\x00\x00\x01\x04"
     "ftypmp42\x00\x00\x00\x00"s,
     "application/octet-stream"},
    {"ftyp box size not a multiple of four",
     "\x00\x00\x00\x0D"
     "ftypmp42\x00\x00\x00\x00"s,
     "application/octet-stream"},
    {"webm", ebmlHeader("webm"), "video/webm"},
    {"webm doctype after padding", ebmlHeader("\x00\x00webm"s), "video/webm"},
    {"matroska is not webm", ebmlHeader("matroska"), "application/octet-stream"},
    {"mp3 two frames", kMp3Frame + std::string(257, '\0') + kMp3Frame + std::string(8, '\0'),
     "audio/mpeg"},
    {"mp3 second frame missing", kMp3Frame + std::string(300, '\0'), "application/octet-stream"},
    {"mp3 second frame misplaced", kMp3Frame + std::string(256, '\0') + kMp3Frame + "\0\0\0\0\0"s,
     "application/octet-stream"},
    // Fonts are not among the rules for an unknown type: binary data, or text.
    {"embedded opentype", std::string(34, '\x01') + "LP", "application/octet-stream"},
    {"embedded opentype, text bytes", std::string(34, 'a') + "LP", "text/plain; charset=utf-8"},
    {"truetype", "\x00\x01\x00\x00\x00\x0C"s, "application/octet-stream"},
    {"opentype", "OTTO\x00\x0C"s, "application/octet-stream"},
    {"opentype, text bytes", "OTTO header"s, "text/plain; charset=utf-8"},
    {"font collection", "ttcf\x00\x01"s, "application/octet-stream"},
    {"woff", "wOFF"s, "text/plain; charset=utf-8"},
    {"woff2", "wOF2 "s, "text/plain; charset=utf-8"},
    // Archives.
    {"gzip", "\x1F\x8B\x08\x00"s, "application/x-gzip"},
    {"zip", "PK\x03\x04\x14\x00"s, "application/zip"},
    {"rar 4", "Rar!\x1A\x07\x00\xCF"s, "application/x-rar-compressed"},
    {"rar 5", "Rar!\x1A\x07\x01\x00"s, "application/x-rar-compressed"},
    {"unknown binary",
     "\x7F"
     "ELF\x02\x01\x01\x00"s,
     "application/octet-stream"},
};

// Runs every row on the whole sample; the row's name identifies a failing expectation.
TEST(SniffMimeType, RecognisesEachKind) {
  for (const Case& c : kCases) {
    EXPECT_EQ(SniffMimeType(c.input), c.want) << c.name;
  }
}

// Every prefix of every sample is sniffed from an exactly sized heap buffer, so that a read past
// the end shows under the address sanitizer; a prefix of a signature must never match it either
// when the signature needs the full length.
TEST(SniffMimeType, NeverReadsPastShortInput) {
  for (const Case& c : kCases) {
    for (size_t n = 0; n <= c.input.size(); ++n) {
      // Exactly n bytes, so any read past the view's end lands outside the allocation; the empty
      // prefix still gets one byte to allocate, while the view stays empty.
      auto buffer = std::make_unique<char[]>(n == 0 ? 1 : n);
      std::copy_n(c.input.data(), n, buffer.get());
      std::string_view type = SniffMimeType(std::string_view(buffer.get(), n));
      // The type itself is not checked, since a prefix may land in another kind; the result only
      // has to be non-empty, and the sanitizer catches stray reads.
      EXPECT_FALSE(type.empty()) << c.name << " prefix " << n;
    }
  }
}

// Places the deciding byte at the window's edge. 506 spaces plus "<html>" put the '>' at offset
// 511, inside the window. 507 spaces push it to 512, leaving an opener with no terminator, hence
// plain text. Likewise 510 line feeds leave only "<?" of "<?xml" inside. The second MP3 header at
// offset 522 is never seen, so the zero bytes make that input binary.
TEST(SniffMimeType, LooksAtTheFirst512BytesOnly) {
  // Same shape as Case; a zero byte at offset 511 makes the input binary, while one at 512 is
  // ignored.
  static const struct {
    const char* name;
    std::string input;
    std::string_view want;
  } cases[] = {
      {"binary byte at 511", std::string(511, 'a') + "\x00"s, "application/octet-stream"},
      {"binary byte at 512", std::string(512, 'a') + "\x00"s, "text/plain; charset=utf-8"},
      {"html opener ending at 512", std::string(506, ' ') + "<html>", "text/html; charset=utf-8"},
      {"html terminator at 512", std::string(507, ' ') + "<html>", "text/plain; charset=utf-8"},
      {"xml beyond 512", std::string(510, '\n') + "<?xml", "text/plain; charset=utf-8"},
      {"mp3 second frame beyond 512", "\xFF\xFB\xE0\x00"s + std::string(518, '\0') + kMp3Frame,
       "application/octet-stream"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SniffMimeType(c.input), c.want) << c.name;
  }
}

}  // namespace
}  // namespace velm
