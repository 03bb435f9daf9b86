/*
 * A development management server built on cpp-httplib, speaking plain HTTP or HTTPS. Bind checks
 * the options, builds the server, installs the routes, mounts the release directory and binds the
 * port. Serve then runs the accept loop on the calling thread until another thread calls Stop.
 * Each route parses its JSON body with the messages helpers, passes the current Unix time to
 * registry_, and answers with JSON, or with an error body through refuse. Device routes first
 * check X-Device-Id and the bearer secret against the registry, while admin routes compare the
 * bearer with the admin token.
 */
#include "tools/dev-server/dev_server.h"

#include <httplib.h>

#include <chrono>
#include <ctime>
#include <thread>

#include "internal/platform/log.h"
#include "tools/dev-server/messages.h"
#include "tools/dev-server/releases.h"

namespace velm::devserver {
namespace {

// 1 << 20 is 1,048,576 bytes, used below as the payload limit, so the library turns down larger
// bodies before any handler runs.
constexpr size_t kMaxBody = 1 << 20;
constexpr char kJson[] = "application/json";

int64_t now() { return static_cast<int64_t>(std::time(nullptr)); }

// rfind with position 0 is a prefix test: "Bearer abc" gives "abc", while any other scheme or a
// missing header gives "", which both wrappers treat as having no credential.
std::string bearer(const httplib::Request& req) {
  const std::string header = req.get_header_value("Authorization");
  if (header.rfind("Bearer ", 0) != 0) return "";
  return header.substr(7);
}

void refuse(httplib::Response& res, const Refusal& refusal) {
  res.status = refusal.status;
  res.set_content(ErrorJson(refusal.reason), kJson);
}

void badRequest(httplib::Response& res, const Error& error) {
  refuse(res, Refusal{400, error.message()});
}

}  // namespace

// TLS is chosen by the certificate file alone, since Bind has already checked that the certificate
// and the key are given together. The SSL server loads both files when it is constructed, and Bind
// checks is_valid afterwards.
DevServer::DevServer(const ServerOptions& options, ServerKey key, std::string admin_token)
    : host_(options.host),
      port_(options.port),
      tls_(!options.tls_cert_file.empty()),
      admin_token_(std::move(admin_token)),
      state_dir_(options.state_dir),
      registry_(std::move(key), options.settings) {
  if (tls_) {
    http_ = std::make_unique<httplib::SSLServer>(options.tls_cert_file.c_str(),
                                                 options.tls_key_file.c_str());
  } else {
    http_ = std::make_unique<httplib::Server>();
  }
  // Like common production servers (nginx: keepalive_requests 1000), and unlike the library's
  // default of 5, a kept connection serves many requests.
  http_->set_keep_alive_max_count(options.keep_alive ? 1000 : 1);
}

DevServer::~DevServer() = default;

ErrorOr<std::unique_ptr<DevServer>> DevServer::Bind(const ServerOptions& options, ServerKey key,
                                                    std::string admin_token) {
  if (admin_token.empty()) return std::unexpected(Error("admin token must not be empty"));
  // Exactly one of the two set is an error; both empty means plain HTTP.
  if (options.tls_cert_file.empty() != options.tls_key_file.empty()) {
    return std::unexpected(Error("TLS needs both a certificate and a key"));
  }
  std::unique_ptr<DevServer> server(new DevServer(options, std::move(key), std::move(admin_token)));
  // For the SSL server this is false when the certificate or the key could not be loaded.
  if (!server->http_->is_valid()) {
    return std::unexpected(Error("cannot load the TLS certificate " + options.tls_cert_file +
                                 " or its key " + options.tls_key_file));
  }
  server->installRoutes();
  // Serves the release directory as static files under kReleasePathPrefix; set_mount_point returns
  // false when the path is not a directory.
  if (!options.release_dir.empty() &&
      !server->http_->set_mount_point(std::string(kReleasePathPrefix), options.release_dir)) {
    return std::unexpected(Error("release directory " + options.release_dir + ": not a directory"));
  }
  bool bound;
  if (options.port == 0) {
    server->port_ = server->http_->bind_to_any_port(options.host);
    bound = server->port_ > 0;
  } else {
    bound = server->http_->bind_to_port(options.host, options.port);
  }
  if (!bound) {
    return std::unexpected(Error("listen " + options.host + ":" + std::to_string(options.port) +
                                 ": cannot bind the address"));
  }
  return server;
}

std::string DevServer::address() const {
  // A colon in the host marks an IPv6 literal, which must be bracketed: "::1" on port 8443 gives
  // "[::1]:8443".
  const bool ipv6 = host_.find(':') != std::string::npos;
  return (ipv6 ? "[" + host_ + "]" : host_) + ":" + std::to_string(port_);
}

std::string DevServer::url() const { return (tls_ ? "https://" : "http://") + address(); }

void DevServer::Serve() {
  // Set before the blocking listen, so Stop can tell that Serve was called even before the accept
  // loop runs.
  serving_ = true;
  http_->listen_after_bind();
}

void DevServer::Stop() {
  // stop() only acts on a running server: wait for a Serve() that was started but has not
  // reached its accept loop yet.
  while (serving_ && !http_->is_running()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  http_->stop();
}

void DevServer::installRoutes() {
  httplib::Server& http = *http_;
  http.set_payload_max_length(kMaxBody);
  // Logs one line per request with the method, path and status, plus the device id when the header
  // is present.
  http.set_logger([](const httplib::Request& req, const httplib::Response& res) {
    std::string who = req.get_header_value("X-Device-Id");
    log::Print(req.method + " " + req.path + " " + std::to_string(res.status) +
               (who.empty() ? "" : " " + who));
  });

  // Device endpoints answer 401 unless the headers name a claimed device and its secret.
  auto device = [this](auto handler) {
    // The wrapper keeps its own copy of handler. A missing secret is refused before the registry
    // is asked, and on failure the handler never runs.
    return [this, handler](const httplib::Request& req, httplib::Response& res) {
      const std::string id = req.get_header_value("X-Device-Id");
      const std::string secret = bearer(req);
      if (secret.empty() || !registry_.Authenticate(id, secret)) {
        return refuse(res, Refusal{401, "unauthorized"});
      }
      handler(id, req, res);
    };
  };
  auto admin = [this](auto handler) {
    return [this, handler](const httplib::Request& req, httplib::Response& res) {
      // Bind refuses an empty admin token, so a request without a bearer compares "" against a
      // token that is not empty.
      if (!SecretsEqual(bearer(req), admin_token_)) {
        return refuse(res, Refusal{401, "unauthorized"});
      }
      handler(req, res);
    };
  };

  http.Post("/api/v1/enrollment/request",
            [this](const httplib::Request& req, httplib::Response& res) {
              auto body = ParseEnrollmentRequest(req.body);
              if (!body) return badRequest(res, body.error());
              auto ticket = registry_.RequestEnrollment(body->public_key, body->hostname, now());
              if (!ticket) return refuse(res, ticket.error());
              // The registration code goes to the log, where an operator can read it and pass it
              // to /admin/claim.
              log::Print("enrollment " + ticket->enrollment_id + " for " + body->hostname +
                         ": registration code " + ticket->code);
              res.set_content(TicketJson(*ticket), kJson);
            });

  http.Post(
      "/api/v1/enrollment/status", [this](const httplib::Request& req, httplib::Response& res) {
        auto body = ParseStatusRequest(req.body);
        if (!body) return badRequest(res, body.error());
        // The agent polls here with its enrollment id and public key until the registry returns an
        // activation.
        auto activation = registry_.EnrollmentStatus(body->enrollment_id, body->public_key, now());
        if (!activation) return refuse(res, activation.error());
        res.set_content(ActivationJson(*activation), kJson);
      });

  http.Post(
      "/api/v1/devices/heartbeat",
      device([this](const std::string& id, const httplib::Request& req, httplib::Response& res) {
        auto summary = ParseHeartbeat(req.body);
        if (!summary) return badRequest(res, summary.error());
        registry_.RecordHeartbeat(id, std::move(*summary), now());
        // A recorded heartbeat is answered with 204 and no body.
        res.status = 204;
      }));

  http.Get("/api/v1/devices/commands",
           device([this](const std::string& id, const httplib::Request&, httplib::Response& res) {
             res.set_content(CommandsJson(registry_.Commands(id)), kJson);
           }));

  http.Post(
      R"(/api/v1/commands/([^/]+)/result)",
      device([this](const std::string& id, const httplib::Request& req, httplib::Response& res) {
        auto result = ParseResult(req.body);
        if (!result) return badRequest(res, result.error());
        // The capture group holds the path segment between "commands/" and "/result", so
        // "/api/v1/commands/c-new/result" gives "c-new".
        const std::string command_id = req.matches[1];
        // Checked after parsing, so a malformed body still gets 400. While a failure set through
        // /admin/fail-results is in force, the result is not recorded, and Retry-After is passed
        // on when it was given.
        if (auto failure = registry_.TakeResultFailure(now())) {
          if (!failure->retry_after.empty()) res.set_header("Retry-After", failure->retry_after);
          return refuse(res, Refusal{failure->status, "result endpoint failing on request"});
        }
        log::Print("result " + command_id + ": " + result->status +
                   (result->error.empty() ? "" : " (" + result->error + ")"));
        auto st = registry_.RecordResult(id, command_id, std::move(*result), now());
        if (!st) return refuse(res, st.error());
        res.status = 204;
      }));

  http.Post("/admin/claim", admin([this](const httplib::Request& req, httplib::Response& res) {
              auto code = ParseClaim(req.body);
              if (!code) return badRequest(res, code.error());
              auto claimed = registry_.Claim(*code, now());
              if (!claimed) return refuse(res, claimed.error());
              res.set_content(ClaimJson(*claimed), kJson);
            }));

  http.Post("/admin/commands", admin([this](const httplib::Request& req, httplib::Response& res) {
              auto request = ParseCommandRequest(req.body);
              if (!request) return badRequest(res, request.error());
              auto command = registry_.QueueCommand(*request, now());
              if (!command) return refuse(res, command.error());
              res.set_content(CommandJson(*command), kJson);
            }));

  http.Post("/admin/fail-results",
            admin([this](const httplib::Request& req, httplib::Response& res) {
              auto failure = ParseResultFailure(req.body);
              if (!failure) return badRequest(res, failure.error());
              // Sets the failures that the result endpoint above then takes, one request at a
              // time.
              registry_.FailResults(*failure, now());
              res.status = 204;
            }));

  http.Get("/admin/devices", admin([this](const httplib::Request&, httplib::Response& res) {
             res.set_content(OverviewJson(registry_.Describe()), kJson);
           }));

  http.Post("/admin/rotate-key", admin([this](const httplib::Request&, httplib::Response& res) {
              // Rotation needs a state directory to keep the keys in, and answers 409 without one.
              if (state_dir_.empty()) return refuse(res, Refusal{409, "no state directory"});
              auto rotated = RotateServerKey(state_dir_);
              if (!rotated) return refuse(res, Refusal{500, rotated.error().message()});
              // The registry switches to the new current key for every request after this one.
              registry_.SetKey(rotated->current);
              res.set_content(RotationJson(*rotated), kJson);
            }));
}

}  // namespace velm::devserver
