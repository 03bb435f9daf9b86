// Media-type sniffing of content whose type is unknown, by the WHATWG MIME Sniffing Standard's
// rules for an unknown type (scriptable types included), as the wallpaper check needs it.
//
//   std::string_view type = SniffMimeType(image);  // "image/png", "text/plain; charset=utf-8", ...
#pragma once

#include <cstddef>
#include <string_view>

namespace velm {

// Bytes of the resource header that sniffing looks at; anything beyond is ignored.
inline constexpr size_t kSniffLength = 512;

// The media type of content starting with `first_bytes` (only the first kSniffLength bytes are
// looked at; fewer are fine). Checked in this order, the first match wins:
//   HTML openers after optional white space, each followed by a space or ">"
//       -> "text/html; charset=utf-8"; "<?xml" after optional white space -> "text/xml;
//       charset=utf-8";
//   "%PDF-" -> "application/pdf"; "%!PS-Adobe-" -> "application/postscript";
//   byte-order marks -> "text/plain; charset=utf-16be" / "utf-16le" / "utf-8";
//   images (x-icon, bmp, gif, webp, png, jpeg); audio and video (aiff, mpeg, ogg, midi, avi, wave,
//   mp4, webm, mpeg without ID3); archives (x-gzip, zip, x-rar-compressed);
//   otherwise "text/plain; charset=utf-8" when no binary byte is present (the empty input
//   included), else "application/octet-stream".
// Fonts are not recognised: the standard matches them only for a resource expected to be a font.
// The result refers to static storage. Never fails, never allocates.
std::string_view SniffMimeType(std::string_view first_bytes);

}  // namespace velm
