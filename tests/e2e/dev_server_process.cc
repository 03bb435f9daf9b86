/*
 * Runs the development server as a child process whose start-up facts are key=value lines on its
 * output. The constructor polls that output every 10 ms until a state_dir line appears or 10
 * seconds pass. fact() and Admin() read only the facts collected during that wait. The destructor
 * sends SIGTERM.
 */
#include "tests/e2e/dev_server_process.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <sstream>
#include <thread>

namespace velm::e2e {
namespace {

const std::vector<std::string> kServerEnv = {"PATH=/usr/bin:/bin"};

void readFacts(const std::string& output, std::map<std::string, std::string>* facts) {
  std::istringstream out(output);
  for (std::string line; std::getline(out, line);) {
    const size_t eq = line.find('=');
    // Lines without '=' are ignored. The value is everything after the first '=', and a repeated
    // key keeps its last value.
    if (eq != std::string::npos) (*facts)[line.substr(0, eq)] = line.substr(eq + 1);
  }
}

}  // namespace

DevServerProcess::DevServerProcess(const std::vector<std::string>& args)
    : process_(ChildProcess::Start(DevServerBinary(), args, {.env = kServerEnv})) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    readFacts(process_.OutputSoFar(), &facts_);
    if (facts_.count("state_dir")) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(facts_.count("state_dir")) << "server did not start";
}

DevServerProcess::~DevServerProcess() { process_.Kill(SIGTERM); }

std::string DevServerProcess::fact(const std::string& key) const {
  auto it = facts_.find(key);
  return it == facts_.end() ? "" : it->second;
}

httplib::Result DevServerProcess::Admin(const std::string& method, const std::string& path,
                                        const std::string& body) {
  const std::string listen = fact("listen");
  httplib::Client client(listen.substr(0, listen.rfind(':')),
                         std::stoi(listen.substr(listen.rfind(':') + 1)));
  httplib::Headers headers{{"Authorization", "Bearer " + fact("admin_token")}};
  if (method == "GET") return client.Get(path.c_str(), headers);
  return client.Post(path.c_str(), headers, body, "application/json");
}

std::map<std::string, std::string> RunDevServerCommand(const std::vector<std::string>& args) {
  ChildResult r = RunChild(DevServerBinary(), args, {.env = kServerEnv});
  EXPECT_EQ(r.exit_status, 0) << r.err;
  std::map<std::string, std::string> facts;
  readFacts(r.out, &facts);
  return facts;
}

}  // namespace velm::e2e
