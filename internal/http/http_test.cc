// Exchanges against real servers on loopback: what goes out, what comes back, and how failures
// read.
#include "internal/http/http.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include "internal/testing/loopback.h"
#include "internal/testserver/test_server.h"

namespace velm {
namespace {

using testing::RawServer;
using testing::Reply;
using testing::SharedTestCa;
using testing::TestServer;
using testing::UnusedLoopbackPort;
using namespace std::chrono_literals;

HttpClient testClient(std::chrono::milliseconds timeout = 5s) {
  return HttpClient({.timeout = timeout, .ca_file = SharedTestCa().ca_file});
}

std::unique_ptr<TestServer> startServer(bool https) {
  return https ? TestServer::StartHttps() : TestServer::StartHttp();
}

std::string headerValue(const ResponseHead& head, std::string_view name) {
  for (const auto& [n, v] : head.headers) {
    if (n == name) return v;
  }
  return "<absent>";
}

// `data` in zlib's format, which HTTP calls "deflate".
std::string deflateCoded(std::string_view data) {
  uLongf size = compressBound(data.size());
  std::string out(size, '\0');
  compress2(reinterpret_cast<Bytef*>(out.data()), &size,
            reinterpret_cast<const Bytef*>(data.data()), data.size(), Z_BEST_COMPRESSION);
  out.resize(size);
  return out;
}

class HttpExchangeTest : public ::testing::TestWithParam<bool> {};

INSTANTIATE_TEST_SUITE_P(Schemes, HttpExchangeTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Https" : "Http"; });

TEST_P(HttpExchangeTest, SendsOnlyItsOwnHeadersAndReturnsTheResponse) {
  auto server = startServer(GetParam());
  server->OnScript("POST", "/api/x",
                   {{.status = 201,
                     .body = "created\nline two",
                     .headers = {{"Content-Type", "text/plain"}, {"X-Reply", "yes"}}}});
  HttpClient client = testClient();
  auto response = client.Do({.method = "POST",
                             .url = server->url() + "/api/x?a=1",
                             .headers = {{"Content-Type", "application/json"}},
                             .body = "{\"k\":1}"});
  ASSERT_TRUE(response) << response.error().message();
  EXPECT_EQ(response->head.status, 201);
  EXPECT_EQ(response->head.status_text, "201 Created");
  EXPECT_EQ(response->head.content_length, 16u);
  EXPECT_EQ(headerValue(response->head, "X-Reply"), "yes");
  EXPECT_EQ(response->body, "created\nline two");
  EXPECT_FALSE(response->body_error);

  auto requests = server->requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& r = requests[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.path, "/api/x");
  EXPECT_EQ(r.query, "a=1");
  EXPECT_EQ(r.body, "{\"k\":1}");
  EXPECT_EQ(r.Header("Content-Type"), "application/json");
  EXPECT_EQ(r.Header("Content-Length"), "7");
  EXPECT_EQ(r.Header("User-Agent"), kHttpUserAgent);
  EXPECT_EQ(r.Header("Accept-Encoding"), "gzip");
  // Nothing else of libcurl's own: no Accept, no Expect.
  EXPECT_FALSE(r.HasHeader("Accept"));
  EXPECT_FALSE(r.HasHeader("Expect"));
}

TEST_P(HttpExchangeTest, BodilessRequestsCarryNoContentTypeAndReuseTheConnection) {
  auto server = startServer(GetParam());
  server->OnScript("GET", "/c", {{.body = "one"}});
  server->OnScript("POST", "/c", {{.body = "two"}});
  HttpClient client = testClient();
  for (const char* method : {"GET", "POST", "GET"}) {
    auto response = client.Do({.method = method, .url = server->url() + "/c"});
    ASSERT_TRUE(response) << response.error().message();
  }
  auto requests = server->requests();
  ASSERT_EQ(requests.size(), 3u);
  for (const auto& r : requests) {
    EXPECT_FALSE(r.HasHeader("Content-Type")) << r.method;
    EXPECT_EQ(r.body, "");
  }
  EXPECT_EQ(requests[1].Header("Content-Length"), "0");
  EXPECT_EQ(server->connections(), 1);
}

TEST(HttpTest, RequestsGoOutExactlyAsBuilt) {
  static const struct {
    HttpRequest request;
    std::string wire;  // PORT stands for the server's port
  } cases[] = {
      {{.method = "POST",
        .url = "/api/v1/enrollment/status",
        .headers = {{"Content-Type", "application/json"}, {"X-Device-Id", ""}},
        .body = "{\"a\":1}"},
       "POST /api/v1/enrollment/status HTTP/1.1\r\nHost: 127.0.0.1:PORT\r\n"
       "User-Agent: velm-http/1\r\nAccept-Encoding: gzip\r\nContent-Type: application/json\r\n"
       "X-Device-Id:\r\nContent-Length: 7\r\n\r\n{\"a\":1}"},
      {{.method = "GET",
        .url = "/api/v1/devices/commands",
        .headers = {{"Authorization", "Bearer s"}}},
       "GET /api/v1/devices/commands HTTP/1.1\r\nHost: 127.0.0.1:PORT\r\n"
       "User-Agent: velm-http/1\r\nAccept-Encoding: gzip\r\nAuthorization: Bearer s\r\n\r\n"},
      {{.method = "PUT", .url = "/a/../b", .body = ""},
       "PUT /a/../b HTTP/1.1\r\nHost: 127.0.0.1:PORT\r\n"
       "User-Agent: velm-http/1\r\nAccept-Encoding: gzip\r\nContent-Length: 0\r\n\r\n"},
  };
  HttpClient client = testClient();
  for (const auto& c : cases) {
    auto raw = RawServer::Start({.steps = {{"HTTP/1.1 204 No Content\r\n\r\n"}}});
    HttpRequest request = c.request;
    request.url = raw->url() + request.url;
    auto response = client.Do(request);
    ASSERT_TRUE(response) << response.error().message();
    std::string wire = c.wire;
    wire.replace(wire.find("PORT"), 4, std::to_string(raw->port()));
    ASSERT_EQ(raw->requests().size(), 1u);
    EXPECT_EQ(raw->requests()[0], wire);
  }
}

TEST(HttpTest, HttpsChecksTheCertificateAgainstTheTrustedRoots) {
  auto server = TestServer::StartHttps();
  server->OnScript("GET", "/", {{.body = "ok"}});
  // The system roots do not know the test CA.
  HttpClient system_roots({.timeout = 5s});
  auto refused = system_roots.Do({.method = "GET", .url = server->url() + "/"});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message().starts_with("Get \"" + server->url() + "/\": "))
      << refused.error().message();
  EXPECT_NE(refused.error().message().find("certificate"), std::string::npos)
      << refused.error().message();
  // The server certificate names both loopback spellings.
  HttpClient client = testClient();
  for (const std::string& base : {server->url(), server->localhost_url()}) {
    auto response = client.Do({.method = "GET", .url = base + "/"});
    ASSERT_TRUE(response) << base << ": " << response.error().message();
    EXPECT_EQ(response->body, "ok");
  }
  EXPECT_EQ(server->requests().size(), 2u);
}

TEST(HttpTest, AddressesThatCannotBeUsedFailBeforeAnythingIsSent) {
  static const struct {
    std::string method, url, error;
  } cases[] = {
      {"GET", "", "Get \"\": unsupported protocol scheme \"\""},
      {"GET", "/api/v1/devices/commands",
       "Get \"/api/v1/devices/commands\": unsupported protocol scheme \"\""},
      {"POST", "ftp://127.0.0.1/x",
       "Post \"ftp://127.0.0.1/x\": unsupported protocol scheme \"ftp\""},
      {"DELETE", "http://a b/", "parse \"http://a b/\": Bad hostname"},
      {"GET", "http://127.0.0.1/\r\nX: y", "parse \"http://127.0.0.1/\\r\\nX: y\": Bad path"},
  };
  HttpClient client = testClient();
  for (const auto& c : cases) {
    auto response = client.Do({.method = c.method, .url = c.url});
    ASSERT_FALSE(response) << c.url;
    EXPECT_EQ(response.error().message(), c.error);
  }
}

TEST(HttpTest, MethodsAndHeadersThatWouldSplitTheRequestAreRefused) {
  auto server = TestServer::StartHttp();
  HttpClient client = testClient();
  static const std::pair<std::string, std::string> bad[] = {
      {"Authorization", "Bearer x\r\nX-Injected: 1"},
      {"X-A", std::string("a\0b", 3)},
      {"Bad Name", "v"},
      {"", "v"}};
  for (const auto& header : bad) {
    auto response = client.Do({.method = "GET", .url = server->url() + "/", .headers = {header}});
    ASSERT_FALSE(response) << header.first;
    EXPECT_EQ(response.error().message(),
              "Get \"" + server->url() + "/\": invalid header field \"" + header.first + "\"");
  }
  auto bad_method = client.Do({.method = "GET / HTTP/1.1\r\nX:", .url = server->url() + "/"});
  ASSERT_FALSE(bad_method);
  EXPECT_EQ(bad_method.error().message(), "invalid method \"GET / HTTP/1.1\\r\\nX:\"");
  EXPECT_TRUE(server->requests().empty());
}

TEST(HttpTest, TransportErrorsNameMethodUrlAndCause) {
  std::string url =
      "http://127.0.0.1:" + std::to_string(UnusedLoopbackPort()) + "/api/v1/devices/heartbeat";
  HttpClient client = testClient();
  auto response = client.Do({.method = "POST", .url = url, .body = "{}"});
  ASSERT_FALSE(response);
  const std::string& text = response.error().message();
  EXPECT_TRUE(text.starts_with("Post \"" + url + "\": ")) << text;
  EXPECT_NE(text.find("onnect"), std::string::npos) << text;
}

TEST(HttpTest, GzipRepliesAreDecodedAndHaveNoDeclaredLength) {
  const std::string plain(100000, 'a');
  auto server = TestServer::StartHttp();
  server->OnScript("GET", "/z",
                   {{.body = testing::Gzip(plain), .headers = {{"Content-Encoding", "gzip"}}}});
  HttpClient client = testClient();
  auto whole = client.Do({.method = "GET", .url = server->url() + "/z"});
  ASSERT_TRUE(whole) << whole.error().message();
  EXPECT_EQ(whole->body, plain);
  EXPECT_FALSE(whole->head.content_length);
  // Read limits count decoded bytes.
  auto limited = client.Do({.method = "GET", .url = server->url() + "/z"}, 70000);
  ASSERT_TRUE(limited) << limited.error().message();
  EXPECT_EQ(limited->body.size(), 70000u);
  EXPECT_FALSE(limited->body_error);
}

TEST(HttpTest, OnlyGzipIsDecodedAndOtherCodingsKeepTheirLength) {
  const std::string text = "hello, hello, hello";
  const std::string gz = testing::Gzip(text);
  // The trailer is the CRC-32 of the decoded bytes, then their count, four bytes each.
  std::string bad_crc = gz, bad_size = gz;
  bad_crc[gz.size() - 8] ^= 1;
  bad_size[gz.size() - 4] ^= 1;
  static const std::string none = "<none>";
  const struct {
    std::string coding;  // the Content-Encoding field, none for no field
    std::string sent;
    std::string want_body;
    bool want_length;        // the declared length is kept
    std::string want_error;  // after `Get "URL": `
  } cases[] = {
      {"gzip", gz, text, false, ""},
      {"x-gzip", gz, text, false, ""},
      {" GZip ", gz, text, false, ""},
      {"gzip, identity", gz, text, false, ""},
      {"gzip", gz + testing::Gzip(" and more"), text + " and more", false, ""},  // two members
      {"identity", text, text, true, ""},
      {none, text, text, true, ""},
      {"deflate", deflateCoded(text), deflateCoded(text), true, ""},
      {"br", "\x0b\x09\x80hello, hello, hello\x03", "\x0b\x09\x80hello, hello, hello\x03", true,
       ""},
      {"zstd", "\x28\xb5\x2f\xfd not really", "\x28\xb5\x2f\xfd not really", true, ""},
      {"velm-unknown", text, text, true, ""},
      {"gzip, br", gz, gz, true, ""},
      {"gzip", gz.substr(0, gz.size() - 5), text, false, "gzip: unexpected end of data"},
      {"gzip", "not gzip at all", "", false, "gzip: incorrect header check"},
      // A fault found after the member's data still delivers all of that data first.
      {"gzip", bad_crc, text, false, "gzip: incorrect data check"},
      {"gzip", bad_size, text, false, "gzip: incorrect length check"},
      // Bytes after a member are read as another member.
      {"gzip", gz + "trailing garbage", text, false, "gzip: incorrect header check"},
      {"gzip", gz + std::string(8, '\0'), text, false, "gzip: incorrect header check"},
      {"gzip", gz + "\x1f\x8b", text, false, "gzip: unexpected end of data"},
  };
  HttpClient client = testClient();
  for (const auto& c : cases) {
    std::string head = "HTTP/1.1 200 OK\r\n";
    if (c.coding != none) head += "Content-Encoding: " + c.coding + "\r\n";
    head += "Content-Length: " + std::to_string(c.sent.size()) + "\r\n\r\n";
    auto raw = RawServer::Start({.steps = {{head + c.sent}}});
    auto response = client.Do({.method = "GET", .url = raw->url() + "/"});
    SCOPED_TRACE(c.coding);
    ASSERT_TRUE(response) << response.error().message();
    EXPECT_EQ(response->body, c.want_body);
    EXPECT_EQ(response->head.content_length,
              c.want_length ? std::optional<uint64_t>(c.sent.size()) : std::nullopt);
    if (c.want_error.empty()) {
      EXPECT_FALSE(response->body_error) << response->body_error->message();
    } else {
      ASSERT_TRUE(response->body_error);
      EXPECT_EQ(response->body_error->message(), "Get \"" + raw->url() + "/\": " + c.want_error);
    }
  }

  // Replies without a body may still name gzip.
  for (const char* reply : {"HTTP/1.1 204 No Content\r\nContent-Encoding: gzip\r\n\r\n",
                            "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\n"
                            "Content-Length: 0\r\n\r\n"}) {
    auto raw = RawServer::Start({.steps = {{reply}}});
    auto response = client.Do({.method = "GET", .url = raw->url() + "/"});
    ASSERT_TRUE(response) << response.error().message();
    EXPECT_EQ(response->body, "");
    EXPECT_FALSE(response->body_error) << response->body_error->message();
  }
}

TEST(HttpTest, PasswordsInAddressesNeverReachErrorTexts) {
  const std::string port = std::to_string(UnusedLoopbackPort());
  auto secure = TestServer::StartHttps();
  secure->OnScript("GET", "/to-plain",
                   {{.status = 302, .redirect_to = "http://u:pw@127.0.0.1:" + port + "/x"}});
  static const struct {
    std::string url, error_start;  // PORT: the closed port; SECURE: the https server
  } cases[] = {
      {"http://user:hunter2@127.0.0.1:PORT/x", "Get \"http://user:***@127.0.0.1:PORT/x\": "},
      {"ftp://user:hunter2@127.0.0.1/x",
       "Get \"ftp://user:***@127.0.0.1/x\": unsupported protocol scheme \"ftp\""},
      {"http://user:hunter2@a b/", "parse \"http://user:***@a b/\": Bad hostname"},
      {"SECURE/to-plain",
       "Get \"http://u:***@127.0.0.1:PORT/x\": redirect to a non-https address refused"},
  };
  HttpClient client(
      {.timeout = 5s, .https_only_redirects = true, .ca_file = SharedTestCa().ca_file});
  for (const auto& c : cases) {
    auto fill = [&](std::string text) {
      if (auto at = text.find("PORT"); at != std::string::npos) text.replace(at, 4, port);
      if (auto at = text.find("SECURE"); at != std::string::npos) {
        text.replace(at, 6, secure->url());
      }
      return text;
    };
    auto response = client.Do({.method = "GET", .url = fill(c.url)});
    ASSERT_FALSE(response) << c.url;
    const std::string& text = response.error().message();
    EXPECT_TRUE(text.starts_with(fill(c.error_start))) << text;
    EXPECT_EQ(text.find("hunter2"), std::string::npos) << text;
    EXPECT_EQ(text.find("pw"), std::string::npos) << text;
  }
}

TEST(HttpTest, CallbacksStopTheExchangeWithoutAnError) {
  auto server = TestServer::StartHttp();
  server->OnScript("GET", "/big", {{.body = std::string(1 << 20, 'b')}});
  HttpClient client = testClient();
  size_t heads = 0, bytes = 0;
  auto outcome = client.Stream(
      {.method = "GET", .url = server->url() + "/big"},
      [&](const ResponseHead& head) {
        ++heads;
        EXPECT_EQ(head.content_length, 1u << 20);
        return false;
      },
      [&](std::string_view chunk) {
        bytes += chunk.size();
        return true;
      });
  EXPECT_FALSE(outcome.error);
  ASSERT_TRUE(outcome.head);
  EXPECT_EQ(heads, 1u);
  EXPECT_EQ(bytes, 0u);

  outcome = client.Stream(
      {.method = "GET", .url = server->url() + "/big"}, [](const ResponseHead&) { return true; },
      [&](std::string_view chunk) {
        bytes += chunk.size();
        return false;
      });
  EXPECT_FALSE(outcome.error);
  EXPECT_GT(bytes, 0u);
  EXPECT_LT(bytes, 1u << 20);

  auto limited = client.Do({.method = "GET", .url = server->url() + "/big"}, 10);
  ASSERT_TRUE(limited);
  EXPECT_EQ(limited->body, std::string(10, 'b'));
  EXPECT_FALSE(limited->body_error);
}

TEST(HttpTest, OneTimeOutCoversTheHeadAndTheBody) {
  // No head in time: an error and no head.
  auto server = TestServer::StartHttp();
  server->OnScript("GET", "/slow", {{.body = "late", .delay = 3s}});
  HttpClient client = testClient(300ms);
  auto late = client.Do({.method = "GET", .url = server->url() + "/slow"});
  ASSERT_FALSE(late);
  EXPECT_TRUE(late.error().message().starts_with("Get \"" + server->url() + "/slow\": "))
      << late.error().message();
  EXPECT_NE(late.error().message().find("imed out"), std::string::npos) << late.error().message();

  // The head in time, the body not: the head, the bytes so far and an error.
  auto raw = RawServer::Start(
      {.steps = {{"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nfirst part"}}, .hold_open = true});
  auto cut = client.Do({.method = "GET", .url = raw->url() + "/"});
  ASSERT_TRUE(cut) << cut.error().message();
  EXPECT_EQ(cut->head.status, 200);
  EXPECT_EQ(cut->body, "first part");
  ASSERT_TRUE(cut->body_error);
  EXPECT_NE(cut->body_error->message().find("imed out"), std::string::npos)
      << cut->body_error->message();
}

TEST(HttpTest, RawRepliesKeepTheirStatusTextAndReportBrokenBodies) {
  static const struct {
    std::string reply;
    int status;
    std::string status_text, body;
    bool body_error;
  } cases[] = {
      {"HTTP/1.1 404 Not Found\r\nContent-Length: 9\r\n\r\nnot found", 404, "404 Not Found",
       "not found", false},
      {"HTTP/1.1 200 Gr\xfc\xdf Gott \x7f\r\nContent-Length: 0\r\n\r\n", 200,
       "200 Gr\xfc\xdf Gott \x7f", "", false},
      {"HTTP/1.1 599\r\nContent-Length: 0\r\n\r\n", 599, "599", "", false},
      {"HTTP/1.0 200 OK\r\n\r\nto the end", 200, "200 OK", "to the end", false},
      {"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 204 No Content\r\n\r\n", 204, "204 No Content", "",
       false},
      {"HTTP/1.1 302 Found\r\nContent-Length: 5\r\n\r\nmoved", 302, "302 Found", "moved", false},
      {"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nhalf", 200, "200 OK", "half", true},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nhalf\r\n", 200, "200 OK", "half",
       true},
  };
  HttpClient client = testClient();
  for (const auto& c : cases) {
    auto raw = RawServer::Start({.steps = {{c.reply}}});
    auto response = client.Do({.method = "GET", .url = raw->url() + "/"});
    ASSERT_TRUE(response) << c.status_text << ": " << response.error().message();
    EXPECT_EQ(response->head.status, c.status) << c.status_text;
    EXPECT_EQ(response->head.status_text, c.status_text);
    EXPECT_EQ(response->body, c.body) << c.status_text;
    EXPECT_EQ(response->body_error.has_value(), c.body_error) << c.status_text;
  }
}

TEST(HttpTest, AReplyThatIsNotHttpFailsWithoutAHead) {
  static const std::string replies[] = {"", "garbage\r\n\r\n", "HTTP/1.1 200 OK\r\nX-Cut"};
  HttpClient client = testClient(2s);
  for (const auto& reply : replies) {
    auto raw = RawServer::Start({.steps = {{reply}}});
    auto response = client.Do({.method = "GET", .url = raw->url() + "/"});
    ASSERT_FALSE(response) << reply;
    EXPECT_TRUE(response.error().message().starts_with("Get \"" + raw->url() + "/\": "))
        << response.error().message();
  }
}

}  // namespace
}  // namespace velm
