// Runs a program under ptrace and ends it with SIGKILL at the entry of a chosen system call, so a
// test can stop the real agent at exact, repeatable points inside a file save and look at what a
// crash there leaves on disk.
//
//   TracedRun r = RunTraced(AgentBinary(), {"-once"}, env, [&](const SyscallEntry& e) {
//     return e.opens_for_writing && e.opened_path == "/etc/velm-corvane/agent.json";
//   });
//   EXPECT_TRUE(r.killed);  // ended before the open took effect
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "tests/e2e/binaries.h"

namespace velm::e2e {

// One system call of the traced program, seen as the program enters it.
struct SyscallEntry {
  uint64_t number = 0;  // SYS_* of this architecture
  // For calls that open a file by name (open, openat, openat2, creat): the path as passed, and
  // whether the call asks for write access. Empty and false for every other call.
  std::string opened_path;
  bool opens_for_writing = false;
  // For the write family (write, writev, pwrite64, pwritev): the descriptor written to; -1 for
  // every other call.
  int64_t written_fd = -1;
};

struct TracedRun {
  bool killed = false;  // ended by the tracer at the entry `on_entry` chose
  size_t entries = 0;   // system-call entries seen, the one it was killed at included
  ChildResult child;    // how it ended, its standard output and error
};

// Starts `binary` like ChildProcess::Start (exact argument vector and environment, standard
// input from /dev/null, standard output and error captured, its own process group) but traced:
// `on_entry` sees every system call of the program's main thread as it is entered, and returning
// true kills the program with SIGKILL there, before that call has any effect. Other threads and
// child processes run untraced. At the end whatever is left of the process group is killed too.
// After `timeout` the program is killed, child.timed_out is set and the test fails.
TracedRun RunTraced(const std::string& binary, const std::vector<std::string>& args,
                    const std::vector<std::string>& env,
                    const std::function<bool(const SyscallEntry&)>& on_entry,
                    std::chrono::milliseconds timeout = std::chrono::seconds(30));

}  // namespace velm::e2e
