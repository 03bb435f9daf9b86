// The action dispatcher: turns one accepted server command into local work after checking every
// argument that could reach a program, or into a "DRY RUN: ..." text in dry-run mode.
//
//   ActionOutcome out = Run(cmd.Action, cmd.PackageName, cmd.PackageVersion,
//                           config.AllowedPackages, config.DryRun);
//   // out.output -> the result's output, out.error->message() -> the result's error
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/executor/env.h"
#include "internal/executor/patterns.h"
#include "internal/platform/error.h"

namespace velm::executor {

// What an action reports: its output text (possibly empty) and its error (absent on success).
// When a program fails, both its captured output and the error are set.
struct [[nodiscard]] ActionOutcome {
  std::string output;
  std::optional<Error> error;

  // An action that failed before producing output: no output, this error.
  static ActionOutcome Failure(Error error) { return {"", std::move(error)}; }
  static ActionOutcome Failure(std::string message) { return Failure(Error(std::move(message))); }
};

// Runs `action`. What `packageName` and `packageVersion` carry depends on the action:
//   HEALTH_CHECK                   -> "health check requested" (dry-run too; fields ignored)
//   ADD_WEB_SHORTCUT name url      -> velm-web-shortcut add NAME URL   (URL must start "https://")
//   REMOVE_WEB_SHORTCUT name       -> velm-web-shortcut remove NAME
//   SET_WALLPAPER sha256 url       -> setWallpaper(url, sha256, dryRun)
//   REINSTALL_CORVANE              -> updateCorvane() (dry-run: a fixed text)
//   REBOOT                         -> systemd-run --unit=velm-corvane-reboot-<now> --on-active=5s
//                                     /usr/bin/systemctl reboot
//   REMOVE_PACKAGE name            -> apt-get remove -y NAME
//   INSTALL_PACKAGE / UPDATE_PACKAGE name [version]
//                                  -> apt-get install -y --no-install-recommends NAME[=VERSION]
// Every action after REBOOT, known or not, first needs allowed(packageName, allowedPackages).
// Arguments are checked before the dry-run decision, so dry-run mode gives the same errors.
// Errors: "invalid shortcut name", "managed shortcut URL must use HTTPS", "schedule reboot: %w",
// "package %q is not allowlisted", "invalid package version", "unsupported action %q", a
// program's own error ("exit status 100") with its output, and those of the wallpaper and
// reinstall actions.
ActionOutcome Run(std::string_view action, std::string_view packageName,
                  std::string_view packageVersion,
                  const std::optional<std::vector<std::string>>& allowedPackages, bool dryRun);

// The same with the fixed paths, addresses and clock taken from `env`.
ActionOutcome Run(const ExecutorEnv& env, std::string_view action, std::string_view packageName,
                  std::string_view packageVersion,
                  const std::optional<std::vector<std::string>>& allowedPackages, bool dryRun);

// The name of every action Run knows, in the order of the table above.
std::vector<std::string_view> ActionNames();

// True when `name` matches packageNamePattern and equals, byte for byte, an entry of the list
// (entries compared as they stand; an absent list allows nothing).
bool allowed(std::string_view name, const std::optional<std::vector<std::string>>& allowedPackages);

// "[a b c]": the arguments unquoted, separated by single spaces, as dry-run texts show them.
std::string FormatArgumentList(const std::vector<std::string>& args);

// Runs an executor program: looked up by bare name in $PATH's absolute directories, no shell,
// null standard input, output and error captured together, no time-out. The output comes back
// whole; the error is "exit status N", "signal: NAME", or `exec: "NAME": executable file not
// found in $PATH`.
ActionOutcome RunExecutorProgram(std::string_view name, const std::vector<std::string>& args);

}  // namespace velm::executor
