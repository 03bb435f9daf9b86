// Test helper: fake executor programs (apt-get, systemd-run, ...) as shell scripts in a temporary
// directory that is the whole of PATH while the object lives; every call's arguments are recorded.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "internal/testing/temp_dir.h"

namespace velm::executor::testing {

class FakePrograms {
 public:
  FakePrograms() {
    const char* path = std::getenv("PATH");
    if (path != nullptr) saved_path_ = path;
    setenv("PATH", dir_.path().c_str(), 1);
  }
  ~FakePrograms() {
    if (saved_path_) {
      setenv("PATH", saved_path_->c_str(), 1);
    } else {
      unsetenv("PATH");
    }
  }
  FakePrograms(const FakePrograms&) = delete;
  FakePrograms& operator=(const FakePrograms&) = delete;

  // A program `name` that records its arguments, then runs `then` (shell built-ins only: PATH
  // holds nothing else), e.g. "printf 'done\\n'; exit 100".
  void Add(std::string_view name, std::string_view then = "exit 0") {
    std::string body = "{ for a in \"$@\"; do printf '%s\\0' \"$a\"; done; printf '\\036'; } >> '" +
                       record(name) + "'\n" + std::string(then) + "\n";
    velm::testing::WriteFakeProgram(dir_.path(), name, body);
  }

  // Makes the real program at the absolute `path` callable by its name from the fakes' scripts.
  void Expose(const std::string& path) {
    std::string link = dir_.Join(path.substr(path.rfind('/') + 1));
    if (symlink(path.c_str(), link.c_str()) != 0) std::abort();
  }

  // The argument vectors of every call of `name` so far, in order.
  std::vector<std::vector<std::string>> Calls(std::string_view name) const {
    std::vector<std::vector<std::string>> calls;
    std::ifstream in(record(name), std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    std::string all = text.str();
    size_t start = 0;
    for (size_t end; (end = all.find('\x1E', start)) != std::string::npos; start = end + 1) {
      std::vector<std::string> args;
      std::string call = all.substr(start, end - start);
      for (size_t a = 0, z; (z = call.find('\0', a)) != std::string::npos; a = z + 1) {
        args.push_back(call.substr(a, z - a));
      }
      calls.push_back(std::move(args));
    }
    return calls;
  }

  const std::string& dir() const { return dir_.path(); }

 private:
  std::string record(std::string_view name) const {
    return dir_.Join(std::string(name) + ".calls");
  }

  velm::testing::ScopedTempDir dir_;
  std::optional<std::string> saved_path_;
};

}  // namespace velm::executor::testing
