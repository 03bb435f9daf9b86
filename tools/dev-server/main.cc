// velm-dev-server: a management server for development, the demo and the end-to-end tests.
// Not a production server: state other than the signing key lives in memory.
//
// Start-up facts go to standard output as key=value lines (listen, api_url, public_key, after a
// rotation previous_public_key, for HTTPS tls_pin, admin_token, state_dir) and are flushed before
// the first request is served; request log lines go to standard error. --publish-release prints
// release_public_key, version, sequence and expires_at, and ends.
#include <sodium.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/text.h"
#include "tools/dev-server/dev_server.h"
#include "tools/dev-server/releases.h"
#include "tools/dev-server/server_key.h"
#include "tools/dev-server/tls_pin.h"

namespace {

// Help text: printed to standard output on --help, and to standard error after every usage error.
constexpr std::string_view kUsage =
    "usage: velm-dev-server [--listen ADDR:PORT] [--state-dir DIR] [--auto-claim]\n"
    "                       [--command-ttl SECONDS] [--tls-cert FILE --tls-key FILE]\n"
    "                       [--no-keep-alive] [--rotate-key] [--threads N] [--release-dir DIR]\n"
    "       velm-dev-server --release-dir DIR --publish-release VERSION [--state-dir DIR]\n"
    "                       [--release-ttl SECONDS]\n"
    "  --listen       address to listen on (default 127.0.0.1:8080; port 0 picks a free one)\n"
    "  --state-dir    directory of the signing key (default $XDG_STATE_HOME/velm-dev-server,\n"
    "                 or ~/.local/state/velm-dev-server)\n"
    "  --auto-claim   claim every enrollment as soon as it is requested\n"
    "  --command-ttl  lifetime of queued commands in seconds (default 300)\n"
    "  --tls-cert, --tls-key  serve HTTPS with this certificate chain and key (PEM)\n"
    "  --no-keep-alive        close every connection after one reply\n"
    "  --rotate-key   sign with a new key from now on, keeping the previous one beside it\n"
    "                 (also at run time: POST /admin/rotate-key)\n"
    "  --threads      threads answering requests (default 8); a kept connection holds one\n"
    "                 while it waits, so a fleet of agents needs about one per agent\n"
    "  --release-dir  also serve this release repository under /velm/ (latest.json,\n"
    "                 latest.json.sig, releases/VERSION/FILES); it never needs the release key\n"
    "  --publish-release  sign DIR/releases/VERSION as the latest release with the release key\n"
    "                 (STATE_DIR/release-key.json, made when missing) and end\n"
    "  --release-ttl  how long the published manifest stays valid (default 604800, at most\n"
    "                 31622400)\n";

// Holds the parsed command line; server is handed whole to DevServer::Bind, and a non-empty
// publish_version switches main to publishing instead of serving.
struct Flags {
  velm::devserver::ServerOptions server;
  std::string state_dir;  // empty: the per-user default
  bool rotate_key = false;
  std::string publish_version;  // not empty: publish this release and end
  int64_t release_ttl = velm::devserver::kDefaultReleaseTtlSeconds;
};

// Exits with status 2, which keeps usage mistakes apart from the status 1 that fail and main
// return for run-time errors.
[[noreturn]] void usageError(const std::string& message) {
  std::cerr << "velm-dev-server: " << message << "\n" << kUsage;
  std::exit(2);
}

// Bounds are checked in unsigned form before the cast, so the signed value written to out never
// exceeds max; for example "70000" with max 65535 is refused, and out is left untouched on any
// failure.
bool parseNumber(const std::string& text, int64_t min, int64_t max, int64_t* out) {
  std::optional<uint64_t> v = velm::ParseDecimal(text);
  if (!v || *v > static_cast<uint64_t>(max) || static_cast<int64_t>(*v) < min) return false;
  *out = static_cast<int64_t>(*v);
  return true;
}

// Splits at the last colon, so "[::1]:8080" gives host "[::1]", stripped to "::1", and port 8080;
// ":8080" is refused for its empty host, and port 0 is accepted.
void parseListen(const std::string& text, Flags* flags) {
  const size_t colon = text.rfind(':');
  if (colon == std::string::npos) usageError("--listen wants ADDR:PORT, got " + text);
  std::string host = text.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  int64_t port;
  if (host.empty() || !parseNumber(text.substr(colon + 1), 0, 65535, &port)) {
    usageError("--listen wants ADDR:PORT, got " + text);
  }
  flags->server.host = host;
  flags->server.port = static_cast<int>(port);
}

// Accepts both "--name value" and "--name=value"; a repeated flag overrides the earlier one, and
// any unknown token ends the program through usageError.
Flags parseFlags(const std::vector<std::string>& args) {
  Flags flags;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string name = args[i];
    std::string value;
    bool has_value = false;
    if (const size_t eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      has_value = true;
    }
    // Uses the inline value when there is one; otherwise it consumes the next argument and
    // advances i, so the loop does not read that value again as a flag name.
    auto take = [&]() -> std::string {
      if (has_value) return value;
      if (i + 1 >= args.size()) usageError(name + " needs a value");
      return args[++i];
    };
    if (name == "-h" || name == "--help") {
      std::cout << kUsage;
      std::exit(0);
    } else if (name == "--listen") {
      parseListen(take(), &flags);
    } else if (name == "--state-dir") {
      flags.state_dir = take();
      if (flags.state_dir.empty()) usageError("--state-dir must not be empty");
    } else if (name == "--auto-claim" && !has_value) {
      flags.server.settings.auto_claim = true;
    } else if (name == "--tls-cert") {
      flags.server.tls_cert_file = take();
    } else if (name == "--tls-key") {
      flags.server.tls_key_file = take();
    } else if (name == "--rotate-key" && !has_value) {
      flags.rotate_key = true;
    } else if (name == "--no-keep-alive" && !has_value) {
      flags.server.keep_alive = false;
    } else if (name == "--release-dir") {
      flags.server.release_dir = take();
      if (flags.server.release_dir.empty()) usageError("--release-dir must not be empty");
    } else if (name == "--publish-release") {
      flags.publish_version = take();
    } else if (name == "--release-ttl") {
      const std::string text = take();
      if (!parseNumber(text, 1, velm::devserver::kMaxReleaseTtlSeconds, &flags.release_ttl)) {
        usageError("--release-ttl wants 1 to " +
                   std::to_string(velm::devserver::kMaxReleaseTtlSeconds) + " seconds, got " +
                   text);
      }
    } else if (name == "--threads") {
      const std::string text = take();
      int64_t threads;
      if (!parseNumber(text, 1, 10000, &threads)) {
        usageError("--threads wants 1 to 10000, got " + text);
      }
      flags.server.threads = static_cast<int>(threads);
    } else if (name == "--command-ttl") {
      const std::string text = take();
      if (!parseNumber(text, 1, 86400, &flags.server.settings.command_ttl_seconds)) {
        usageError("--command-ttl wants 1 to 86400 seconds, got " + text);
      }
    } else {
      usageError("unknown argument " + args[i]);
    }
  }
  // Checked after the loop, so --publish-release and --release-dir may come in either order.
  if (!flags.publish_version.empty() && flags.server.release_dir.empty()) {
    usageError("--publish-release needs --release-dir");
  }
  return flags;
}

