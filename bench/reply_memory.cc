// velm_reply_memory: the agent's peak resident memory (VmHWM) over one -once cycle whose poll reply
// is a gzip bomb from a loopback server, beside an honest reply for comparison:
//   - 600 MB of spaces (about 611 KB of gzip): JSON white space, valid until the end;
//   - 50 MB of "[" (about 100 KB of gzip): nesting without end.
//
//   velm_reply_memory AGENT_BINARY
//
// Run it through scripts/bench-reply-memory.sh, which gives it a private mount namespace with empty
// temporary file systems over /etc/velm-corvane and /var/lib/velm-corvane: it writes the agent's
// configuration to the default path. The peak is the agent's ru_maxrss from wait4, which is the
// VmHWM of its last image. The agent is forked from this program, so the figure is never below
// this program's own resident size at the fork ("floor" column); an exec replaces the image, and
// the kernel keeps the larger of the two peaks.
//
// Output: one tab-separated line per reply: name, gzip bytes, decoded bytes, floor KiB, peak KiB,
// the agent's exit status and its last log line.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "internal/testserver/test_server.h"

namespace {

using velm::testing::Reply;
using velm::testing::TestServer;

// An ed25519 public key (RFC 8032, test 1); the poll replies carry no command to verify.
constexpr char kServerKey[] = "11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=";

[[noreturn]] void die(const std::string& message) {
  std::fprintf(stderr, "velm_reply_memory: %s\n", message.c_str());
  std::exit(2);
}

long ownRssKib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}

std::string lastLine(const std::string& path) {
  std::ifstream in(path);
  std::string line, last;
  while (std::getline(in, line)) {
    if (!line.empty()) last = line;
  }
  return last.size() > 160 ? last.substr(0, 160) + "..." : last;
}

struct Run {
  long floor_kib = 0, peak_kib = 0;
  int exit_status = -1;
  std::string last_log;
};

Run runAgent(const std::string& agent, const std::string& log_path) {
  Run run;
  run.floor_kib = ownRssKib();
  pid_t pid = fork();
  if (pid < 0) die("fork failed");
  if (pid == 0) {
    int log = open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    int null = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (log < 0 || null < 0) _exit(126);
    dup2(null, 0);
    dup2(null, 1);
    dup2(log, 2);
    // No proxy variables: the server is on loopback.
    char path[] = "PATH=/usr/sbin:/usr/bin:/sbin:/bin";
    char lang[] = "LC_ALL=C";
    char* env[] = {path, lang, nullptr};
    execle(agent.c_str(), agent.c_str(), "-once", static_cast<char*>(nullptr), env);
    _exit(127);
  }
  int status = 0;
  rusage usage{};
  if (wait4(pid, &status, 0, &usage) != pid) die("wait4 failed");
  run.peak_kib = usage.ru_maxrss;
  run.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
  run.last_log = lastLine(log_path);
  return run;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) die("usage: velm_reply_memory AGENT_BINARY");
  const std::string agent = argv[1];
  const std::string log_path = "/var/lib/velm-corvane/bench-agent.log";

  struct Case {
    const char* name;
    char byte;
    size_t count;  // 0: the honest reply
  };
  const Case cases[] = {
      {"honest: empty command list", 0, 0},
      {"600 MB of spaces", ' ', 600'000'000},
      {"50 MB of [", '[', 50'000'000},
  };
  std::printf("reply\tgzip_bytes\tdecoded_bytes\tfloor_kib\tpeak_kib\texit\tlast_log\n");
  for (const Case& c : cases) {
    std::string body;
    size_t decoded = 0;
    if (c.count == 0) {
      decoded = std::string(R"({"commands":[]})").size();
      body = velm::testing::Gzip(R"({"commands":[]})");
    } else {
      decoded = c.count;
      body = velm::testing::GzipRepeated(c.byte, c.count);
    }
    auto server = TestServer::StartHttp();
    server->OnScript("POST", "/api/v1/devices/heartbeat", {{.status = 204}});
    server->OnScript("GET", "/api/v1/devices/commands",
                     {{.body = body, .headers = {{"Content-Encoding", "gzip"}}}});
    std::ofstream config("/etc/velm-corvane/agent.json", std::ios::trunc);
    config << R"({"api_url":")" << server->url()
           << R"(","device_id":"dev-bench","device_secret":"secret-bench",)"
           << R"("server_public_key_b64":")" << kServerKey << R"("})";
    config.close();
    if (!config) die("cannot write /etc/velm-corvane/agent.json");
    size_t gzip_bytes = body.size();
    body.clear();
    body.shrink_to_fit();
    Run run = runAgent(agent, log_path);
    std::printf("%s\t%zu\t%zu\t%ld\t%ld\t%d\t%s\n", c.name, gzip_bytes, decoded, run.floor_kib,
                run.peak_kib, run.exit_status, run.last_log.c_str());
    std::fflush(stdout);
  }
  return 0;
}
