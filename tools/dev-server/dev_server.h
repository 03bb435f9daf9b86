// The development management server's HTTP side: the five device endpoints the agent calls and
// the admin endpoints a developer (or a script) uses to claim devices, queue signed commands and
// look at what arrived.
//
//   auto server = DevServer::Bind({.host = "127.0.0.1", .port = 0}, std::move(key), token);
//   std::cout << "listen=" << (*server)->address() << "\n";
//   (*server)->Serve();  // until Stop() from another thread
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "internal/platform/error.h"
#include "tools/dev-server/registry.h"
#include "tools/dev-server/server_key.h"

namespace httplib {
class Server;
}

namespace velm::devserver {

struct ServerOptions {
  std::string host = "127.0.0.1";
  int port = 8080;  // 0: an ephemeral port, see port()
  Settings settings;
  // Both set: HTTPS with this certificate chain and key (PEM files). Both empty: plain HTTP.
  std::string tls_cert_file{};
  std::string tls_key_file{};
  // True: a connection serves up to 1000 requests. False: every connection is closed after one
  // reply, as servers without keep-alive do.
  bool keep_alive = true;
  // Where the signing key lives; POST /admin/rotate-key rotates it there.
  std::string state_dir{};
  // When set, also a release repository: GET /velm/... serves the files below this directory
  // (latest.json, latest.json.sig, releases/<version>/<file>).
  std::string release_dir{};
};

// Device endpoints need "Authorization: Bearer SECRET" and "X-Device-Id: ID" of a claimed device;
// admin endpoints (/admin/...) need "Authorization: Bearer ADMIN_TOKEN". Anything else gets 401.
//
//   POST /api/v1/enrollment/request    {"public_key", "health"}         -> enrollment_id, code,
//                                                                          expires_at
//   POST /api/v1/enrollment/status     {"enrollment_id", "public_key"}  -> status (+ credentials)
//   POST /api/v1/devices/heartbeat     snapshot                         -> 204
//   GET  /api/v1/devices/commands                                       -> {"commands": [...]}
//   POST /api/v1/commands/{id}/result  {"status", "output", "error"}    -> 204
//   POST /admin/claim                  {"code"}                         -> device_id, device_name
//   POST /admin/commands               {"device_id", "action", ...}     -> the signed command
//   GET  /admin/devices                                                 -> the listing
//   POST /admin/rotate-key                                              -> public_key,
//                                                                          previous_public_key
//   GET  /velm/...                     (with a release directory)       -> its files
class DevServer {
 public:
  // Binds the listening socket; nothing is served before Serve(). Errors: "listen HOST:PORT: ...",
  // "release directory DIR: not a directory".
  [[nodiscard]] static ErrorOr<std::unique_ptr<DevServer>> Bind(const ServerOptions& options,
                                                                ServerKey key,
                                                                std::string admin_token);
  ~DevServer();
  DevServer(const DevServer&) = delete;
  DevServer& operator=(const DevServer&) = delete;

  int port() const { return port_; }
  // "HOST:PORT" as bound, the port resolved ("[::1]:PORT" for an IPv6 host).
  std::string address() const;
  // "http://" or "https://" followed by address().
  std::string url() const;
  Registry& registry() { return registry_; }

  // Serves requests on the calling thread (and a small worker pool) until Stop().
  void Serve();
  // Makes Serve() return; safe from any thread.
  void Stop();

 private:
  DevServer(const ServerOptions& options, ServerKey key, std::string admin_token);
  void installRoutes();

  std::string host_;
  int port_ = 0;
  bool tls_ = false;
  std::string admin_token_;
  std::string state_dir_;
  Registry registry_;
  std::unique_ptr<httplib::Server> http_;
  std::atomic<bool> serving_{false};
};

}  // namespace velm::devserver
