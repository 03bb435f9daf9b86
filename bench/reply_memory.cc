// velm_reply_memory: the agent's peak resident memory (VmHWM) and its own CPU time over one -once
// cycle whose poll reply comes gzipped from a loopback server, beside an honest reply for
// comparison. The replies are the costliest shapes we know within the 8 MiB reply limit, and two
// gzip bombs beyond it:
//   - 600 MB of spaces (about 611 KB of gzip): JSON white space, valid until the end;
//   - 50 MB of "[" (about 100 KB of gzip): nesting without end;
//   - 8 MiB lists of 0, null or {} as "commands": millions of elements in a few KB of gzip;
//   - 10,000 commands (the most a poll may hold) whose ids (of the longest length a poll may hold)
//     and nonces fill 8 MiB with bytes that are not UTF-8 (each decodes to a 3-byte U+FFFD, and an
//     id is percent-encoded again in its result's path);
//   - one command whose id is such a run of 8 MiB (refused: ids are at most 256 bytes), and one for
//     this device whose nonce is, so that it reaches the signature check;
//   - 10,000 commands for this device whose signatures are checked in full, and fail;
//   - one command of 8 MiB of repeated keys, and one of non-ASCII keys that are compared by
//     case folding;
//   - an object of 8 MiB of numbers under a key nobody reads.
//
//   velm_reply_memory AGENT_BINARY
//
// Run it through scripts/bench-reply-memory.sh, which gives it a private mount namespace with empty
// temporary file systems over /etc/velm-corvane and /var/lib/velm-corvane: it writes the agent's
// configuration to the default path. The peak is the agent's ru_maxrss from wait4, which is the
// VmHWM of its last image. The agent is forked from this program, so the figure is never below
// this program's own resident size at the fork ("floor" column); an exec replaces the image, and
// the kernel keeps the larger of the two peaks. The replies are therefore made and served by a
// child process of their own (an HTTP server on 127.0.0.1 that keeps connections open, as
// production servers do), which keeps this program, and the floor, small.
//
// Output: one tab-separated line per reply: name, gzip bytes, decoded bytes, floor KiB, peak KiB,
// own CPU ms (/proc/PID/schedstat of the exited agent, its children excluded), results posted, the
// agent's exit status and its last log line.
#include <fcntl.h>
#include <httplib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>

#include "internal/testserver/test_server.h"

namespace {

// An ed25519 public key (RFC 8032, test 1); no command of these replies is signed by it.
constexpr char kServerKey[] = "11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=";
// The agent's limit on a reply body after gzip decoding.
constexpr size_t kReplyLimit = 8 << 20;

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
  double own_cpu_ms = 0;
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
    // The caller's PATH (scripts/bench.sh puts stand-in health programs first), and no proxy
    // variables: the server is on loopback.
    const char* caller_path = getenv("PATH");
    std::string path =
        std::string("PATH=") + (caller_path ? caller_path : "/usr/sbin:/usr/bin:/sbin:/bin");
    char lang[] = "LC_ALL=C";
    char* env[] = {path.data(), lang, nullptr};
    execle(agent.c_str(), agent.c_str(), "-once", static_cast<char*>(nullptr), env);
    _exit(127);
  }
  siginfo_t info{};
  // Wait for the exit but leave the zombie, so that its own schedstat can still be read.
  if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0) die("waitid failed");
  std::ifstream sched("/proc/" + std::to_string(pid) + "/schedstat");
  unsigned long long ns = 0;
  if (!(sched >> ns)) die("cannot read the agent's schedstat");
  run.own_cpu_ms = ns / 1e6;
  int status = 0;
  rusage usage{};
  if (wait4(pid, &status, 0, &usage) != pid) die("wait4 failed");
  run.peak_kib = usage.ru_maxrss;
  run.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
  run.last_log = lastLine(log_path);
  return run;
}

// `{"commands":[` + copies of `element` joined by commas + `]}`, as long as fits the limit.
std::string commandsFilling(std::string_view element) {
  std::string body = R"({"commands":[)";
  const size_t end = 2;
  while (body.size() + element.size() + 1 + end <= kReplyLimit) {
    if (body.back() != '[') body += ',';
    body += element;
  }
  return body + "]}";
}

// A command for another device whose id is `id_bytes` bytes of 0xFF (not UTF-8).
std::string commandWithRawId(size_t id_bytes) {
  return R"({"id":")" + std::string(id_bytes, '\xFF') + R"(","device_id":"dev-other"})";
}

