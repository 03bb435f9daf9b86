/*
 * Tests setWallpaper end to end against a local HTTPS test server, fake programs on PATH and a
 * temporary root directory, and tests downloadWallpaper against raw, deliberately malformed HTTP
 * replies. The fixture starts a fresh server per test, installs a fake wallpaper program that
 * echoes its argument, and points wallpaper_base below the temporary root. serve() scripts a reply
 * and returns its address. Each test checks the returned outcome together with the files left on
 * disk, the requests the server saw and the calls the fake program received.
 */
#include "internal/executor/wallpaper.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "internal/executor/executor.h"
#include "internal/platform/codec.h"
#include "internal/testing/fake_programs.h"
#include "internal/testing/scoped_env.h"
#include "internal/testing/temp_dir.h"
#include "internal/testserver/test_server.h"

namespace velm::executor {
namespace {

using namespace std::string_literals;
using velm::testing::ListDir;
using velm::testing::ModeOf;
using velm::testing::RawServer;
using velm::testing::Reply;
using velm::testing::ScopedTempDir;
using velm::testing::SharedTestCa;
using velm::testing::TestServer;

// Images of each kind, padded to `size` bytes.
std::string png(size_t size = 100) {
  // Each helper returns a fixed leading byte sequence followed by filler. The tests expect
  // SniffMimeType to map png, jpeg and webp to the three accepted types and gif to "image/gif".
  std::string s = "\x89PNG\r\n\x1A\n\x00\x00\x00\rIHDR"s;
  // This pads or truncates to exactly `size` bytes, so png(kWallpaperMaxBytes) is an image of the
  // largest accepted size.
  s.resize(size, '\x42');
  return s;
}
std::string jpeg() { return "\xFF\xD8\xFF\xE0\x00\x10JFIF\x00"s + std::string(80, '\x11'); }
std::string webp() { return "RIFF\x40\x00\x00\x00WEBPVP8 "s + std::string(60, '\x05'); }
std::string gif() { return "GIF89a\x01\x00\x01\x00\x80\x00\x00"s + std::string(20, '\0'); }

class SetWallpaperTest : public ::testing::Test {
 protected:
  // The CA is made with outside programs: before any fixture narrows PATH to the fakes.
  static void SetUpTestSuite() { SharedTestCa(); }

  void SetUp() override {
    // The script prints "applied " and its first argument, so the outcome's output shows which
    // path the program was given.
    fakes_.Add("velm-corvane-set-wallpaper", "printf 'applied %s\\n' \"$1\"");
    server_ = TestServer::StartHttps();
    // The directory below the root does not exist yet, so each successful run also exercises the
    // directory creation in install.
    env_.wallpaper_base = dir() + "/managed-wallpaper";
    env_.ca_file = SharedTestCa().ca_file;
  }

  std::string dir() const { return root_.path() + "/usr/share/backgrounds/velm-corvane"; }

  // Serves `body` at `path` and returns its address.
  std::string serve(const std::string& path, const std::string& body, int status = 200) {
    // The reply is scripted per method and path. Calling serve again with the same path gives that
    // path the new body.
    server_->OnScript("GET", path, {Reply{.status = status, .body = body}});
    return server_->url() + path;
  }

  ActionOutcome set(const std::string& url, const std::string& digest, bool dry_run = false) {
    return setWallpaper(env_, url, digest, dry_run);
  }