// Reports the error on standard error and gives main the status 1 to return.
int fail(const velm::Error& error) {
  std::cerr << "velm-dev-server: " << error.message() << "\n";
  return 1;
}

// --publish-release: signs the release and ends.
int publish(const Flags& flags) {
  // The release key comes from the state directory; the current time is the issue time, and
  // release_ttl sets the expiry. Nothing goes to standard output unless both steps succeed.
  auto key = velm::devserver::LoadOrCreateReleaseKey(flags.state_dir);
  if (!key) return fail(key.error());
  auto published =
      velm::devserver::PublishRelease(flags.server.release_dir, flags.publish_version, *key,
                                      static_cast<int64_t>(std::time(nullptr)), flags.release_ttl);
  if (!published) return fail(published.error());
  std::cout << "release_public_key=" << key->PublicKeyB64() << "\n"
            << "version=" << published->version << "\n"
            << "sequence=" << published->sequence << "\n"
            << "expires_at=" << published->expires_at << "\n"
            << std::flush;
  return 0;
}

// Turns 32 random bytes into 64 hex characters; hex holds one more byte for the terminator that
// sodium_bin2hex writes.
std::string randomToken() {
  unsigned char raw[32];
  randombytes_buf(raw, sizeof raw);
  char hex[2 * sizeof raw + 1];
  sodium_bin2hex(hex, sizeof hex, raw, sizeof raw);
  return hex;
}