// One command whose object holds `member` repeated to fill the limit.
std::string oneCommandOf(std::string_view member) {
  std::string body = R"({"commands":[{"device_id":"dev-other")";
  while (body.size() + member.size() + 1 + 3 <= kReplyLimit) {
    body += ',';
    body += member;
  }
  return body + "}]}";
}

}  // namespace

// A server of one reply in a child process: it makes the reply, listens on 127.0.0.1 and serves
// until told to stop.
class ServerProcess {
 public:
  // `reply` is the poll reply before gzip; empty: `count` copies of `byte`.
  ServerProcess(const std::function<std::string()>& reply, char byte, size_t count) {
    int to_child[2], from_child[2];
    if (pipe2(to_child, O_CLOEXEC) != 0 || pipe2(from_child, O_CLOEXEC) != 0) die("pipe failed");
    pid_ = fork();
    if (pid_ < 0) die("fork failed");
    if (pid_ == 0) {
      close(to_child[1]);
      close(from_child[0]);
      serve(reply, byte, count, to_child[0], from_child[1]);
    }
    close(to_child[0]);
    stop_fd_ = to_child[1];
    report_fd_ = from_child[0];
    close(from_child[1]);
    if (!readAll(&port_) || !readAll(&gzip_bytes_) || !readAll(&decoded_bytes_)) {
      die("the server process did not start");
    }
  }

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  size_t gzip_bytes() const { return gzip_bytes_; }
  size_t decoded_bytes() const { return decoded_bytes_; }

  // Stops the server; the number of results it received.
  size_t Stop() {
    close(stop_fd_);
    size_t results = 0;
    if (!readAll(&results)) die("the server process ended early");
    close(report_fd_);
    int status = 0;
    waitpid(pid_, &status, 0);
    return results;
  }

 private:
  [[noreturn]] static void serve(const std::function<std::string()>& reply, char byte, size_t count,
                                 int stop_fd, int report_fd) {
    std::string body;
    size_t decoded = 0;
    if (reply) {
      std::string text = reply();
      decoded = text.size();
      body = velm::testing::Gzip(text);
    } else {
      decoded = count;
      body = velm::testing::GzipRepeated(byte, count);
    }
    std::atomic<size_t> results = 0;
    httplib::Server server;
    server.set_keep_alive_max_count(1'000'000);
    server.Post("/api/v1/devices/heartbeat", [](const auto&, auto& res) { res.status = 204; });
    // Not a JSON content type, so that the server does not compress it a second time.
    server.Get("/api/v1/devices/commands", [&body](const auto&, auto& res) {
      res.set_header("Content-Encoding", "gzip");
      res.set_content(body, "application/octet-stream");
    });
    server.Post(R"(/api/v1/commands/.+/result)", [&results](const auto&, auto& res) {
      ++results;
      res.status = 204;
    });
    const size_t port = static_cast<size_t>(server.bind_to_any_port("127.0.0.1"));
    const size_t gzip_bytes = body.size();
    // Bound and listening already: connections wait in the backlog until the thread accepts them.
    std::thread serving([&server] { server.listen_after_bind(); });
    writeAll(report_fd, port);
    writeAll(report_fd, gzip_bytes);
    writeAll(report_fd, decoded);
    char c;
    while (read(stop_fd, &c, 1) > 0) {
    }
    server.stop();
    serving.join();
    writeAll(report_fd, results.load());
    _exit(0);
  }

  static void writeAll(int fd, size_t value) {
    if (write(fd, &value, sizeof value) != sizeof value) _exit(1);
  }
  bool readAll(size_t* value) const {
    return read(report_fd_, value, sizeof *value) == static_cast<ssize_t>(sizeof *value);
  }

  pid_t pid_ = -1;
  int stop_fd_ = -1, report_fd_ = -1;
  size_t port_ = 0, gzip_bytes_ = 0, decoded_bytes_ = 0;
};

