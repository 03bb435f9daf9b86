// HTTP/2 over TLS against a real HTTP/2-only server on loopback. HTTP/2 has no reason phrase, so
// the status text must come from the standard phrase for the code.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "internal/http/http.h"
#include "internal/platform/process.h"
#include "internal/testing/child_process.h"
#include "internal/testing/loopback.h"
#include "internal/testing/temp_dir.h"
#include "internal/testserver/test_server.h"

namespace velm {
namespace {

using namespace std::chrono_literals;
using velm::testing::UnusedLoopbackPort;

bool accepting(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  close(fd);
  return ok;
}

// An HTTP/2-only file server (it speaks no HTTP/1.1), killed when the test ends.
class Http2Server {
 public:
  explicit Http2Server(const std::string& docroot) : port_(UnusedLoopbackPort()) {
    const auto& ca = testing::SharedTestCa();
    auto program = LookPath("nghttpd");
    if (!program) return;
    server_.emplace(
        testing::ChildProcess::Start(*program, {"--htdocs=" + docroot, "--address=127.0.0.1",
                                                std::to_string(port_), ca.key_file, ca.cert_file}));
    for (int i = 0; i < 200 && !accepting(port_); ++i) std::this_thread::sleep_for(20ms);
  }
  bool running() const { return server_ && server_->pid() > 0 && accepting(port_); }
  std::string url() const { return "https://127.0.0.1:" + std::to_string(port_); }

 private:
  int port_;
  std::optional<testing::ChildProcess> server_;  // killed when the test ends
};

TEST(Http2Test, StatusTextIsTheStandardPhraseForTheCode) {
  testing::ScopedTempDir docroot;
  testing::WriteTestFile(docroot.Join("hello.txt"), "hello over h2\n");
  Http2Server server(docroot.path());
  ASSERT_TRUE(server.running()) << "nghttpd (package nghttp2-server) did not start";

  HttpClient client({.timeout = 5s, .ca_file = testing::SharedTestCa().ca_file});
  auto found = client.Do({.method = "GET", .url = server.url() + "/hello.txt"});
  ASSERT_TRUE(found) << found.error().message();
  EXPECT_EQ(found->head.status, 200);
  EXPECT_EQ(found->head.status_text, "200 OK");
  EXPECT_EQ(found->body, "hello over h2\n");

  // The same client reuses its connection for the next exchange.
  auto missing = client.Do({.method = "GET", .url = server.url() + "/absent"});
  ASSERT_TRUE(missing) << missing.error().message();
  EXPECT_EQ(missing->head.status, 404);
  EXPECT_EQ(missing->head.status_text, "404 Not Found");
}

}  // namespace
}  // namespace velm
