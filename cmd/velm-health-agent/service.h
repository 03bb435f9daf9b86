// The service path: load the configuration and the device key, enroll the device if it is not
// enrolled yet, write the enrollment marker, then run cycles on the poll period.
//
//   int status = RunService(options);  // returns only with -once, or to end with status 1
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "cmd/velm-health-agent/rhythm.h"
#include "internal/health/health.h"
#include "internal/http/http.h"

namespace velm::driver {

// The files of the service; the binary passes the fixed system paths.
struct ServicePaths {
  std::string config;        // -config
  std::string device_key;    // the device's Ed25519 key pair
  std::string marker;        // "enrolled\n", rewritten at every enrolled start
  std::string replay_store;  // ids of the handled commands
  // Takes the recovery copy of a configuration rewritten in place when its own directory takes
  // no new file (see ReplaceOptions::recovery_dir).
  std::string state_dir;
  std::string outbox;  // results kept for another post (retry_results)
};

// The clocks and the waiting of the service.
struct ServiceClock {
  std::function<std::chrono::system_clock::time_point()> wall_now;
  std::function<std::chrono::steady_clock::time_point()> steady_now;
  std::function<void(std::chrono::steady_clock::time_point)> sleep_until;
  // The main loop's wait between cycles: true when woken early by poll-now. Unset: sleep_until,
  // never woken.
  std::function<bool(std::chrono::steady_clock::time_point)> wait_until;
};

// The real clocks and a real blocking sleep.
[[nodiscard]] ServiceClock RealClock();

struct ServiceOptions {
  ServicePaths paths;
  bool once = false;
  ServiceClock clock;
  // The snapshot for the enrollment request and every heartbeat.
  std::function<health::Snapshot()> collect;
  // Settings of the management server's HTTP client (30-second exchanges).
  HttpClientOptions http;
  // Spreads the fleet out: the splay, the poll jitter and the back-off draw from it.
  RandomSource random = SystemRandom();
  // Where the pid file and the status file go (/run/velm-corvane); empty: neither is written.
  std::string run_dir;
  // The service manager's notify socket ($NOTIFY_SOCKET); empty: no status is sent.
  std::string notify_socket;
};

// Runs the service path. Returns the process's exit status: 1 after a fatal log line (the
// configuration or device key cannot be loaded or holds a setting out of range, the enrollment
// request or a save fails, or the device is still not enrolled after the enrollment pass), 0 when
// -once ends a pending enrollment or after the single cycle of -once. Without -once an enrolled
// agent never returns.
// With a run directory the service (not -once) writes its pid file there at start, and after
// every cycle, and after a pending enrollment pass, it rewrites the status file (mode 0640). After
// every cycle it sends the cycle's status line to the notify socket and, with metrics_textfile,
// writes the metrics there (mode 0644; a failure logs "metrics_textfile: <error>" when it differs
// from the previous cycle's). A wake-up of wait_until starts a cycle at once; the rhythm of the
// ticks goes on as if that cycle had not happened.
[[nodiscard]] int RunService(const ServiceOptions& options);

}  // namespace velm::driver
