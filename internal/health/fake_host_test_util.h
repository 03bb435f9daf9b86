// Tests only: a fake machine for the health probes. Files live under a temporary root that is
// passed as Host::root; fake systemd tools are FakePrograms, whose directory is the whole of PATH
// while the object exists, so the machine's own tools are never run.
#pragma once

#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>

#include "gtest/gtest.h"
#include "internal/health/health.h"
#include "internal/testing/fake_programs.h"
#include "internal/testing/temp_dir.h"

namespace velm::health {

class FakeHost {
 public:
  FakeHost() { std::filesystem::create_directories(root()); }
  FakeHost(const FakeHost&) = delete;
  FakeHost& operator=(const FakeHost&) = delete;

  std::string root() const { return dir_.Join("fs"); }

  // Writes `root()/relative` (parents created) with `mode`.
  void File(const std::string& relative, std::string_view content, unsigned mode = 0644) {
    std::string path = root() + "/" + relative;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    velm::testing::WriteTestFile(path, content, mode);
  }

  // A fake program `name`: records its call, then runs `body` with the usual PATH.
  void Program(const std::string& name, std::string_view body) {
    programs_.Add(name, "PATH=/usr/bin:/bin\n" + std::string(body));
  }

  // Every call so far, one per line: "name ARG1 ARG2\n" ("name \n" without arguments).
  std::string Calls() const {
    std::string lines;
    for (const auto& call : programs_.AllCalls()) {
      lines += call.program + " ";
      for (size_t i = 0; i < call.args.size(); ++i) lines += (i > 0 ? " " : "") + call.args[i];
      lines += "\n";
    }
    return lines;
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
  velm::testing::FakePrograms programs_;
};

}  // namespace velm::health