// A text check only: the "127." prefix covers the whole 127.x.x.x range, and any other name counts
// as non-loopback. The result only decides whether the warning is printed.
bool isLoopback(const std::string& host) {
  return host == "localhost" || host == "::1" || host.rfind("127.", 0) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  Flags flags = parseFlags(std::vector<std::string>(argv + 1, argv + argc));
  // The default state directory is resolved before the publish branch, because publishing reads
  // the release key from it too.
  if (flags.state_dir.empty()) {
    auto dir = velm::devserver::DefaultStateDir(std::getenv("XDG_STATE_HOME"), std::getenv("HOME"));
    if (!dir) {
      std::cerr << "velm-dev-server: " << dir.error().message() << "\n";
      return 1;
    }
    flags.state_dir = *dir;
  }
  // A client that goes away mid-reply must not end the server.
  std::signal(SIGPIPE, SIG_IGN);

  flags.server.state_dir = flags.state_dir;
  // Publishing returns here, so the server signing key is never loaded or rotated in that mode.
  if (!flags.publish_version.empty()) return publish(flags);

  std::string previous_public_key;
  // A rotation needs a key to replace: the first start with --rotate-key makes one, then rotates.
  velm::ErrorOr<velm::devserver::ServerKey> key =
      velm::devserver::LoadOrCreateServerKey(flags.state_dir);
  // Rotation runs only after a successful load; a rotation error replaces key, so both failures
  // leave through the single check below.
  if (key && flags.rotate_key) {
    auto rotated = velm::devserver::RotateServerKey(flags.state_dir);
    if (!rotated) {
      key = std::unexpected(rotated.error());
    } else {
      previous_public_key = rotated->previous.PublicKeyB64();
      key = std::move(rotated->current);
    }
  }
  if (!key) {
    std::cerr << "velm-dev-server: " << key.error().message() << "\n";
    return 1;
  }
  std::string tls_pin;
  if (!flags.server.tls_cert_file.empty()) {
    // A certificate that cannot be pinned ends start-up with status 1 before anything is bound.
    auto pin = velm::devserver::TlsPin(flags.server.tls_cert_file);
    if (!pin) {
      std::cerr << "velm-dev-server: " << pin.error().message() << "\n";
      return 1;
    }
    tls_pin = *pin;
  }
  // The public key is read now, because key is moved into the server two lines below.
  const std::string public_key = key->PublicKeyB64();
  // A new admin token is made on every start and is shown only on standard output.
  const std::string admin_token = randomToken();
  auto server = velm::devserver::DevServer::Bind(flags.server, std::move(*key), admin_token);
  if (!server) {
    std::cerr << "velm-dev-server: " << server.error().message() << "\n";
    return 1;
  }
  if (!isLoopback(flags.server.host)) {
    std::cerr << "velm-dev-server: warning: listening beyond loopback; this is a development "
                 "server with its state in memory"
              << (flags.server.tls_cert_file.empty() ? " and no TLS" : "") << "\n";
  }
  // The address comes from the bound server, so with port 0 it shows the port actually chosen; the
  // flush before Serve makes every start-up line readable before the first request is handled.
  std::cout << "listen=" << (*server)->address() << "\n"
            << "api_url=" << (*server)->url() << "\n"
            << "public_key=" << public_key << "\n";
  if (!previous_public_key.empty()) {
    std::cout << "previous_public_key=" << previous_public_key << "\n";
  }
  if (!tls_pin.empty()) std::cout << "tls_pin=" << tls_pin << "\n";
  std::cout << "admin_token=" << admin_token << "\n"
            << "state_dir=" << flags.state_dir << "\n"
            << std::flush;
  (*server)->Serve();
  // Reached only once Serve returns.
  return 0;
}
