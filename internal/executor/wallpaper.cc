/*
 * Downloads an image over HTTPS, holds it to a size cap and an expected SHA-256, identifies its
 * type from its content, and installs it under the configured base name. setWallpaper checks its
 * arguments and then calls downloadWallpaper, the digest comparison, the type lookup and install,
 * in that order. install writes the image to a temporary file in the target's own directory and
 * renames it onto the target. Its cleanup guard is disarmed only after the rename succeeds, and
 * the wallpaper program runs only after that.
 */
#include "internal/executor/wallpaper.h"

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>

#include "internal/executor/executor.h"
#include "internal/executor/mime_sniff.h"
#include "internal/executor/patterns.h"
#include "internal/platform/codec.h"
#include "internal/platform/files.h"
#include "internal/platform/format.h"

namespace velm::executor {
namespace {

struct ImageType {
  std::string_view mime;
  std::string_view extension;
};

constexpr std::array kImageTypes = {
    ImageType{"image/png", ".png"},
    ImageType{"image/jpeg", ".jpg"},
    ImageType{"image/webp", ".webp"},
};

// Steps from the directory to the program; `image` is written once, never copied.
ActionOutcome install(const ExecutorEnv& env, std::string_view image, std::string_view extension) {
  // The temporary file is made in this same directory, so the rename below stays within one file
  // system and replaces the target in a single step.
  std::string dir = DirName(env.wallpaper_base);
  if (Status made = MakeDirs(dir, 0755); !made) return ActionOutcome::Failure(made.error());

  // A random, exclusively created name: a file left by an interrupted run is never reopened.
  auto temp = CreateExclusive(dir, "." + std::string(BaseName(env.wallpaper_base)) + "-", 0600);
  if (!temp) return ActionOutcome::Failure(temp.error());
  RemoveOnExit cleanup(temp->path);

  if (Status written = WriteAll(temp->fd.get(), image, temp->path); !written) {
    return ActionOutcome::Failure(written.error());
  }
  // Set explicitly: the creation mode was reduced by the umask, the installed file must be 0644.
  if (::fchmod(temp->fd.get(), 0644) != 0) {
    return ActionOutcome::Failure(Error::FromErrno("chmod", temp->path, errno));
  }
  // The descriptor is taken from its owner so that it is closed once, here, and a failed close can
  // be reported.
  if (::close(temp->fd.release()) != 0) {
    return ActionOutcome::Failure(Error::FromErrno("close", temp->path, errno));
  }
  std::string target = env.wallpaper_base + std::string(extension);
  // Any existing file of the same type is replaced. Files with the other extensions stay beside
  // it.
  if (std::rename(temp->path.c_str(), target.c_str()) != 0) {
    return ActionOutcome::Failure(Error::FromErrno("rename", temp->path + " " + target, errno));
  }
  cleanup.Release();
  return RunExecutorProgram("velm-corvane-set-wallpaper", {target});
}

}  // namespace

ErrorOr<std::string> downloadWallpaper(HttpClient& client, std::string_view url) {
  std::string image;
  bool declared_too_large = false;
  HttpClient::Outcome outcome = client.Stream(
      {.method = "GET", .url = std::string(url), .headers = {}, .body = std::nullopt},
      [&](const ResponseHead& head) {
        // Returning false stops the body. The status is checked again after Stream returns, so
        // that the caller gets an error naming it.
        if (head.status != 200) return false;
        if (head.content_length) {
          if (*head.content_length > kWallpaperMaxBytes) {
            declared_too_large = true;
            return false;
          }
          // The declared length is within the limit: one allocation holds the whole image.
          image.reserve(*head.content_length);
        }
        return true;
      },
      [&](std::string_view chunk) {
        // The remaining room is cut from each chunk. For example, at 15728640 bytes held, a
        // 10-byte chunk adds only 1 byte. The size then reaches kWallpaperReadLimit and the
        // callback returns false.
        image.append(chunk.substr(0, kWallpaperReadLimit - image.size()));
        return image.size() < kWallpaperReadLimit;
      });
  if (!outcome.head) {
    return std::unexpected(
        Wrap("download wallpaper", outcome.error.value_or(Error("no response"))));
  }
  if (outcome.head->status != 200) {
    return std::unexpected(
        Error("download wallpaper: HTTP " + std::to_string(outcome.head->status)));
  }
  // This is tested before outcome.error, so a refusal made in the head callback is reported as a
  // size error rather than a read error.
  if (declared_too_large) return std::unexpected(Error("wallpaper exceeds 15 MB"));
  if (outcome.error) return std::unexpected(Wrap("read wallpaper", *outcome.error));
  // Only a body that reached kWallpaperReadLimit (15728641 bytes) can be larger than the maximum,
  // so a body of exactly 15728640 bytes passes.
  if (image.size() > kWallpaperMaxBytes) return std::unexpected(Error("wallpaper exceeds 15 MB"));
  return image;
}

ActionOutcome setWallpaper(const ExecutorEnv& env, std::string_view wallpaperURL,
                           std::string_view expectedSHA256, bool dryRun) {
  if (!wallpaperURL.starts_with("https://"))
    return ActionOutcome::Failure("wallpaper URL must use HTTPS");
  if (!sha256HexPattern.Matches(expectedSHA256))
    return ActionOutcome::Failure("wallpaper SHA-256 is required");
  // The dry run comes after both checks, so it reports the same argument errors as a real run.
  if (dryRun) return {"DRY RUN: download verified wallpaper and apply it", std::nullopt};

  // Its own client: redirects must not leave HTTPS, and no connection outlives the action.
  HttpClient client(
      {.timeout = kWallpaperTimeout, .https_only_redirects = true, .ca_file = env.ca_file});
  ErrorOr<std::string> image = downloadWallpaper(client, wallpaperURL);
  if (!image) return ActionOutcome::Failure(image.error());

  // The digest is compared before the type is sniffed, so an unexpected body is never inspected or
  // installed.
  if (Sha256Hex(*image) != expectedSHA256)
    return ActionOutcome::Failure("wallpaper SHA-256 mismatch");

  std::string_view type = SniffMimeType(*image);
  for (const ImageType& known : kImageTypes) {
    // The first entry with an exactly equal MIME string chooses the extension. A sniffed type with
    // parameters, such as "text/plain; charset=utf-8", matches none.
    if (known.mime == type) return install(env, *image, known.extension);
  }
  return ActionOutcome::Failure("unsupported wallpaper type " + Quote(type));
}

}  // namespace velm::executor
