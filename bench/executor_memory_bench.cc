// Peak memory of the executor's two large transfers, measured with the kernel's high-water mark
// (VmHWM): a release file of the full 100 MiB streamed to disk, one byte more (cut at the limit,
// so its digest cannot match), and a 15 MiB wallpaper held in memory and installed.
//
//   cmake --build build --target velm_executor_memory_bench &&
//   build/internal/executor/velm_executor_memory_bench
//
// The HTTPS server runs in a child process so that the replies it holds are not counted.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "internal/executor/executor.h"
#include "internal/executor/reinstall.h"
#include "internal/executor/wallpaper.h"
#include "internal/http/http.h"
#include "internal/platform/codec.h"
#include "internal/platform/files.h"
#include "internal/testing/fake_programs.h"
#include "internal/testing/temp_dir.h"
#include "internal/testserver/test_server.h"

namespace velm::executor {
namespace {

using velm::testing::Reply;
using velm::testing::TestServer;

// A field of /proc/self/status in KiB.
long statusKiB(const std::string& field) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(field + ":"))
      return std::strtol(line.c_str() + field.size() + 1, nullptr, 10);
  }
  return -1;
}

// Starts the high-water mark again from the current resident size.
void resetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

struct Served {
  std::string url;
  std::string full_digest;  // of the 100 MiB file
  std::string over_digest;  // of the 100 MiB + 1 file
  std::string wallpaper_digest;
};

[[noreturn]] void serveForever(int out_fd, int hold_fd) {
  std::string full(kReleaseFileLimit, 'r');
  std::string over = full + "r";
  std::string png = std::string("\x89PNG\r\n\x1A\n", 8) + std::string(kWallpaperMaxBytes - 8, 'p');
  auto server = TestServer::StartHttps();
  std::string url = server->url();
  std::string lines =
      url + "\n" + Sha256Hex(full) + "\n" + Sha256Hex(over) + "\n" + Sha256Hex(png) + "\n";
  server->OnScript("GET", "/full.deb", {Reply{.body = std::move(full)}});
  server->OnScript("GET", "/over.deb", {Reply{.body = std::move(over)}});
  server->OnScript("GET", "/wall.png", {Reply{.body = std::move(png)}});
  if (write(out_fd, lines.data(), lines.size()) != static_cast<ssize_t>(lines.size())) _exit(1);
  close(out_fd);
  char c;
  while (read(hold_fd, &c, 1) > 0) {
  }
  // Skip exit handlers: the parent still uses the CA files made before the fork.
  _exit(0);
}

bool report(const char* what, long base, std::chrono::steady_clock::time_point start, bool ok) {
  long peak = statusKiB("VmHWM");
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("%-44s peak VmHWM %7ld KiB (%+7ld KiB over %ld KiB before), %.2f s  %s\n", what, peak,
              peak - base, base, seconds, ok ? "ok" : "UNEXPECTED RESULT");
  return ok;
}

int run() {
  const auto& ca = velm::testing::SharedTestCa();
  int out[2], hold[2];
  if (pipe(out) != 0 || pipe(hold) != 0) return 1;
  pid_t child = fork();
  if (child < 0) return 1;
  if (child == 0) {
    close(out[0]);
    close(hold[1]);
    serveForever(out[1], hold[0]);
  }
  close(out[1]);
  close(hold[0]);
  std::string text;
  char buf[512];
  for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;)
    text.append(buf, static_cast<size_t>(n));
  close(out[0]);
  Served s;
  size_t a = text.find('\n'), b = text.find('\n', a + 1), c = text.find('\n', b + 1);
  s.url = text.substr(0, a);
  s.full_digest = text.substr(a + 1, b - a - 1);
  s.over_digest = text.substr(b + 1, c - b - 1);
  s.wallpaper_digest = text.substr(c + 1, 64);

  velm::testing::ScopedTempDir dir;
  velm::testing::FakePrograms fakes;  // the whole of PATH
  fakes.Add("velm-corvane-set-wallpaper");
  bool all_ok = true;

  {
    HttpClient client(
        {.timeout = kReleaseTimeout, .https_only_redirects = true, .ca_file = ca.ca_file});
    resetPeak();
    long base = statusKiB("VmRSS");
    auto start = std::chrono::steady_clock::now();
    Status got = downloadVerified(client, s.url + "/full.deb", dir.Join("full.deb"), s.full_digest);
    all_ok &= report("downloadVerified, 100 MiB, digest matches", base, start, got.has_value());
    RemoveOnExit cleanup(dir.Join("full.deb"));

    resetPeak();
    base = statusKiB("VmRSS");
    start = std::chrono::steady_clock::now();
    got = downloadVerified(client, s.url + "/over.deb", dir.Join("over.deb"), s.over_digest);
    all_ok &= report("downloadVerified, 100 MiB + 1, cut at limit", base, start,
                     !got && got.error().message() == "SHA-256 mismatch");
  }
  {
    ExecutorEnv env;
    env.wallpaper_base = dir.Join("backgrounds/managed-wallpaper");
    env.ca_file = ca.ca_file;
    resetPeak();
    long base = statusKiB("VmRSS");
    auto start = std::chrono::steady_clock::now();
    ActionOutcome got = setWallpaper(env, s.url + "/wall.png", s.wallpaper_digest, false);
    all_ok &= report("setWallpaper, 15 MiB PNG", base, start, !got.error);
  }

  close(hold[1]);
  waitpid(child, nullptr, 0);
  return all_ok ? 0 : 1;
}

}  // namespace
}  // namespace velm::executor

int main() { return velm::executor::run(); }
