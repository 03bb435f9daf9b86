// In-process HTTP(S) servers on 127.0.0.1 for tests: a scripted server that records every request,
// a throw-away certificate authority for HTTPS, and a raw TCP server for replies no well-behaved
// server library would send (odd status lines, cut bodies, stalls).
//
//   auto server = TestServer::StartHttps();
//   server->OnScript("GET", "/api/v1/devices/commands", {{.status = 200, .body = "{}"}});
//   HttpClient client({.ca_file = SharedTestCa().ca_file});
//   ... client.Do({.method = "GET", .url = server->url() + "/api/v1/devices/commands"});
//   EXPECT_EQ(server->requests().size(), 1u);
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velm::testing {

// A CA and a server certificate signed by it, valid for IP 127.0.0.1, IP ::1 and DNS localhost,
// and certificates a client must refuse. Every server certificate has the key `key_file`. Files in
// PEM form in a temporary directory that lives until the process ends.
struct TestCa {
  std::string ca_file{};               // the CA certificate: the trust bundle for clients
  std::string cert_file{};             // the server certificate
  std::string key_file{};              // the server's private key
  std::string untrusted_ca_file{};     // another CA, trusted by no one
  std::string untrusted_cert_file{};   // like cert_file, but signed by the untrusted CA
  std::string wrong_host_cert_file{};  // signed by the CA, valid only for DNS wrong.example
  std::string expired_cert_file{};     // like cert_file, but expired a day before it was made
  // Signed by the CA, valid only for DNS releases.corvane.org: for a server standing in for the
  // agent's built-in release repository, its name mapped to loopback by a hosts file.
  std::string release_host_cert_file{};
};

// Made on first use, once per test process; aborts the process when it cannot be made.
const TestCa& SharedTestCa();

struct RecordedRequest {
  std::string method{};
  std::string path{};  // the request target's path as sent (not percent-decoded), without the query
  std::string query{};  // the text after "?", empty when none
  std::string body{};
  std::multimap<std::string, std::string> headers{};  // names in lower case
  bool tls_resumed = false;  // HTTPS: the connection resumed an earlier TLS session

  // The first value of a header (name in any case), or "" when absent.
  std::string Header(const std::string& name) const;
  bool HasHeader(const std::string& name) const;
};

struct Reply {
  int status = 200;
  std::string body{};
  std::vector<std::pair<std::string, std::string>>
      headers{};                       // e.g. {"Content-Type", "text/plain"}
  std::chrono::milliseconds delay{0};  // wait this long before answering
  // Non-empty: a Location header with this address (status stays as given, e.g. 302 or 307).
  std::string redirect_to{};
};

// `data` compressed in the gzip format, for replies sent with "Content-Encoding: gzip".
std::string Gzip(std::string_view data);

// `count` copies of `byte` compressed in the gzip format, made piece by piece so that a body of
// hundreds of megabytes (a "gzip bomb" of under a megabyte) never exists uncompressed.
std::string GzipRepeated(char byte, size_t count);

// How an HTTPS test server presents itself.
struct HttpsSetup {
  std::string cert_file{};  // empty: SharedTestCa().cert_file
  std::string key_file{};   // empty: SharedTestCa().key_file
  int port = 0;             // 0: an ephemeral port; else this one (again after a server stopped)
  bool close_after_reply = false;  // every connection is closed after one reply
};

// A scripted HTTP or HTTPS server on 127.0.0.1 with an ephemeral port, served from a background
// thread. Requests to unknown endpoints get 404 and are recorded too. Stops in the destructor.
// Replies are sent uncompressed, whatever the client accepts.
class TestServer {
 public:
  static std::unique_ptr<TestServer> StartHttp();
  static std::unique_ptr<TestServer> StartHttps();  // certificate from SharedTestCa()
  static std::unique_ptr<TestServer> StartHttps(const HttpsSetup& setup);
  ~TestServer();
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  // "http://127.0.0.1:PORT" or "https://127.0.0.1:PORT", without a trailing slash.
  std::string url() const;
  // The same with the host name "localhost": another host for redirect and credential tests.
  std::string localhost_url() const;
  int port() const;

  // Answers METHOD PATH (path without query) from `handler`, replacing an earlier registration.
  void On(std::string method, std::string path,
          std::function<Reply(const RecordedRequest&)> handler);
  // Answers METHOD PATH with the replies in order; the last one repeats.
  void OnScript(std::string method, std::string path, std::vector<Reply> replies);
  // Every request received so far, in arrival order.
  std::vector<RecordedRequest> requests() const;
  // Requests received for one path, in arrival order.
  std::vector<RecordedRequest> requests_to(const std::string& path) const;
  // Number of TCP connections accepted so far (connection reuse shows as fewer connections).
  int connections() const;

 private:
  struct Impl;
  explicit TestServer(std::unique_ptr<Impl> impl);
  static std::unique_ptr<TestServer> Start(bool https, const HttpsSetup& setup);
  std::unique_ptr<Impl> impl_;
};

// A raw TCP server on 127.0.0.1 for replies an ordinary server will not produce. For each accepted
// connection it reads the request head and a body of the declared Content-Length, then writes the
// script's bytes and, unless told to keep the connection, closes it. One connection at a time.
class RawServer {
 public:
  struct Step {
    std::string bytes{};                 // written as is
    std::chrono::milliseconds pause{0};  // waited before the bytes are written
  };
  struct Script {
    std::vector<Step> steps{};
    // After the last step: hold the connection open until the client goes away or the server
    // stops (for time-outs), instead of closing it.
    bool hold_open = false;
  };

  // Every connection gets the same script.
  static std::unique_ptr<RawServer> Start(Script script);
  ~RawServer();
  RawServer(const RawServer&) = delete;
  RawServer& operator=(const RawServer&) = delete;

  std::string url() const;  // "http://127.0.0.1:PORT"
  int port() const;
  // The raw request heads and bodies received, one entry per request.
  std::vector<std::string> requests() const;

 private:
  struct Impl;
  explicit RawServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace velm::testing
