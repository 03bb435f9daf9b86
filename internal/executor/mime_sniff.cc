#include "internal/executor/mime_sniff.h"

#include <algorithm>
#include <array>
#include <cstdint>

namespace velm {
namespace {

using namespace std::string_view_literals;

constexpr std::string_view kHtml = "text/html; charset=utf-8";
constexpr std::string_view kXml = "text/xml; charset=utf-8";
constexpr std::string_view kPlainUtf8 = "text/plain; charset=utf-8";
constexpr std::string_view kOctetStream = "application/octet-stream";
constexpr std::string_view kMpeg = "audio/mpeg";

unsigned byteAt(std::string_view in, size_t i) { return static_cast<unsigned char>(in[i]); }

bool isWhitespaceByte(unsigned b) {
  return b == 0x09 || b == 0x0A || b == 0x0C || b == 0x0D || b == 0x20;
}

bool isTagTerminatingByte(unsigned b) { return b == 0x20 || b == 0x3E; }

bool isBinaryDataByte(unsigned b) {
  return b <= 0x08 || b == 0x0B || (b >= 0x0E && b <= 0x1A) || (b >= 0x1C && b <= 0x1F);
}

// A byte pattern with a mask of the same length; an empty mask compares every byte exactly.
struct Signature {
  std::string_view pattern;
  std::string_view mask;
  std::string_view type;
};

// The input is first held against the whole pattern length, then (optionally) leading white space
// is skipped and what remains must still hold the pattern.
bool matchesMasked(std::string_view in, std::string_view pattern, std::string_view mask,
                   bool skip_whitespace) {
  if (in.size() < pattern.size()) return false;
  size_t s = 0;
  if (skip_whitespace) {
    while (s < in.size() && isWhitespaceByte(byteAt(in, s))) ++s;
  }
  if (in.size() - s < pattern.size()) return false;
  for (size_t p = 0; p < pattern.size(); ++p) {
    unsigned m = mask.empty() ? 0xFF : static_cast<unsigned char>(mask[p]);
    if ((byteAt(in, s + p) & m) != static_cast<unsigned char>(pattern[p])) return false;
  }
  return true;
}

const Signature* firstMatch(std::string_view in, const auto& table) {
  for (const Signature& sig : table) {
    if (matchesMasked(in, sig.pattern, sig.mask, false)) return &sig;
  }
  return nullptr;
}

// An HTML opener such as "<HTML": ASCII letters in any case, after optional white space, then a
// tag-terminating byte (space or ">").
bool matchesHtmlOpener(std::string_view in, std::string_view opener) {
  if (in.size() < opener.size() + 1) return false;
  size_t s = 0;
  while (s < in.size() && isWhitespaceByte(byteAt(in, s))) ++s;
  if (in.size() - s < opener.size() + 1) return false;
  for (size_t p = 0; p < opener.size(); ++p) {
    unsigned want = static_cast<unsigned char>(opener[p]);
    unsigned got = byteAt(in, s + p);
    if (want >= 'A' && want <= 'Z') got &= 0xDF;
    if (got != want) return false;
  }
  return isTagTerminatingByte(byteAt(in, s + opener.size()));
}

constexpr std::array kHtmlOpeners = {
    "<!DOCTYPE HTML"sv,
    "<HTML"sv,
    "<HEAD"sv,
    "<SCRIPT"sv,
    "<IFRAME"sv,
    "<H1"sv,
    "<DIV"sv,
    "<FONT"sv,
    "<TABLE"sv,
    "<A"sv,
    "<STYLE"sv,
    "<TITLE"sv,
    "<B"sv,
    "<BODY"sv,
    "<BR"sv,
    "<P"sv,
    "<!--"sv,
};

constexpr std::array kTextSignatures = {
    Signature{"%!PS-Adobe-"sv, ""sv, "application/postscript"sv},
    Signature{"\xFE\xFF\x00\x00"sv, "\xFF\xFF\x00\x00"sv, "text/plain; charset=utf-16be"sv},
    Signature{"\xFF\xFE\x00\x00"sv, "\xFF\xFF\x00\x00"sv, "text/plain; charset=utf-16le"sv},
    Signature{"\xEF\xBB\xBF\x00"sv, "\xFF\xFF\xFF\x00"sv, kPlainUtf8},
};

// Literals are split where a hexadecimal escape is followed by a letter that is a hex digit.
constexpr std::array kImageSignatures = {
    Signature{"\x00\x00\x01\x00"sv, ""sv, "image/x-icon"sv},
    Signature{"\x00\x00\x02\x00"sv, ""sv, "image/x-icon"sv},
    Signature{"BM"sv, ""sv, "image/bmp"sv},
    Signature{"GIF87a"sv, ""sv, "image/gif"sv},
    Signature{"GIF89a"sv, ""sv, "image/gif"sv},
    Signature{"RIFF\x00\x00\x00\x00WEBPVP"sv,
              "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"sv, "image/webp"sv},
    Signature{"\x89PNG\r\n\x1A\n"sv, ""sv, "image/png"sv},
    Signature{"\xFF\xD8\xFF"sv, ""sv, "image/jpeg"sv},
};

constexpr std::string_view kRiffMask = "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv;

constexpr std::array kAudioVideoSignatures = {
    Signature{"FORM\x00\x00\x00\x00"
              "AIFF"sv,
              kRiffMask, "audio/aiff"sv},
    Signature{"ID3"sv, ""sv, kMpeg},
    Signature{"OggS\x00"sv, ""sv, "application/ogg"sv},
    Signature{"MThd\x00\x00\x00\x06"sv, ""sv, "audio/midi"sv},
    Signature{"RIFF\x00\x00\x00\x00"
              "AVI "sv,
              kRiffMask, "video/avi"sv},
    Signature{"RIFF\x00\x00\x00\x00WAVE"sv, kRiffMask, "audio/wave"sv},
};

// The standard's RAR pattern ("Rar " with a space) is a known mistake; the real signatures of the
// 1.5-4.x and 5.x formats are matched as well.
constexpr std::array kArchiveSignatures = {
    Signature{"\x1F\x8B\x08"sv, ""sv, "application/x-gzip"sv},
    Signature{"PK\x03\x04"sv, ""sv, "application/zip"sv},
    Signature{"Rar \x1A\x07\x00"sv, ""sv, "application/x-rar-compressed"sv},
    Signature{"Rar!\x1A\x07\x00"sv, ""sv, "application/x-rar-compressed"sv},
    Signature{"Rar!\x1A\x07\x01\x00"sv, ""sv, "application/x-rar-compressed"sv},
};

// An ISO base media file whose first box is "ftyp" naming an "mp4" brand, major or compatible.
bool isMp4(std::string_view in) {
  if (in.size() < 12) return false;
  uint64_t box_size = (uint64_t{byteAt(in, 0)} << 24) | (byteAt(in, 1) << 16) |
                      (byteAt(in, 2) << 8) | byteAt(in, 3);
  if (in.size() < box_size || box_size % 4 != 0) return false;
  if (in.substr(4, 4) != "ftyp") return false;
  if (in.substr(8, 3) == "mp4") return true;
  // Bytes 12..15 are the major brand's version, not a brand.
  for (uint64_t at = 16; at < box_size; at += 4) {
    if (in.substr(at, 3) == "mp4") return true;
  }
  return false;
}

// Length in bytes of the EBML variable-size integer starting with byte `first`.
size_t vintLength(unsigned first) {
  size_t length = 1;
  for (unsigned mask = 0x80; length < 8 && (first & mask) == 0; mask >>= 1) ++length;
  return length;
}

// An EBML document whose DocType element (0x42 0x82) within the first 38 bytes says "webm",
// allowing NUL padding before the text.
bool isWebm(std::string_view in) {
  if (in.size() < 4 || in.substr(0, 4) != "\x1A\x45\xDF\xA3"sv) return false;
  for (size_t iter = 4; iter + 1 < in.size() && iter < 38; ++iter) {
    if (byteAt(in, iter) != 0x42 || byteAt(in, iter + 1) != 0x82) continue;
    iter += 2;
    if (iter >= in.size()) return false;
    iter += vintLength(byteAt(in, iter));
    if (iter + 4 >= in.size()) return false;
    size_t at = iter;
    while (at < in.size() && in[at] == '\0') ++at;
    if (in.substr(at, 4) == "webm") return true;
    // Not this element: the scan goes on after it.
  }
  return false;
}

constexpr std::array<uint32_t, 16> kMp3Rates = {0,      32000,  40000,  48000,  56000,  64000,
                                                80000,  96000,  112000, 128000, 160000, 192000,
                                                224000, 256000, 320000, 0};
constexpr std::array<uint32_t, 16> kMp25Rates = {0,      8000,   16000,  24000, 32000, 40000,
                                                 48000,  56000,  64000,  80000, 96000, 112000,
                                                 128000, 144000, 160000, 0};
constexpr std::array<uint32_t, 3> kSampleRates = {44100, 48000, 32000};

// A layer III frame header at `s`: frame sync, a valid bit rate and sample rate.
bool isMp3Header(std::string_view in, size_t s) {
  if (s + 4 > in.size()) return false;
  unsigned b1 = byteAt(in, s + 1);
  unsigned b2 = byteAt(in, s + 2);
  if (byteAt(in, s) != 0xFF || (b1 & 0xE0) != 0xE0) return false;
  if (((b1 & 0x06) >> 1) != 1) return false;
  if (((b2 & 0xF0) >> 4) == 15) return false;
  if (((b2 & 0x0C) >> 2) == 3) return false;
  return true;
}

// Two consecutive frame headers, the second where the first frame's size puts it. The bit-rate
// table and scale follow the sniffing rules' own (approximate) frame-size computation.
bool isMp3WithoutId3(std::string_view in) {
  if (!isMp3Header(in, 0)) return false;
  unsigned b1 = byteAt(in, 1);
  unsigned b2 = byteAt(in, 2);
  unsigned version = (b1 & 0x18) >> 3;
  unsigned bitrate_index = (b2 & 0xF0) >> 4;
  uint64_t bitrate = (version & 0x01) ? kMp25Rates[bitrate_index] : kMp3Rates[bitrate_index];
  uint64_t sample_rate = kSampleRates[(b2 & 0x0C) >> 2];
  uint64_t scale = version == 1 ? 72 : 144;
  uint64_t size = bitrate * scale / sample_rate;
  if ((b2 & 0x02) != 0) ++size;
  if (size < 4 || size > in.size()) return false;
  return isMp3Header(in, size);
}

}  // namespace

std::string_view SniffMimeType(std::string_view first_bytes) {
  std::string_view in = first_bytes.substr(0, std::min(first_bytes.size(), kSniffLength));

  for (std::string_view opener : kHtmlOpeners) {
    if (matchesHtmlOpener(in, opener)) return kHtml;
  }
  if (matchesMasked(in, "<?xml", "", true)) return kXml;
  if (matchesMasked(in, "%PDF-", "", false)) return "application/pdf";
  if (const Signature* sig = firstMatch(in, kTextSignatures)) return sig->type;

  if (const Signature* sig = firstMatch(in, kImageSignatures)) return sig->type;

  if (const Signature* sig = firstMatch(in, kAudioVideoSignatures)) return sig->type;
  if (isMp4(in)) return "video/mp4";
  if (isWebm(in)) return "video/webm";
  if (isMp3WithoutId3(in)) return kMpeg;

  // Font signatures belong to the rules for a resource expected to be a font, not to these.
  if (const Signature* sig = firstMatch(in, kArchiveSignatures)) return sig->type;

  for (char c : in) {
    if (isBinaryDataByte(static_cast<unsigned char>(c))) return kOctetStream;
  }
  return kPlainUtf8;
}

}  // namespace velm