int main(int argc, char** argv) {
  if (argc != 2) die("usage: velm_reply_memory AGENT_BINARY");
  const std::string agent = argv[1];
  const std::string log_path = "/var/lib/velm-corvane/bench-agent.log";

  struct Case {
    const char* name;
    std::function<std::string()> decoded{};  // the reply before gzip; unset: `byte` x `count`
    char byte = 0;
    size_t count = 0;
  };
  const Case cases[] = {
      {.name = "honest: empty command list", .decoded = [] { return R"({"commands":[]})"; }},
      {.name = "600 MB of spaces", .byte = ' ', .count = 600'000'000},
      {.name = "50 MB of [", .byte = '[', .count = 50'000'000},
      {.name = "8 MiB: commands [0,0,...]", .decoded = [] { return commandsFilling("0"); }},
      {.name = "8 MiB: commands [null,...]", .decoded = [] { return commandsFilling("null"); }},
      {.name = "8 MiB: commands [{},{},...]", .decoded = [] { return commandsFilling("{}"); }},
      {.name = "8 MiB: 10,000 commands, ids of 85 and nonces of 700 non-UTF-8 bytes",
       .decoded =
           [] {
             // 85 bytes decode to 255: the longest ids a poll may hold.
             std::string body = R"({"commands":[)";
             for (int i = 0; i < 10'000; ++i) {
               std::string command = commandWithRawId(85);
               command.insert(command.size() - 1,
                              R"(,"nonce":")" + std::string(700, '\xFF') + R"(")");
               body += (i ? "," : "") + command;
             }
             return body + "]}";
           }},
      {.name = "8 MiB: one command, id of 8 MiB non-UTF-8 bytes",
       .decoded = [] { return R"({"commands":[)" + commandWithRawId(kReplyLimit - 64) + "]}"; }},
      {.name = "8 MiB: one command for this device, nonce of 8 MiB non-UTF-8 bytes",
       .decoded =
           [] {
             // Passes the device, replay and expiry checks: its signature is checked.
             const std::string expiry = std::to_string(time(nullptr) + 3600);
             return R"({"commands":[{"id":"c-1","device_id":"dev-bench","expires_at_unix":)" +
                    expiry + R"(,"signature":"AAAA","nonce":")" +
                    std::string(kReplyLimit - 160, '\xFF') + R"("}]})";
           }},
      {.name = "10,000 commands for this device, each signature checked and wrong",
       .decoded =
           [] {
             // A real signature (RFC 8032, test 1: the empty message under kServerKey) that no
             // command's text matches: every check runs in full.
             const std::string expiry = std::to_string(time(nullptr) + 3600);
             std::string body = R"({"commands":[)";
             for (int i = 0; i < 10'000; ++i) {
               body += (i ? "," : "");
               body += R"({"id":"c-)" + std::to_string(i) +
                       R"(","device_id":"dev-bench","action":"HEALTH_CHECK","expires_at_unix":)" +
                       expiry +
                       R"(,"signature":"5VZDAMNgrHKQhuLMgG6CioSHfx645dl02HPgZSJJAVVfuIIV)"
                       R"(kKM7rMYeOXAc+bRr0lv18FlbviRlUUFDjnoQCw=="})";
             }
             return body + "]}";
           }},
      {.name = "8 MiB: one command of repeated \"id\" keys",
       .decoded = [] { return oneCommandOf(R"("id":"x")"); }},
      {.name = "8 MiB: one command of non-ASCII keys",
       .decoded = [] { return oneCommandOf("\"\xC3\x8D\xC3\x90\":0"); }},
      {.name = "8 MiB: numbers under an unread key",
       .decoded =
           [] {
             std::string body = R"({"commands":[],"x":[)";
             while (body.size() + 3 <= kReplyLimit) body += "0,";
             body.back() = ']';
             return body + "}";
           }},
  };
  std::printf(
      "reply\tgzip_bytes\tdecoded_bytes\tfloor_kib\tpeak_kib\town_cpu_ms\tresults\texit\tlast_"
      "log\n");
  for (const Case& c : cases) {
    ServerProcess server(c.decoded, c.byte, c.count);
    std::ofstream config("/etc/velm-corvane/agent.json", std::ios::trunc);
    config << R"({"api_url":")" << server.url()
           << R"(","device_id":"dev-bench","device_secret":"secret-bench",)"
           << R"("server_public_key_b64":")" << kServerKey << R"("})";
    config.close();
    if (!config) die("cannot write /etc/velm-corvane/agent.json");
    std::remove("/var/lib/velm-corvane/completed-commands.json");
    Run run = runAgent(agent, log_path);
    const size_t results = server.Stop();
    std::printf("%s\t%zu\t%zu\t%ld\t%ld\t%.0f\t%zu\t%d\t%s\n", c.name, server.gzip_bytes(),
                server.decoded_bytes(), run.floor_kib, run.peak_kib, run.own_cpu_ms, results,
                run.exit_status, run.last_log.c_str());
    std::fflush(stdout);
  }
  return 0;
}
