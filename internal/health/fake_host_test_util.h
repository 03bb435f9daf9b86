// Tests only: a fake machine for the health probes. Files live under a temporary root that is
// passed as Host::root; fake systemd tools live in a directory that is the whole of PATH while
// the object exists, so the machine's own tools are never run; each fake appends its command
// line to a log file.
#pragma once

#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>

#include "gtest/gtest.h"
#include "internal/health/health.h"
#include "internal/testing/temp_dir.h"

namespace velm::health {

class FakeHost {
 public:
  FakeHost() {
    std::filesystem::create_directories(bin());
    std::filesystem::create_directories(root());
    const char* path = std::getenv("PATH");
    old_path_ = path ? path : "";
    ::setenv("PATH", bin().c_str(), 1);
  }
  ~FakeHost() { ::setenv("PATH", old_path_.c_str(), 1); }
  FakeHost(const FakeHost&) = delete;
  FakeHost& operator=(const FakeHost&) = delete;

  std::string root() const { return dir_.Join("fs"); }
  std::string bin() const { return dir_.Join("bin"); }
  std::string log_path() const { return dir_.Join("calls.log"); }

  // Writes `root()/relative` (parents created) with `mode`.
  void File(const std::string& relative, std::string_view content, unsigned mode = 0644) {
    std::string path = root() + "/" + relative;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    velm::testing::WriteTestFile(path, content, mode);
  }

  // A fake program `name`: logs "name ARGS" to log_path(), then runs `body` with the usual PATH.
  void Program(const std::string& name, std::string_view body) {
    velm::testing::WriteFakeProgram(bin(), name,
                                    "PATH=/usr/bin:/bin\necho \"" + name + " $*\" >> '" +
                                        log_path() + "'\n" + std::string(body));
  }

  // Every logged call so far, one per line.
  std::string Calls() const {
    if (!std::filesystem::exists(log_path())) return "";
    return velm::testing::ReadTestFile(log_path());
  }

  // Looks at root(), with a fixed clock and uname answer and short time-outs.
  Host host() const {
    Host h;
    h.root = root();
    h.now = [] {
      return std::chrono::system_clock::time_point(std::chrono::milliseconds(1797224767999));
    };
    h.uname = [](struct utsname* out) {
      std::strcpy(out->nodename, "desk-7");
      std::strcpy(out->release, "6.1.0-corvane-amd64");
      return true;
    };
    h.command_timeout = std::chrono::milliseconds(300);
    h.service_timeout = std::chrono::milliseconds(300);
    return h;
  }

 private:
  velm::testing::ScopedTempDir dir_;
  std::string old_path_;
};

}  // namespace velm::health
