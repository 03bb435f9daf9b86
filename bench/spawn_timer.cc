// velm_spawn_timer: times whole program runs (start, work, exit) side by side.
//
//   velm_spawn_timer [--runs N] [--warmup N] GROUP [:: GROUP]...
//   GROUP:  LABEL PROGRAM [ARG]...     one run = one start of PROGRAM
//           LABEL --sequence FILE      one run = every program named in FILE (one absolute path a
//                                      line, no arguments), started one after the other
//
// The groups are run in turn (round robin), so a busy moment of the machine falls on all of them
// alike. Each run has standard input, output and error on /dev/null. For every run it records:
//   wall      from just before the spawn to the moment the child has exited (monotonic clock);
//   own CPU   the child's own CPU time, read from /proc/PID/schedstat (nanoseconds) while the
//             exited child is still a zombie, so its own children are not included;
//   children  CPU time of the programs the child started and waited for: the total that wait4
//             reports (child and its waited-for descendants) minus the child's own.
// The child must be single-threaded for "own CPU" to be whole (schedstat is per thread).
//
// Output: a header line, then one tab-separated line per group:
//   label runs failures wall_median wall_mean wall_p10 wall_p90 own_cpu_median children_cpu_median
// with times in milliseconds. A run whose exit status is not 0 counts as a failure.
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <numeric>
#include <string>
#include <vector>

extern char** environ;

namespace {

struct Group {
  std::string label;
  std::vector<std::vector<std::string>> programs;  // one entry, or the sequence's lines
  std::vector<double> wall_ms, own_ms, children_ms;
  int failures = 0;
};

struct RunCost {
  double wall_ms = 0, own_ms = 0, children_ms = 0;
  bool ok = true;
};

[[noreturn]] void die(const std::string& message) {
  std::fprintf(stderr, "velm_spawn_timer: %s\n", message.c_str());
  std::exit(2);
}

double nowMs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

double rusageMs(const rusage& ru) {
  return (ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1e3 +
         (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e3;
}

// First field of /proc/PID/schedstat: time spent on the CPU, in nanoseconds.
double schedstatMs(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/schedstat");
  unsigned long long ns = 0;
  if (!(in >> ns)) die("cannot read /proc/" + std::to_string(pid) + "/schedstat");
  return ns / 1e6;
}

RunCost runOnce(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);

  RunCost cost;
  const double start = nowMs();
  pid_t pid;
  const int err = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (err != 0) die("spawn " + argv[0] + ": " + std::strerror(err));

  // Wait for the exit but leave the zombie in place, so that its schedstat can still be read.
  siginfo_t info{};
  while (waitid(P_PID, pid, &info, WEXITED | WNOWAIT) != 0) {
    if (errno != EINTR) die(std::string("waitid: ") + std::strerror(errno));
  }
  cost.wall_ms = nowMs() - start;
  cost.own_ms = schedstatMs(pid);

  int status = 0;
  rusage ru{};
  if (wait4(pid, &status, 0, &ru) != pid) die(std::string("wait4: ") + std::strerror(errno));
  cost.children_ms = std::max(0.0, rusageMs(ru) - cost.own_ms);
  cost.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return cost;
}

RunCost runGroup(const Group& group) {
  RunCost total;
  const double start = nowMs();
  for (const auto& argv : group.programs) {
    const RunCost one = runOnce(argv);
    total.own_ms += one.own_ms;
    total.children_ms += one.children_ms;
    total.ok = total.ok && one.ok;
  }
  total.wall_ms = nowMs() - start;
  return total;
}

std::vector<std::vector<std::string>> readSequence(const std::string& path) {
  std::ifstream in(path);
  if (!in) die("cannot read " + path);
  std::vector<std::vector<std::string>> programs;
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) programs.push_back({line});
  }
  if (programs.empty()) die(path + " names no program");
  return programs;
}

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  const size_t i = static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

int parseCount(const char* flag, const char* text) {
  char* end = nullptr;
  const long n = std::strtol(text, &end, 10);
  if (*text == '\0' || *end != '\0' || n < 0 || n > 1000000) {
    die(std::string(flag) + " wants a count, got " + text);
  }
  return static_cast<int>(n);
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 100, warmup = 5;
  int i = 1;
  for (; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--runs") {
      runs = std::max(1, parseCount("--runs", argv[i + 1]));
    } else if (flag == "--warmup") {
      warmup = parseCount("--warmup", argv[i + 1]);
    } else {
      break;
    }
  }

  std::vector<Group> groups;
  std::vector<std::string> words;
  auto endGroup = [&] {
    if (words.size() < 2) die("a group needs a label and a program");
    Group g;
    g.label = words[0];
    if (words[1] == "--sequence") {
      if (words.size() != 3) die("--sequence takes one file");
      g.programs = readSequence(words[2]);
    } else {
      g.programs.emplace_back(words.begin() + 1, words.end());
    }
    groups.push_back(std::move(g));
    words.clear();
  };
  for (; i < argc; ++i) {
    if (std::strcmp(argv[i], "::") == 0) {
      endGroup();
    } else {
      words.push_back(argv[i]);
    }
  }
  endGroup();

  for (int r = 0; r < warmup; ++r) {
    for (const Group& g : groups) runGroup(g);
  }
  for (int r = 0; r < runs; ++r) {
    for (Group& g : groups) {
      const RunCost cost = runGroup(g);
      g.wall_ms.push_back(cost.wall_ms);
      g.own_ms.push_back(cost.own_ms);
      g.children_ms.push_back(cost.children_ms);
      if (!cost.ok) ++g.failures;
    }
  }

  std::printf(
      "label\truns\tfailures\twall_median\twall_mean\twall_p10\twall_p90\town_cpu_median\t"
      "children_cpu_median\n");
  for (const Group& g : groups) {
    const double mean =
        std::accumulate(g.wall_ms.begin(), g.wall_ms.end(), 0.0) / static_cast<double>(runs);
    std::printf("%s\t%d\t%d\t%.3f\t%.3f\t%.3f\t%.3f\t%.3f\t%.3f\n", g.label.c_str(), runs,
                g.failures, percentile(g.wall_ms, 0.5), mean, percentile(g.wall_ms, 0.1),
                percentile(g.wall_ms, 0.9), percentile(g.own_ms, 0.5),
                percentile(g.children_ms, 0.5));
  }
  return 0;
}
