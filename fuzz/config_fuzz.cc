// The configuration file through config::Load, which reads only from a path: each input is put
// in an in-memory file (memfd) and loaded through /proc/self/fd, so no disk is touched for the
// decoding. Properties:
//  - a loaded record has an api_url and non-zero intervals (the defaults were applied);
//  - a refused file gives only the reader's error or "api_url is required";
//  - Save of a loaded record followed by Load gives the same record back.
#include <stdlib.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include "fuzz/fuzz_check.h"
#include "internal/config/config.h"
#include "internal/json/json_reader.h"
#include "internal/platform/files.h"

namespace velm::fuzz {
namespace {

// The in-memory file holding the current input, and a scratch directory for saved copies that
// is removed when the process ends normally.
class Files {
 public:
  Files() {
    fd_ = memfd_create("velm-config-fuzz", 0);
    if (fd_ < 0) Fail("memfd_create failed");
    input_path_ = "/proc/self/fd/" + std::to_string(fd_);
    const char* tmp = getenv("TMPDIR");
    std::string dir_template =
        std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/velm-config-fuzz-XXXXXX";
    if (mkdtemp(dir_template.data()) == nullptr) Fail("mkdtemp failed");
    dir_ = dir_template;
  }
  ~Files() {
    (void)RemoveAll(dir_);
    close(fd_);
  }

  const std::string& Put(std::string_view bytes) {
    if (ftruncate(fd_, 0) != 0 ||
        pwrite(fd_, bytes.data(), bytes.size(), 0) != static_cast<ssize_t>(bytes.size())) {
      Fail("cannot write the in-memory file");
    }
    return input_path_;
  }
  std::string SavePath() const { return dir_ + "/agent.json"; }

 private:
  int fd_ = -1;
  std::string input_path_;
  std::string dir_;
};

bool same(const config::Config& a, const config::Config& b) {
  return a.APIURL == b.APIURL && a.EnrollmentID == b.EnrollmentID &&
         a.EnrollmentCode == b.EnrollmentCode && a.EnrollmentExpiry == b.EnrollmentExpiry &&
         a.DeviceID == b.DeviceID && a.DeviceSecret == b.DeviceSecret &&
         a.ServerPublicKey == b.ServerPublicKey && a.AllowedPackages == b.AllowedPackages &&
         a.HeartbeatSeconds == b.HeartbeatSeconds && a.PollSeconds == b.PollSeconds &&
         a.DryRun == b.DryRun;
}

}  // namespace
}  // namespace velm::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace velm;
  using namespace velm::fuzz;
  static Files files;

  ErrorOr<config::Config> cfg = config::Load(files.Put(AsText(data, size)));
  if (!cfg) {
    const std::string& m = cfg.error().message();
    Check(m == "api_url is required" || m == json::kUnexpectedEnd || m.starts_with("json: "),
          "unexpected load error: " + m);
    return 0;
  }
  Check(!cfg->APIURL.empty(), "loaded without api_url");
  Check(cfg->HeartbeatSeconds != 0 && cfg->PollSeconds != 0, "defaults not applied");

  const std::string saved = files.SavePath();
  Status st = config::Save(saved, *cfg);
  if (!st) Fail("save of a loaded record failed: " + st.error().message());
  ErrorOr<config::Config> again = config::Load(saved);
  if (!again) Fail("saved file does not load: " + again.error().message());
  Check(same(*again, *cfg), "saved file loads to a different record");
  return 0;
}
