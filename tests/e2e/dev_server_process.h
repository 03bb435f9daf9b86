// velm-dev-server as a child process of an end-to-end test, with the facts it prints at start
// (listen, api_url, public_key, admin_token, state_dir, ...) and its admin endpoints.
//
//   DevServerProcess server({"--listen", "127.0.0.1:0", "--state-dir", dir});
//   config.api_url = server.fact("api_url");
//   auto claimed = server.Admin("POST", "/admin/claim", R"({"code":"..."})");
#pragma once

#include <httplib.h>

#include <map>
#include <string>
#include <vector>

#include "tests/e2e/binaries.h"

namespace velm::e2e {

class DevServerProcess {
 public:
  // Starts the server with `args` and waits up to 10 seconds for its start-up facts; a server
  // that did not start fails the test.
  explicit DevServerProcess(const std::vector<std::string>& args);
  ~DevServerProcess();  // SIGTERM, then reaped
  DevServerProcess(const DevServerProcess&) = delete;
  DevServerProcess& operator=(const DevServerProcess&) = delete;

  // A start-up fact, "" when the server did not print it.
  std::string fact(const std::string& key) const;

  // An admin request (plain HTTP to the listen address) with the server's admin token.
  httplib::Result Admin(const std::string& method, const std::string& path,
                        const std::string& body = "");

 private:
  ChildProcess process_;
  std::map<std::string, std::string> facts_;
};

// Runs velm-dev-server to its end (a one-shot command such as --publish-release) and returns its
// key=value output lines as a map; failures of the run fail the test.
std::map<std::string, std::string> RunDevServerCommand(const std::vector<std::string>& args);

}  // namespace velm::e2e