  ScopedTempDir root_;
  testing::FakePrograms fakes_;
  std::unique_ptr<TestServer> server_;
  ExecutorEnv env_;
};

// Runs all three accepted types plus a second, larger PNG. The last case overwrites the first
// installed file in place.
TEST_F(SetWallpaperTest, InstallsEachAcceptedTypeBesideTheOthers) {
  // The umask is held in an optional so that it can be lifted before the final listing, while
  // every installation in the loop runs under 027.
  std::optional<velm::testing::ScopedUmask> mask(std::in_place, 027);
  const struct {
    std::string body;
    const char* file;
  } cases[] = {{png(), "managed-wallpaper.png"},
               {jpeg(), "managed-wallpaper.jpg"},
               {webp(), "managed-wallpaper.webp"},
               {png(300), "managed-wallpaper.png"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    std::string url = serve("/img", c.body);
    ActionOutcome out = set(url, Sha256Hex(c.body));
    std::string installed = dir() + "/" + c.file;
    // An assertion here stops the test before out.error is read by the lines that follow.
    ASSERT_FALSE(out.error) << out.error->message();
    EXPECT_EQ(out.output, "applied " + installed + "\n");
    EXPECT_EQ(velm::testing::ReadTestFile(installed), c.body);
    // Explicitly 0644 whatever the umask; the directory is made 0755 less the umask.
    EXPECT_EQ(ModeOf(installed), 0644);
    // The directory was created with 0755 under umask 027: 0755 & ~027 gives 0750.
    EXPECT_EQ(ModeOf(dir()), 0750);
    // back() is the most recent call, so each case checks its own invocation and not the first
    // one.
    EXPECT_EQ(fakes_.Calls("velm-corvane-set-wallpaper").back(), std::vector{installed});
  }
  mask.reset();
  // Exactly three names are listed, sorted. The repeated PNG case left no second file, and no
  // temporary ".managed-wallpaper-…" file remains.
  EXPECT_EQ(ListDir(dir()),
            (std::vector<std::string>{"managed-wallpaper.jpg", "managed-wallpaper.png",
                                      "managed-wallpaper.webp"}));
  // There is one request per case: four cases, four requests, and no retries.
  EXPECT_EQ(server_->requests().size(), 4u);
}

// Each case fails or dry-runs before any network or file access. The final checks prove that
// nothing was requested, called or written.
TEST_F(SetWallpaperTest, RefusesBadArgumentsBeforeAnyRequest) {
  const std::string digest = Sha256Hex(png());
  const struct {
    const char* name;
    std::string url;
    std::string digest;
    bool dry_run;
    std::string want_output;
    const char* want_error;
  } cases[] = {
      {"plain http", "http://img.example/a.png", digest, false, "", "wallpaper URL must use HTTPS"},
      {"upper-case scheme", "HTTPS://img.example/a.png", digest, true, "",
       "wallpaper URL must use HTTPS"},
      {"leading space", " https://img.example/a.png", digest, false, "",
       "wallpaper URL must use HTTPS"},
      {"option-like", "--output=/etc/passwd", digest, false, "", "wallpaper URL must use HTTPS"},
      {"empty", "", digest, false, "", "wallpaper URL must use HTTPS"},
      {"upper-case digest", "https://img.example/a.png", "ABCDEF" + digest.substr(6), false, "",
       "wallpaper SHA-256 is required"},
      {"63 digits", "https://img.example/a.png", digest.substr(1), false, "",
       "wallpaper SHA-256 is required"},
      {"digest with line feed", "https://img.example/a.png", digest + "\n", true, "",
       "wallpaper SHA-256 is required"},
      {"empty digest", "https://img.example/a.png", "", true, "", "wallpaper SHA-256 is required"},
      {"dry run", "https://img.example/a.png", digest, true,
       "DRY RUN: download verified wallpaper and apply it", nullptr},
      {"dry run with bare scheme", "https://", digest, true,
       "DRY RUN: download verified wallpaper and apply it", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ActionOutcome out = set(c.url, c.digest, c.dry_run);
    EXPECT_EQ(out.output, c.want_output);
    if (c.want_error) {
      ASSERT_TRUE(out.error);
      EXPECT_EQ(out.error->message(), c.want_error);
    } else {
      EXPECT_FALSE(out.error);
    }
  }
  EXPECT_TRUE(server_->requests().empty());
  EXPECT_TRUE(fakes_.Calls("velm-corvane-set-wallpaper").empty());
  // The temporary root itself stays empty, so not even the wallpaper directory was created.
  EXPECT_TRUE(ListDir(root_.path()).empty()) << "nothing may be written";
}

TEST_F(SetWallpaperTest, FailsWithoutInstallingAnything) {
  // This is built before the failure cases but used only after them, as the last successful run.
  const std::string max_png = png(kWallpaperMaxBytes);
  // The redirect points to plain http on port 1. The client's https-only redirect rule refuses it
  // before any connection is tried.
  server_->OnScript("GET", "/moved-to-http",
                    {Reply{.status = 302, .redirect_to = "http://127.0.0.1:1/a.png"}});
  const struct {
    const char* name;
    std::string path;
    std::string body;
    int status;
    std::string digest;
    std::string want_error;  // a prefix for transport errors ending in "..."
  } cases[] = {
      {"not found", "/missing", "nope", 404, Sha256Hex("nope"), "download wallpaper: HTTP 404"},
      {"server error", "/broken", "", 500, Sha256Hex(""), "download wallpaper: HTTP 500"},
      {"digest mismatch", "/a.png", png(), 200, Sha256Hex(png(101)), "wallpaper SHA-256 mismatch"},
      {"gif", "/a.gif", gif(), 200, Sha256Hex(gif()), "unsupported wallpaper type \"image/gif\""},
      {"text", "/a.txt", "hello", 200, Sha256Hex("hello"),
       "unsupported wallpaper type \"text/plain; charset=utf-8\""},
      {"html", "/a.html", "<html>", 200, Sha256Hex("<html>"),
       "unsupported wallpaper type \"text/html; charset=utf-8\""},
      {"binary", "/a.bin", "\x01\x02"s, 200, Sha256Hex("\x01\x02"s),
       "unsupported wallpaper type \"application/octet-stream\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own path. The status comes from the case, so 404 and 500 exercise the
    // HTTP status branch of downloadWallpaper.
    ActionOutcome out = set(serve(c.path, c.body, c.status), c.digest);
    EXPECT_EQ(out.output, "");
    ASSERT_TRUE(out.error);
    EXPECT_EQ(out.error->message(), c.want_error);
  }
  // Transport failures keep the client's error inside.
  for (std::string url :
       {"https://127.0.0.1:1/a.png"s, server_->url() + "/moved-to-http", "https://"s}) {
    SCOPED_TRACE(url);
    ActionOutcome out = set(url, Sha256Hex(png()));
    ASSERT_TRUE(out.error);
    EXPECT_TRUE(out.error->message().starts_with("download wallpaper: ")) << out.error->message();
    // A non-null cause shows that the client's own error is wrapped, not replaced by text.
    EXPECT_NE(out.error->cause(), nullptr);
  }
  EXPECT_TRUE(fakes_.Calls("velm-corvane-set-wallpaper").empty());
  // Nothing reached install, so the wallpaper directory does not exist at all.
  EXPECT_TRUE(ListDir(root_.path()).empty());

  // The largest accepted size still goes through.
  ActionOutcome out = set(serve("/max.png", max_png), Sha256Hex(max_png));
  // Exactly kWallpaperMaxBytes bytes are accepted; the limit check refuses only larger bodies.
  ASSERT_FALSE(out.error) << out.error->message();
  EXPECT_EQ(velm::testing::ReadTestFile(dir() + "/managed-wallpaper.png").size(),
            kWallpaperMaxBytes);
}

TEST_F(SetWallpaperTest, FollowsRedirectsThatStayOnHttps) {
  std::string body = jpeg();
  serve("/real.jpg", body);
  // The Location is a relative path, so the redirect stays on the same HTTPS server and is
  // followed.
  server_->OnScript("GET", "/short", {Reply{.status = 302, .redirect_to = "/real.jpg"}});
  ActionOutcome out = set(server_->url() + "/short", Sha256Hex(body));
  ASSERT_FALSE(out.error) << out.error->message();
  EXPECT_EQ(velm::testing::ReadTestFile(dir() + "/managed-wallpaper.jpg"), body);
}

// Addresses as people write them: a space, non-ASCII letters, a space in the query, and the
// same in a redirect's Location.
TEST_F(SetWallpaperTest, AddressesWithSpacesAreRequestedPercentEncoded) {
  // One body serves every address, so a single digest fits all cases.
  std::string body = png();
  serve("/Corvane%20Blue.png", body);
  serve("/Caf%C3%A9/Blue%20%7Bdark%7D.png", body);
  serve("/q.png", body);
  // The Location header itself contains a raw space. The followed request must still arrive
  // percent-encoded.
  server_->OnScript("GET", "/moved", {Reply{.status = 302, .redirect_to = "/Corvane Blue.png"}});
  static const struct {
    std::string path, want_path, want_query;
  } cases[] = {
      {.path = "/Corvane Blue.png", .want_path = "/Corvane%20Blue.png", .want_query = ""},
      {.path = "/Caf\xc3\xa9/Blue {dark}.png",
       .want_path = "/Caf%C3%A9/Blue%20%7Bdark%7D.png",
       .want_query = ""},
      {.path = "/q.png?name=Corvane Blue",
       .want_path = "/q.png",
       .want_query = "name=Corvane%20Blue"},
      {.path = "/moved", .want_path = "/Corvane%20Blue.png", .want_query = ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    ActionOutcome out = set(server_->url() + c.path, Sha256Hex(body));
    ASSERT_FALSE(out.error) << out.error->message();
    auto requests = server_->requests();
    ASSERT_FALSE(requests.empty());
    // For the redirect case, the last request is the one made to the redirect target, so its
    // encoded path is what gets checked.
    EXPECT_EQ(requests.back().path, c.want_path);
    EXPECT_EQ(requests.back().query, c.want_query);
  }
  // Control bytes still make the address unusable, and nothing is asked.
  size_t asked = server_->requests().size();
  // A tab in the path is not encoded but refused by the client's address parser.
  ActionOutcome refused = set(server_->url() + "/a\tb.png", Sha256Hex(body));
  ASSERT_TRUE(refused.error);
  EXPECT_EQ(refused.error->message(),
            "download wallpaper: parse \"" + server_->url() + "/a\\tb.png\": Bad path");
  // The request count is unchanged, so the refused address was never sent.
  EXPECT_EQ(server_->requests().size(), asked);
}

// Each failure happens at a different step of install. The listings afterwards show that no
// ".name-…" temporary file remains.
TEST_F(SetWallpaperTest, FileSystemFailuresLeaveNoTemporaryFile) {
  std::string body = png();
  std::string url = serve("/a.png", body);

  // The target name is taken by a directory: the rename fails after the file was written.
  std::filesystem::create_directories(dir() + "/managed-wallpaper.png/x");
  // The rename of a regular file onto a non-empty directory fails after the temporary file has
  // been fully written.
  ActionOutcome out = set(url, Sha256Hex(body));
  ASSERT_TRUE(out.error);
  EXPECT_TRUE(out.error->message().starts_with("rename " + dir() + "/.managed-wallpaper-"))
      << out.error->message();
  // Only the blocking directory is left, so the written temporary file was removed.
  EXPECT_EQ(ListDir(dir()), std::vector<std::string>{"managed-wallpaper.png"});

  // Writing fails: the file size limit is below the image's size.
  env_.wallpaper_base = dir() + "/other";
  {
    // The 10-byte limit is below the 100-byte PNG, so the write step fails. The limit is lifted at
    // the end of the block, before the checks.
    velm::testing::ScopedFileSizeLimit limit(10);
    out = set(url, Sha256Hex(body));
  }
  ASSERT_TRUE(out.error);
  EXPECT_TRUE(out.error->message().starts_with("write " + dir() + "/.other-"))
      << out.error->message();
  EXPECT_EQ(ListDir(dir()), std::vector<std::string>{"managed-wallpaper.png"});

  // The directory cannot be made: a file stands where a parent should be.
  velm::testing::WriteTestFile(root_.path() + "/file", "x");
  // A path component is a regular file, so MakeDirs fails before any temporary file can be
  // created.
  env_.wallpaper_base = root_.path() + "/file/sub/managed-wallpaper";
  out = set(url, Sha256Hex(body));
  ASSERT_TRUE(out.error);
  EXPECT_TRUE(out.error->message().starts_with("mkdir " + root_.path() + "/file"))
      << out.error->message();
  EXPECT_TRUE(fakes_.Calls("velm-corvane-set-wallpaper").empty());
}

TEST_F(SetWallpaperTest, ProgramFailureKeepsTheNewImage) {
  // This second set of fakes defines a failing program. The expected output "no session" shows
  // that this one, not the fixture's, is run.
  testing::FakePrograms failing;
  failing.Add("velm-corvane-set-wallpaper", "printf 'no session\\n'; exit 3");
  std::string body = png();
  ActionOutcome out = set(serve("/a.png", body), Sha256Hex(body));
  // The program's output is returned even though the outcome is a failure.
  EXPECT_EQ(out.output, "no session\n");
  ASSERT_TRUE(out.error);
  EXPECT_EQ(out.error->message(), "exit status 3");
  // The rename happened before the program ran, so the new image stays installed after the
  // failure.
  EXPECT_EQ(velm::testing::ReadTestFile(dir() + "/managed-wallpaper.png"), body);
  EXPECT_EQ(ListDir(dir()), std::vector<std::string>{"managed-wallpaper.png"});
}

TEST_F(SetWallpaperTest, RunDispatchesWithUrlAndDigestFromTheRightFields) {
  std::string body = webp();
  std::string url = serve("/w", body);
  // Run receives the digest before the URL. A swap would fail the HTTPS prefix check.
  ActionOutcome out =
      executor::Run(env_, "SET_WALLPAPER", Sha256Hex(body), url, std::nullopt, false);
  ASSERT_FALSE(out.error) << out.error->message();
  EXPECT_EQ(velm::testing::ReadTestFile(dir() + "/managed-wallpaper.webp"), body);
}

// Replies no ordinary server sends, over plain HTTP straight to the download step.
TEST(DownloadWallpaper, HostileReplies) {
  // How the server ends: closing the connection, or holding it open, which a reader that does not
  // stop at its limit only leaves by the time-out (long for kHold, short for kStall).
  enum Ending { kClose, kHold, kStall };
  // These are payloads for the success cases and a body large enough to hit the limits.
  const std::string small = png();
  // The compressed form is small, but it decodes to 5,000,000 bytes beyond kWallpaperReadLimit. It
  // therefore tests the limit on decoded bytes, not on bytes sent.
  const std::string bomb = testing::GzipRepeated('\0', kWallpaperReadLimit + 5'000'000);
  // This is exactly kWallpaperMaxBytes. With one more "x" it becomes the smallest undeclared body
  // that must be refused.
  const std::string at_limit(kWallpaperMaxBytes, 'x');
  const struct {
    const char* name;
    std::string reply;
    Ending ending;
    const char* want_error;  // nullptr: success with `want_body`
    std::string want_body = {};
  } cases[] = {
      {"declared too long, checked before reading",
       "HTTP/1.1 200 OK\r\nContent-Length: 15728641\r\n\r\n", kHold, "wallpaper exceeds 15 MB"},
      {"declared longer than sent", "HTTP/1.1 200 OK\r\nContent-Length: 500\r\n\r\nshort", kClose,
       "read wallpaper: "},
      {"stalls in the body", "HTTP/1.1 200 OK\r\nContent-Length: 500\r\n\r\nshort", kStall,
       "read wallpaper: "},
      {"never answers", "", kStall, "download wallpaper: Get \""},
      {"undeclared, one byte too long",
       "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + at_limit + "x", kHold,
       "wallpaper exceeds 15 MB"},
      {"undeclared, at the limit", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + at_limit,
       kClose, nullptr, at_limit},
      {"gzip bomb",
       "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: " +
           std::to_string(bomb.size() + 1) + "\r\n\r\n" + bomb,
       kHold, "wallpaper exceeds 15 MB"},
      {"gzip-coded image",
       "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: " +
           std::to_string(testing::Gzip(small).size()) + "\r\n\r\n" + testing::Gzip(small),
       kClose, nullptr, small},
      {"corrupt gzip",
       "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: 8\r\n\r\nnot gzip", kClose,
       "read wallpaper: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every ending except kClose keeps the connection open after the scripted bytes, so only a
    // reader that stops on its own finishes before the time-out.
    auto server =
        RawServer::Start({.steps = {{.bytes = c.reply}}, .hold_open = c.ending != kClose});
    // kStall cases expect the time-out, so it is 200 ms. The kHold cases get 10 s, which a reader
    // that stops at its limit never needs.
    HttpClient client({.timeout = std::chrono::milliseconds(c.ending == kStall ? 200 : 10000)});
    ErrorOr<std::string> got = downloadWallpaper(client, server->url() + "/w");
    if (c.want_error == nullptr) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, c.want_body);
      continue;
    }
    ASSERT_FALSE(got);
    // Error texts are compared by prefix, because transport messages continue with details from
    // the client.
    EXPECT_TRUE(got.error().message().starts_with(c.want_error)) << got.error().message();
  }
}

}  // namespace
}  // namespace velm::executor
