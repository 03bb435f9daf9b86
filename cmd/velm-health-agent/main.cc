// velm-health-agent: parses the command line, then runs a local command or the service with the
// system's fixed paths.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "cmd/velm-health-agent/agent_status.h"
#include "cmd/velm-health-agent/cli.h"
#include "cmd/velm-health-agent/flags.h"
#include "cmd/velm-health-agent/poll_now.h"
#include "cmd/velm-health-agent/service.h"
#include "internal/health/health.h"

namespace {

// The agent's own state; also where a configuration rewritten in place keeps its recovery copy.
constexpr char kStateDir[] = "/var/lib/velm-corvane";

void writeStderr(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

velm::health::Snapshot collectSnapshot() {
  return velm::health::Collect(velm::driver::kAgentVersion);
}

// What the environment may not change about the agent, set before anything else runs.
void settleProcess() {
  // A reader of standard output or error that went away (`version | true`, a journal that
  // restarted) must not end the agent: writes to them fail with EPIPE instead, which is ignored.
  // Programs the agent starts get the default disposition back (RunProgram resets every signal).
  ::signal(SIGPIPE, SIG_IGN);
  // libcurl would write the TLS session secrets of every connection to the file this names.
  ::unsetenv("SSLKEYLOGFILE");
}

// The service manager's socket is the agent's alone: the programs it runs get the environment
// they always had.
std::string takeNotifySocket() {
  const char* socket = std::getenv("NOTIFY_SOCKET");
  std::string path = socket ? socket : "";
  ::unsetenv("NOTIFY_SOCKET");
  return path;
}

}  // namespace

int main(int argc, char** argv) {
  using velm::driver::FlagOutcome;
  settleProcess();
  std::string notify_socket = takeNotifySocket();
  std::string program = argc > 0 ? argv[0] : "";
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);

  FlagOutcome parsed = velm::driver::ParseFlags(args);
  switch (parsed.kind) {
    case FlagOutcome::Kind::kHelp:
      writeStderr(velm::driver::UsageText(program));
      return 0;
    case FlagOutcome::Kind::kError:
      writeStderr(parsed.error->message() + "\n" + velm::driver::UsageText(program));
      return 2;
    case FlagOutcome::Kind::kParsed:
      break;
  }
  const velm::driver::Flags& flags = parsed.flags;
  if (!flags.leftover.empty()) {
    // Local commands end here, before anything of the service path (HTTP, TLS) is touched;
    // check-config only has libcurl parse the server's address.
    return velm::driver::RunLocalCommand(flags.leftover.front(), flags.config_path, kStateDir,
                                         collectSnapshot, std::string(velm::driver::kRunDir));
  }

  velm::driver::ServiceOptions options;
  options.paths = {
      .config = flags.config_path,
      .device_key = "/var/lib/velm-corvane/device-key.json",
      .marker = "/var/lib/velm-corvane/enrolled",
      .replay_store = "/var/lib/velm-corvane/completed-commands.json",
      .state_dir = kStateDir,
      .outbox = "/var/lib/velm-corvane/pending-results.json",
  };
  options.once = flags.once;
  options.run_dir = velm::driver::kRunDir;
  options.notify_socket = std::move(notify_socket);
  // Before the pid file names this process: from then on poll-now may signal it.
  velm::driver::PollNowSignal::Install();
  options.clock = velm::driver::RealClock();
  options.collect = collectSnapshot;
  return velm::driver::RunService(options);
}
