/*
 * Turns one server command into local work. Run looks the action up in kActions, a constexpr table
 * of name, allowlist flag and handler. Actions without the flag run at once. Flagged actions and
 * unknown names must first pass allowed() on the package name. Each handler checks its arguments
 * before it looks at dry_run. It then either returns a "DRY RUN:" text built with
 * FormatArgumentList or starts a program through RunExecutorProgram, whose captured output and
 * error become the ActionOutcome. The Run without an env uses a static default ExecutorEnv.
 */
#include "internal/executor/executor.h"

#include <chrono>
#include <cstdint>

#include "internal/executor/reinstall.h"
#include "internal/executor/wallpaper.h"
#include "internal/platform/format.h"
#include "internal/platform/process.h"

namespace velm::executor {
namespace {

bool startsWithHttps(std::string_view url) { return url.starts_with("https://"); }

ActionOutcome webShortcut(std::string_view action, std::string_view name, std::string_view url,
                          bool dry_run) {
  // The name is checked before the URL, so "Bad/Name" with an http URL reports the name; REMOVE
  // never looks at `url`.
  if (!shortcutNamePattern.Matches(name)) return ActionOutcome::Failure("invalid shortcut name");
  std::vector<std::string> args;
  if (action == "REMOVE_WEB_SHORTCUT") {
    args = {"remove", std::string(name)};
  } else {
    if (!startsWithHttps(url)) return ActionOutcome::Failure("managed shortcut URL must use HTTPS");
    args = {"add", std::string(name), std::string(url)};
  }
  // Both checks above come first, so dry-run mode refuses the same input a real run would.
  if (dry_run) return {"DRY RUN: velm-web-shortcut " + FormatArgumentList(args), std::nullopt};
  return RunExecutorProgram("velm-web-shortcut", args);
}

// The message shutdown shows logged-in users (wall and the desktop's notification).
constexpr std::string_view kRebootWarning =
    "The administrator has requested a restart of this computer through the management "
    "service. Save your work.";

// The system's own warned reboot: users are told at once and again as it nears, and an
// administrator at the machine can cancel it with shutdown -c.
ActionOutcome warnedReboot(const ExecutorEnv& env, bool dry_run) {
  int64_t minutes = env.reboot_warning_minutes;
  std::vector<std::string> args = {"-r", "+" + std::to_string(minutes),
                                   std::string(kRebootWarning)};
  if (dry_run) return {"DRY RUN: shutdown " + FormatArgumentList(args), std::nullopt};
  // The reported time is the env clock plus the delay, read before shutdown runs: a clock at
  // 1700000000 s with 10 minutes reports 1700000600 s, formatted as RFC 3339.
  auto at = env.now() + std::chrono::minutes(minutes);
  ActionOutcome run = RunExecutorProgram("shutdown", args);
  // The program's captured output is kept and its error wrapped, giving for example "schedule
  // reboot: exit status 1".
  if (run.error) return {std::move(run.output), Wrap("schedule reboot", *run.error)};
  return {"Restart scheduled for " + FormatRfc3339(at) + " (in " + std::to_string(minutes) +
              (minutes == 1 ? " minute" : " minutes") +
              "); logged-in users were warned. Cancel at the machine with shutdown -c.",
          std::nullopt};
}

ActionOutcome reboot(const ExecutorEnv& env, bool dry_run) {
  // Only a positive warning time takes the shutdown path; 0 or a negative value schedules the
  // immediate reboot.
  if (env.reboot_warning_minutes > 0) return warnedReboot(env, dry_run);
  if (dry_run) return {"DRY RUN: schedule system reboot", std::nullopt};
  // Whole seconds since the epoch, rounded down: a reading of 1700000000.7 s gives the unit suffix
  // "1700000000".
  int64_t seconds = std::chrono::floor<std::chrono::seconds>(env.now().time_since_epoch()).count();
  std::string unit = "velm-corvane-reboot-" + std::to_string(seconds);
  // A transient timer fires 5 s after activation and then runs systemctl reboot, so the reboot
  // itself is scheduled here rather than run directly.
  ActionOutcome run = RunExecutorProgram(
      "systemd-run", {"--unit=" + unit, "--on-active=5s", "/usr/bin/systemctl", "reboot"});
  if (run.error) return {std::move(run.output), Wrap("schedule reboot", *run.error)};
  // What systemd-run printed is not reported: the fixed text is what the server shows.
  return {"Restart accepted; the computer will reboot in about 5 seconds.", std::nullopt};
}

ActionOutcome packageAction(const ExecutorEnv& env, std::string_view action, std::string_view name,
                            std::string_view version, bool dry_run) {
  std::vector<std::string> args;
  // Only the three package actions reach here; removal ignores the version, and INSTALL and UPDATE
  // both install.
  if (action == "REMOVE_PACKAGE") {
    args = {"remove", "-y", std::string(name)};
  } else {
    std::string package(name);
    // An empty version installs the bare name; otherwise it must match packageVersionPattern and
    // is joined as NAME=VERSION, e.g. "vim=2:9.1.0016-1".
    if (!version.empty()) {
      if (!packageVersionPattern.Matches(version))
        return ActionOutcome::Failure("invalid package version");
      package += "=";
      package += version;
    }
    args = {"install", "-y", "--no-install-recommends", std::move(package)};
  }
  // Added before the dry-run branch, so the DRY RUN text shows the lock option too.
  args = AptGetArguments(env, std::move(args));
  if (dry_run) return {"DRY RUN: apt-get " + FormatArgumentList(args), std::nullopt};
  return RunExecutorProgram("apt-get", args);
}

// One command as the dispatcher hands it to an action.
struct Request {
  std::string_view action;
  std::string_view name;     // packageName
  std::string_view version;  // packageVersion
  bool dry_run;
};

struct Action {
  std::string_view name;
  bool allowlisted;  // the package name must pass allowed() first
  // A plain function pointer: capture-free lambdas convert to it, which lets kActions stay
  // constexpr.
  ActionOutcome (*run)(const ExecutorEnv& env, const Request& r);
};

ActionOutcome shortcutAction(const ExecutorEnv&, const Request& r) {
  return webShortcut(r.action, r.name, r.version, r.dry_run);
}

ActionOutcome packageRequest(const ExecutorEnv& env, const Request& r) {
  return packageAction(env, r.action, r.name, r.version, r.dry_run);
}

// Every action the dispatcher knows. Names are compared exactly, case included.
constexpr Action kActions[] = {
    {"HEALTH_CHECK", false,
     [](const ExecutorEnv&, const Request&) -> ActionOutcome {
       return {"health check requested", std::nullopt};
     }},
    {"ADD_WEB_SHORTCUT", false, shortcutAction},
    {"REMOVE_WEB_SHORTCUT", false, shortcutAction},
    {"SET_WALLPAPER", false,
     [](const ExecutorEnv& env, const Request& r) {
       // The version field carries the wallpaper URL and the name field the hash, in that argument
       // order.
       return setWallpaper(env, r.version, r.name, r.dry_run);
     }},
    {"REINSTALL_CORVANE", false,
     [](const ExecutorEnv& env, const Request& r) -> ActionOutcome {
       if (r.dry_run) {
         return {"DRY RUN: download checksum-verified latest Corvane packages and install them",
                 std::nullopt};
       }
       return updateCorvane(env);
     }},
    {"REBOOT", false,
     [](const ExecutorEnv& env, const Request& r) { return reboot(env, r.dry_run); }},
    {"REMOVE_PACKAGE", true, packageRequest},
    {"UPDATE_PACKAGE", true, packageRequest},
    {"INSTALL_PACKAGE", true, packageRequest},
};

// Linear scan with exact byte comparison: "reboot" or "INSTALL_PACKAGE " find nothing and give
// nullptr.
const Action* findAction(std::string_view name) {
  for (const Action& a : kActions) {
    if (a.name == name) return &a;
  }
  return nullptr;
}

}  // namespace

std::vector<std::string_view> ActionNames() {
  std::vector<std::string_view> names;
  for (const Action& a : kActions) names.push_back(a.name);
  return names;
}

std::vector<std::string> AptGetArguments(const ExecutorEnv& env, std::vector<std::string> args) {
  // Zero or negative leaves the arguments as given.
  if (env.apt_lock_timeout_seconds <= 0) return args;
  // The option pair goes first: 300 turns [remove -y vim] into [-o DPkg::Lock::Timeout=300 remove
  // -y vim].
  args.insert(args.begin(),
              {"-o", "DPkg::Lock::Timeout=" + std::to_string(env.apt_lock_timeout_seconds)});
  return args;
}

bool allowed(std::string_view name,
             const std::optional<std::vector<std::string>>& allowedPackages) {
  // The pattern is checked before the list, so a listed entry the pattern rejects, such as "Vim"
  // or "-oAPT::Get::Trivial-Only=false", never matches; an absent list refuses, and an empty one
  // falls through the loop to false.
  if (!packageNamePattern.Matches(name) || !allowedPackages) return false;
  for (const std::string& entry : *allowedPackages) {
    if (entry == name) return true;
  }
  return false;
}

std::string FormatArgumentList(const std::vector<std::string>& args) {
  std::string text = "[";
  // Arguments are joined as they stand, so an empty argument leaves a stray space and a space
  // inside one argument looks like a separator.
  for (size_t i = 0; i < args.size(); ++i) {
    if (i > 0) text += ' ';
    text += args[i];
  }
  text += ']';
  return text;
}

ActionOutcome RunExecutorProgram(std::string_view name, const std::vector<std::string>& args) {
  // Standard output and error are merged into one capture, with no time-out.
  RunResult result = RunProgram(name, args, {.capture = Capture::kCombined, .timeout = {}});
  return {std::move(result.output), std::move(result.error)};
}

ActionOutcome Run(const ExecutorEnv& env, std::string_view action, std::string_view packageName,
                  std::string_view packageVersion,
                  const std::optional<std::vector<std::string>>& allowedPackages, bool dryRun) {
  const Request request{action, packageName, packageVersion, dryRun};
  const Action* known = findAction(action);
  // Known actions without the flag never consult the allowlist, whatever packageName holds.
  if (known && !known->allowlisted) return known->run(env, request);
  // Everything else names a package, known action or not: the allowlist comes first so that an
  // unknown action reveals nothing about packages that are not allowed.
  if (!allowed(packageName, allowedPackages)) {
    return ActionOutcome::Failure("package " + Quote(packageName) + " is not allowlisted");
  }
  // Only reached with an allowed package name, so an unknown action is named only when its package
  // is listed.
  if (!known) return ActionOutcome::Failure("unsupported action " + Quote(action));
  return known->run(env, request);
}

ActionOutcome Run(std::string_view action, std::string_view packageName,
                  std::string_view packageVersion,
                  const std::optional<std::vector<std::string>>& allowedPackages, bool dryRun) {
  static const ExecutorEnv kProductionEnv;
  return Run(kProductionEnv, action, packageName, packageVersion, allowedPackages, dryRun);
}

}  // namespace velm::executor
