// The SET_WALLPAPER action: an image fetched over HTTPS, held to its size limit and SHA-256 value,
// recognised by its first bytes and installed by an atomic rename, then handed to the
// distribution's wallpaper program.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/executor/env.h"
#include "internal/executor/executor.h"
#include "internal/http/http.h"
#include "internal/platform/error.h"

namespace velm::executor {

// The largest image accepted ("15 MB"); one byte more is read to tell a larger one.
inline constexpr uint64_t kWallpaperMaxBytes = 15 * 1024 * 1024;
inline constexpr uint64_t kWallpaperReadLimit = kWallpaperMaxBytes + 1;

// The whole exchange of the download, body included.
inline constexpr std::chrono::milliseconds kWallpaperTimeout{30000};

// Installs the image at `wallpaperURL` (must start with "https://", lower case) whose SHA-256 is
// `expectedSHA256` (64 lower-case hex digits) as env.wallpaper_base + ".png", ".jpg" or ".webp",
// mode 0644, and runs velm-corvane-set-wallpaper with that path. Redirects may lead to https
// addresses only. Dry-run mode checks both arguments, then only reports what it would do.
// Errors: "wallpaper URL must use HTTPS", "wallpaper SHA-256 is required", those of
// downloadWallpaper, "wallpaper SHA-256 mismatch", "unsupported wallpaper type %q", file-system
// errors without prefix ("mkdir DIR: ...", "open", "write", "chmod", "close", "rename OLD NEW"),
// and the program's error with its output. No temporary file survives any return.
ActionOutcome setWallpaper(const ExecutorEnv& env, std::string_view wallpaperURL,
                           std::string_view expectedSHA256, bool dryRun);

// GETs `url` with `client` and returns the body, read whole but never beyond kWallpaperReadLimit
// bytes (decoded bytes when the reply is compressed). Errors: "download wallpaper: %w" (no reply),
// "download wallpaper: HTTP %d" (status not 200), "wallpaper exceeds 15 MB" (declared length too
// large, checked before reading; or more bytes than allowed), "read wallpaper: %w" (the body
// failed, e.g. the time-out ran out).
[[nodiscard]] ErrorOr<std::string> downloadWallpaper(HttpClient& client, std::string_view url);

}  // namespace velm::executor
