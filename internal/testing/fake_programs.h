// Test helper: fake system programs (apt-get, systemctl, velm-web-shortcut, ...) as shell scripts
// in a fresh temporary directory. Each one first records its name and arguments in a log shared
// by all of them, then does what the test asked, so a test can read back which programs ran, in
// which order, with which arguments.
//
//   FakePrograms fakes;  // its directory is the whole of PATH until it goes out of scope
//   fakes.Add("apt-get", "printf 'E: no space\\n'; exit 100");
//   ... the code under test runs apt-get install -y vim ...
//   fakes.Calls("apt-get");  // {{"install", "-y", "vim"}}
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/testing/scoped_env.h"
#include "internal/testing/temp_dir.h"

namespace velm::testing {

class FakePrograms {
 public:
  enum class PathUse {
    // dir() is the whole of this process's PATH while the object lives; the earlier PATH (or
    // its absence) comes back when it goes. For code under test that runs in this process.
    kWholePath,
    // PATH stays as it is; the test hands dir() to the processes it starts.
    kUnchanged,
  };
  explicit FakePrograms(PathUse path_use = PathUse::kWholePath);
  ~FakePrograms();
  FakePrograms(const FakePrograms&) = delete;
  FakePrograms& operator=(const FakePrograms&) = delete;

  // Writes (or replaces) the program `name`: it records its call, then runs the shell text
  // `then`, e.g. "printf 'done\\n'; exit 100". `then` sees the PATH it was started with: under
  // kWholePath only this directory, so shell built-ins and exposed programs.
  void Add(std::string_view name, std::string_view then = "exit 0");

  // Makes the real program at the absolute `path` callable by its base name from this directory
  // (a symbolic link; not recorded).
  void Expose(const std::string& path);

  struct Call {
    std::string program;
    std::vector<std::string> args;
  };
  // Every recorded call so far, in the order the programs started.
  std::vector<Call> AllCalls() const;
  // The argument vectors of every call of `name` so far, in order.
  std::vector<std::vector<std::string>> Calls(std::string_view name) const;

  // The directory holding the programs (and nothing else).
  const std::string& dir() const { return bin_; }

 private:
  ScopedTempDir root_;
  std::string bin_, log_;
  std::optional<ScopedEnv> path_;  // set under kWholePath
};

}  // namespace velm::testing
