// velm_hostile_poll: the agent's CPU time for one cycle whose poll returns thousands of commands
// that all fail the device check (what a hostile or broken server can send without the signing
// key), against a replay store that already holds thousands of ids.
//
//   velm_hostile_poll AGENT [RUNS] [COMMANDS] [STORE_IDS]     (defaults: 5, 10000, 10000)
//
// Must run where the agent's fixed paths are private (scripts/bench.sh runs it in its mount
// namespace): it writes /etc/velm-corvane/agent.json and, before every run,
// /var/lib/velm-corvane/completed-commands.json. A management API on 127.0.0.1 (in this process)
// answers the heartbeat, the poll and every result, and keeps the connection open as production
// servers do (the test server of the unit tests closes it after every fifth request, and the
// reconnections would be counted as the agent's cost). Each run is `AGENT -once` with the caller's
// environment (scripts/bench.sh puts stand-in health programs on PATH).
//
// Output, one line each: "own_cpu_ms" (median; /proc/PID/schedstat of the exited agent, its
// children excluded), "total_cpu_ms" (median; wait4's user+system time, children included),
// "wall_ms" (median), "results" (result posts the server received in the last run),
// "store_ids" and "store_bytes" (the store after the last run).
#include <fcntl.h>
#include <httplib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "internal/platform/files.h"
#include "internal/state/replay_store.h"

namespace {

constexpr char kConfigPath[] = "/etc/velm-corvane/agent.json";
constexpr char kStorePath[] = "/var/lib/velm-corvane/completed-commands.json";

[[noreturn]] void die(const std::string& message) {
  std::fprintf(stderr, "velm_hostile_poll: %s\n", message.c_str());
  std::exit(1);
}

// An id shaped like a server's: 36 bytes, unique per `n`.
std::string commandId(const char* prefix, long n) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s%08lx-7f3a-4c2e-9b1d-%012lx", prefix, n, n * 2654435761L);
  return buf;
}

std::string pollBody(long commands) {
  const int64_t now = static_cast<int64_t>(::time(nullptr));
  std::string body = R"({"commands":[)";
  for (long i = 0; i < commands; ++i) {
    if (i > 0) body += ',';
    body += R"({"id":")" + commandId("", i) +
            R"(","device_id":"dev-someone-else","action":"HEALTH_CHECK","nonce":"n)" +
            std::to_string(i) + R"(","issued_at_unix":)" + std::to_string(now) +
            R"(,"expires_at_unix":)" + std::to_string(now + 300) + R"(,"signature":"AAAA"})";
  }
  return body + "]}";
}

void writeStore(long ids) {
  velm::state::ReplayStore store;
  store.Completed.emplace();
  const int64_t now = static_cast<int64_t>(::time(nullptr));
  for (long i = 0; i < ids; ++i) (*store.Completed)[commandId("old-", i)] = now - i % 86400;
  auto text = velm::state::EncodeReplayStore(store);
  if (!text || !velm::MakeDirs("/var/lib/velm-corvane", 0700) ||
      !velm::WriteFile(kStorePath, *text, 0600)) {
    die("cannot write the replay store");
  }
}

double ms(const timespec& a, const timespec& b) {
  return (b.tv_sec - a.tv_sec) * 1e3 + (b.tv_nsec - a.tv_nsec) / 1e6;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) die("usage: velm_hostile_poll AGENT [RUNS] [COMMANDS] [STORE_IDS]");
  const std::string agent = argv[1];
  const int runs = argc > 2 ? std::atoi(argv[2]) : 5;
  const long commands = argc > 3 ? std::atol(argv[3]) : 10000;
  const long store_ids = argc > 4 ? std::atol(argv[4]) : 10000;
  if (runs < 1) die("RUNS must be at least 1");

  const std::string body = pollBody(commands);
  std::atomic<size_t> results_received = 0;
  httplib::Server server;
  server.set_keep_alive_max_count(1'000'000);
  server.Post("/api/v1/devices/heartbeat", [](const auto&, auto& res) { res.status = 204; });
  server.Get("/api/v1/devices/commands",
             [&body](const auto&, auto& res) { res.set_content(body, "application/json"); });
  server.Post(R"(/api/v1/commands/[^/]+/result)", [&results_received](const auto&, auto& res) {
    ++results_received;
    res.status = 204;
  });
  const int port = server.bind_to_any_port("127.0.0.1");
  if (port <= 0) die("cannot listen on 127.0.0.1");
  std::thread serving([&server] { server.listen_after_bind(); });
  const std::string url = "http://127.0.0.1:" + std::to_string(port);
  if (!velm::MakeDirs("/etc/velm-corvane", 0755) ||
      !velm::WriteFile(
          kConfigPath,
          R"({"api_url":")" + url +
              R"(","device_id":"dev-bench","device_secret":"s3cr3t",)"
              R"("server_public_key_b64":"11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=",)"
              R"("allowed_packages":["vim"],"dry_run":true})",
          0600)) {
    die("cannot write the configuration");
  }

  std::vector<double> own, total, wall;
  size_t results = 0;
  for (int run = 0; run < runs; ++run) {
    writeStore(store_ids);
    const size_t before = results_received;
    timespec t0, t1;
    ::clock_gettime(CLOCK_MONOTONIC, &t0);
    pid_t pid = ::fork();
    if (pid < 0) die("fork failed");
    if (pid == 0) {
      int null_fd = ::open("/dev/null", O_RDWR);
      ::dup2(null_fd, 0);
      ::dup2(null_fd, 1);
      ::dup2(null_fd, 2);
      ::execl(agent.c_str(), agent.c_str(), "-once", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    siginfo_t info{};
    // Wait for the exit but leave the zombie, so that its own schedstat can still be read.
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0) die("waitid");
    ::clock_gettime(CLOCK_MONOTONIC, &t1);
    std::ifstream sched("/proc/" + std::to_string(pid) + "/schedstat");
    unsigned long long ns = 0;
    if (!(sched >> ns)) die("cannot read the agent's schedstat");
    int status = 0;
    rusage usage{};
    if (::wait4(pid, &status, 0, &usage) != pid) die("wait4");
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) die("the agent failed");
    own.push_back(ns / 1e6);
    total.push_back((usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e3 +
                    (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e3);
    wall.push_back(ms(t0, t1));
    results = results_received - before;
  }
  server.stop();
  serving.join();
  velm::state::ReplayStore store;
  auto text = velm::ReadFile(kStorePath);
  if (!text || !velm::state::DecodeReplayStore(*text, &store)) die("cannot read the store back");
  std::printf("own_cpu_ms\t%.1f\ntotal_cpu_ms\t%.1f\nwall_ms\t%.1f\nresults\t%zu\n", median(own),
              median(total), median(wall), results);
  std::printf("store_ids\t%zu\nstore_bytes\t%zu\n", store.Completed->size(), text->size());
  return 0;
}
