// The CPU cost of one wallpaper download over HTTPS, as the executor makes it: a new HttpClient per
// download (redirects kept to HTTPS, the system's trust roots) and downloadWallpaper.
//
//   velm_https_download_bench --cert server.pem --key server.key [--bytes 1048576] [--runs 20]
//
// The server (certificate and key given; its CA must be among the system's trust roots, e.g. in a
// private mount namespace) runs in a child process, so that only the client's CPU is counted.
// Prints one tab-separated line: first_ms (the first download: loading libcurl and the trust
// store included), median_ms (each later download with a fresh client), bytes, runs.
#include <httplib.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "internal/executor/wallpaper.h"
#include "internal/http/http.h"

namespace {

double cpuMs() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

[[noreturn]] void serve(const std::string& cert, const std::string& key, size_t bytes,
                        int port_fd) {
  std::string image = std::string("\x89PNG\r\n\x1A\n", 8) + std::string(bytes - 8, 'p');
  httplib::SSLServer server(cert.c_str(), key.c_str());
  if (!server.is_valid()) _exit(1);
  server.Get("/wallpaper.png", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(image, "image/png");
  });
  int port = server.bind_to_any_port("127.0.0.1");
  if (write(port_fd, &port, sizeof port) != sizeof port) _exit(1);
  close(port_fd);
  server.listen_after_bind();
  _exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  std::string cert, key;
  size_t bytes = 1 << 20;
  int runs = 20;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string name = argv[i];
    if (name == "--cert") cert = argv[i + 1];
    if (name == "--key") key = argv[i + 1];
    if (name == "--bytes") bytes = std::strtoull(argv[i + 1], nullptr, 10);
    if (name == "--runs") runs = std::atoi(argv[i + 1]);
  }
  if (cert.empty() || key.empty() || bytes < 8 || runs < 2) {
    std::fprintf(stderr,
                 "usage: velm_https_download_bench --cert F --key F [--bytes N] [--runs N]\n");
    return 2;
  }
  int fds[2];
  if (pipe(fds) != 0) return 1;
  pid_t child = fork();
  if (child == 0) {
    close(fds[0]);
    serve(cert, key, bytes, fds[1]);
  }
  close(fds[1]);
  int port = 0;
  if (read(fds[0], &port, sizeof port) != sizeof port || port <= 0) {
    std::fprintf(stderr, "download bench: the server did not start\n");
    return 1;
  }
  const std::string url = "https://localhost:" + std::to_string(port) + "/wallpaper.png";

  std::vector<double> costs;
  for (int i = 0; i < runs; ++i) {
    const double before = cpuMs();
    velm::HttpClient client(
        {.timeout = velm::executor::kWallpaperTimeout, .https_only_redirects = true});
    auto image = velm::executor::downloadWallpaper(client, url);
    if (!image || image->size() != bytes) {
      std::fprintf(stderr, "download bench: %s\n",
                   image ? "short download" : image.error().message().c_str());
      kill(child, SIGTERM);
      return 1;
    }
    costs.push_back(cpuMs() - before);
  }
  kill(child, SIGTERM);
  waitpid(child, nullptr, 0);
  std::vector<double> later(costs.begin() + 1, costs.end());
  std::sort(later.begin(), later.end());
  std::printf("%.2f\t%.2f\t%zu\t%d\n", costs.front(), later[later.size() / 2], bytes, runs);
  return 0;
}
