// Certificate checks over HTTPS, with a client's own CA file and with the system's trust roots
// (read by each client at its first connection and kept): an untrusted issuer, a wrong host name
// and an expired certificate are refused, on new connections and on connections that would
// resume an earlier TLS session. A client resumes its TLS sessions on later connections.
//
// The system-roots cases run as root in a fresh process of their own inside a private mount
// namespace, where the system bundle holds the test CA.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>

#include "internal/http/http.h"
#include "internal/testing/temp_dir.h"
#include "internal/testserver/test_server.h"

namespace velm {
namespace {

using testing::HttpsSetup;
using testing::SharedTestCa;
using testing::TestCa;
using testing::TestServer;
using namespace std::chrono_literals;

constexpr char kSystemBundle[] = "/etc/ssl/certs/ca-certificates.crt";

struct RefusalCase {
  const char* name;
  std::string TestCa::*cert;  // what the server presents
  const char* cause;          // part of the error text
};
const RefusalCase kRefusals[] = {
    {"untrusted CA", &TestCa::untrusted_cert_file, "unable to get local issuer certificate"},
    {"wrong host name", &TestCa::wrong_host_cert_file,
     "no alternative certificate subject name matches target host name"},
    {"expired", &TestCa::expired_cert_file, "certificate has expired"},
};

// "" when a client with `trust` refuses a server presenting the case's certificate; otherwise
// what went wrong. With `resumed`, the client has first held a TLS session with a trusted server
// on the same port (and resumed it once) before the bad server takes the port over.
std::string refusalFailure(const RefusalCase& c, const HttpClientOptions& trust, bool resumed) {
  const std::string where = std::string(c.name) + (resumed ? ", resumed" : ", new") + ": ";
  HttpClient client(trust);
  int port = 0;
  if (resumed) {
    auto good = TestServer::StartHttps(HttpsSetup{.close_after_reply = true});
    good->OnScript("GET", "/", {{.body = "ok"}});
    for (int i = 0; i < 2; ++i) {
      auto response = client.Do({.method = "GET", .url = good->url() + "/"});
      if (!response) return where + "the trusted server failed: " + response.error().message();
    }
    auto seen = good->requests();
    if (seen.size() != 2 || !seen[1].tls_resumed) {
      return where + "the second connection to the trusted server resumed no session";
    }
    port = good->port();
  }
  auto bad = TestServer::StartHttps(
      HttpsSetup{.cert_file = SharedTestCa().*c.cert, .port = port, .close_after_reply = true});
  bad->OnScript("GET", "/", {{.body = "must not be read"}});
  auto response = client.Do({.method = "GET", .url = bad->url() + "/"});
  if (response) return where + "accepted";
  const std::string& message = response.error().message();
  if (message.find(c.cause) == std::string::npos) return where + "refused with: " + message;
  if (!bad->requests().empty()) return where + "the request reached the server";
  return "";
}

std::string refusalFailures(const HttpClientOptions& trust) {
  std::string failures;
  for (const RefusalCase& c : kRefusals) {
    for (bool resumed : {false, true}) {
      std::string failure = refusalFailure(c, trust, resumed);
      if (!failure.empty()) failures += failure + "\n";
    }
  }
  return failures;
}

TEST(HttpTlsTest, AnOwnCaFileRefusesBadCertificatesOnNewAndResumedConnections) {
  EXPECT_EQ(refusalFailures({.timeout = 5s, .ca_file = SharedTestCa().ca_file}), "");
}

// Runs `scenario` with the system bundle replaced, for this process only, by the system's bundle
// plus the test CA; exits 0 when it reports nothing, else prints the report and exits 1.
[[noreturn]] void runWithTestCaInSystemBundle(
    const std::function<std::string(const std::string& bundle)>& scenario) {
  std::string report;
  {
    velm::testing::ScopedTempDir dir;
    const std::string bundle = dir.Join("bundle.crt");
    velm::testing::WriteTestFile(bundle, velm::testing::ReadTestFile(kSystemBundle) +
                                             velm::testing::ReadTestFile(SharedTestCa().ca_file));
    if (unshare(CLONE_NEWNS) != 0 ||
        mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount(bundle.c_str(), kSystemBundle, nullptr, MS_BIND, nullptr) != 0) {
      report = std::string("private trust bundle: ") + std::strerror(errno);
    } else {
      report = scenario(kSystemBundle);
    }
  }
  std::fputs(report.c_str(), stderr);
  std::exit(report.empty() ? 0 : 1);
}

bool canReplaceSystemBundle() { return geteuid() == 0 && access(kSystemBundle, R_OK) == 0; }

TEST(HttpTlsTest, SystemRootsRefuseBadCertificatesOnNewAndResumedConnections) {
  if (!canReplaceSystemBundle()) GTEST_SKIP() << "needs root and " << kSystemBundle;
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // a fresh process, with a fresh trust store
  EXPECT_EXIT(runWithTestCaInSystemBundle(
                  [](const std::string&) { return refusalFailures({.timeout = 5s}); }),
              ::testing::ExitedWithCode(0), "");
}

// "" when one client's later connections to a server that closes every connection resume the
// TLS session of its first; otherwise what went wrong.
std::string resumptionFailure(const HttpClientOptions& trust) {
  auto server = TestServer::StartHttps(HttpsSetup{.close_after_reply = true});
  server->OnScript("GET", "/", {{.body = "ok"}});
  HttpClient client(trust);
  for (int i = 0; i < 3; ++i) {
    auto response = client.Do({.method = "GET", .url = server->url() + "/"});
    if (!response) return "exchange " + std::to_string(i + 1) + ": " + response.error().message();
  }
  auto seen = server->requests();
  if (seen.size() != 3) return std::to_string(seen.size()) + " requests arrived, not 3";
  std::string failures;
  for (size_t i = 0; i < seen.size(); ++i) {
    if (seen[i].tls_resumed != (i > 0)) {
      failures += "connection " + std::to_string(i + 1) +
                  (seen[i].tls_resumed ? " resumed a session\n" : " resumed no session\n");
    }
  }
  return failures;
}

TEST(HttpTlsTest, AClientWithItsOwnCaFileResumesItsSessionsOnLaterConnections) {
  EXPECT_EQ(resumptionFailure({.timeout = 5s, .ca_file = SharedTestCa().ca_file}), "");
}

TEST(HttpTlsTest, AClientOfTheSystemRootsResumesItsSessionsOnLaterConnections) {
  if (!canReplaceSystemBundle()) GTEST_SKIP() << "needs root and " << kSystemBundle;
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(runWithTestCaInSystemBundle(
                  [](const std::string&) { return resumptionFailure({.timeout = 5s}); }),
              ::testing::ExitedWithCode(0), "");
}

// A client reads the system's roots at its first connection and checks its later new connections
// against what it read; a client made later reads the files as they are then, and a client with
// its own CA file trusts only that file.
std::string keptRootsFailures(const std::string& bundle) {
  auto first_server = TestServer::StartHttps(HttpsSetup{});
  auto second_server = TestServer::StartHttps(HttpsSetup{});
  for (auto* server : {&first_server, &second_server}) {
    (*server)->OnScript("GET", "/", {{.body = "ok"}});
  }
  HttpClient early({.timeout = 5s});
  auto response = early.Do({.method = "GET", .url = first_server->url() + "/"});
  if (!response) return "the early client: " + response.error().message();
  // From now on the file is the system's bundle without the test CA.
  if (umount2(bundle.c_str(), 0) != 0) return std::string("umount: ") + std::strerror(errno);
  // Another server: a new connection with a full certificate check, no session to resume.
  response = early.Do({.method = "GET", .url = second_server->url() + "/"});
  if (!response) return "the early client's new connection: " + response.error().message();
  if (second_server->requests().empty() || second_server->requests()[0].tls_resumed) {
    return "the early client's new connection was no fully checked one";
  }
  HttpClient later({.timeout = 5s});
  response = later.Do({.method = "GET", .url = second_server->url() + "/"});
  if (response) return "a client made after the test CA left the bundle trusted it";
  if (response.error().message().find("unable to get local issuer certificate") ==
      std::string::npos) {
    return "the later client failed otherwise: " + response.error().message();
  }
  HttpClient own_file({.timeout = 5s, .ca_file = SharedTestCa().untrusted_ca_file});
  response = own_file.Do({.method = "GET", .url = first_server->url() + "/"});
  if (response) return "a client with its own CA file trusted the system's roots";
  return "";
}

TEST(HttpTlsTest, SystemRootsAreReadByEachClientAtItsFirstConnectionAndKept) {
  if (!canReplaceSystemBundle()) GTEST_SKIP() << "needs root and " << kSystemBundle;
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(runWithTestCaInSystemBundle(keptRootsFailures), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace velm
