#include "internal/testserver/test_server.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <httplib.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

namespace velm::testing {
namespace {

// Changes ASCII letters only; all other bytes pass through unchanged.
std::string lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

// Entries the server library adds to a request's header map itself; they were never sent.
bool isPseudoHeader(const std::string& name) {
  return name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" ||
         name == "LOCAL_PORT";
}

// Wakes the server's workers that sit on idle keep-alive connections: they would otherwise keep
// stop() waiting until their read time-out. Shutting a socket down does not close its descriptor,
// so the worker still owns and closes it.
void shutdownAcceptedSockets(int port) {
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return;
  while (dirent* entry = readdir(dir)) {
    int fd = std::atoi(entry->d_name);
    // Descriptors 0 to 2 are the standard streams, and the directory's own descriptor is open
    // during the walk.
    if (fd <= 2 || fd == dirfd(dir)) continue;
    sockaddr_storage local{}, peer{};
    socklen_t local_len = sizeof local, peer_len = sizeof peer;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_len) != 0) continue;
    if (local.ss_family != AF_INET) continue;
    // Matching the local port picks sockets on the server's side; a client socket of this process
    // has that port as its peer instead.
    if (ntohs(reinterpret_cast<sockaddr_in*>(&local)->sin_port) != port) continue;
    // Only connected sockets have a peer, so this leaves the listening socket alone.
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_len) != 0) continue;
    shutdown(fd, SHUT_RDWR);
  }
  closedir(dir);
}

}  // namespace

std::string Gzip(std::string_view data) {
  std::string out;
  httplib::detail::gzip_compressor compressor;
  // Passing true as the last-flag finishes the stream, so one call gives complete gzip data.
  bool ok = compressor.compress(data.data(), data.size(), true, [&](const char* p, size_t n) {
    out.append(p, n);
    return true;
  });
  if (!ok) {
    std::fprintf(stderr, "test server: gzip failed\n");
    std::abort();
  }
  return out;
}

std::string GzipRepeated(char byte, size_t count) {
  std::string out;
  // A 1 MiB piece fed repeatedly keeps memory bounded whatever count is.
  const std::string piece(1 << 20, byte);
  httplib::detail::gzip_compressor compressor;
  auto append = [&](const char* p, size_t n) {
    out.append(p, n);
    return true;
  };
  // A do-while, so that a count of 0 still makes one final call and yields a valid empty stream.
  // For example, 2.5 MiB gives pieces of 1, 1 and 0.5 MiB, with only the last marked final.
  do {
    size_t n = std::min(count, piece.size());
    count -= n;
    if (!compressor.compress(piece.data(), n, count == 0, append)) {
      std::fprintf(stderr, "test server: gzip failed\n");
      std::abort();
    }
  } while (count > 0);
  return out;
}

std::string RecordedRequest::Header(const std::string& name) const {
  // Handle stores names lower-cased, so the lookup lower-cases too; an absent name gives an empty
  // string.
  auto it = headers.find(lower(name));
  return it == headers.end() ? "" : it->second;
}

bool RecordedRequest::HasHeader(const std::string& name) const {
  return headers.count(lower(name)) > 0;
}

struct TestServer::Impl {
  std::unique_ptr<httplib::Server> server;
  std::thread thread;
  std::string scheme;
  int port = 0;

  mutable std::mutex mu;
  std::condition_variable stopping_cv;
  bool stopping = false;
  // Keyed by method and raw path; the query is not part of the key.
  std::map<std::pair<std::string, std::string>, std::function<Reply(const RecordedRequest&)>>
      handlers;
  std::vector<RecordedRequest> recorded;
  // Distinct client ports seen, one per TCP connection; connections() reports their count.
  std::set<int> remote_ports;

  void Handle(const httplib::Request& req, httplib::Response& res) {
    RecordedRequest r;
    r.method = req.method;
    // The raw target, not the library's decoded path: tests check what went over the wire.
    size_t q = req.target.find('?');
    r.path = req.target.substr(0, q);
    if (q != std::string::npos) r.query = req.target.substr(q + 1);
    r.body = req.body;
    r.tls_resumed = req.ssl != nullptr && SSL_session_reused(req.ssl) == 1;
    for (const auto& [name, value] : req.headers) {
      if (!isPseudoHeader(name)) r.headers.emplace(lower(name), value);
    }
    // The handler is copied out and run after the lock is released, so it may call requests() or
    // On() on the same server without deadlocking on the non-recursive mutex.
    std::function<Reply(const RecordedRequest&)> handler;
    {
      std::lock_guard lock(mu);
      recorded.push_back(r);
      remote_ports.insert(req.remote_port);
      // HEAD requests are answered by the GET handler.
      auto it = handlers.find({r.method == "HEAD" ? "GET" : r.method, r.path});
      if (it != handlers.end()) handler = it->second;
    }
    Reply reply;
    if (handler) {
      reply = handler(r);
    } else {
      reply.status = 404;
      reply.body = "no handler\n";
    }
    // Waits on the condition variable instead of sleeping, so the destructor's stopping flag ends
    // a long delay at once; the reply is still built and sent.
    if (reply.delay.count() > 0) {
      std::unique_lock lock(mu);
      stopping_cv.wait_for(lock, reply.delay, [&] { return stopping; });
    }
    res.status = reply.status;
    std::optional<std::string> content_type;
    for (const auto& [name, value] : reply.headers) {
      // Content-Type is held back because set_content_provider takes the type as its own argument.
      if (lower(name) == "content-type") {
        content_type = value;
      } else {
        res.headers.emplace(name, value);
      }
    }
    if (!reply.redirect_to.empty()) res.set_header("Location", reply.redirect_to);
    // A fixed-length provider is sent as is: the library compresses only plain bodies and
    // chunked providers, and tests need the bytes they scripted.
    if (reply.body.empty()) {
      // An empty body gets no provider, so a scripted type goes in as a plain header.
      if (content_type) res.set_header("Content-Type", *content_type);
      return;
    }
    // Shared, so the provider, which is called after Handle returns, still owns the bytes.
    auto body = std::make_shared<std::string>(std::move(reply.body));
    res.set_content_provider(body->size(), content_type.value_or("application/octet-stream"),
                             [body](size_t offset, size_t length, httplib::DataSink& sink) {
                               // Clamps to what remains: a 10-byte body asked for 8 bytes at
                               // offset 4 writes 6.
                               sink.write(body->data() + offset,
                                          std::min(length, body->size() - offset));
                               return true;
                             });
  }
};

TestServer::TestServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

TestServer::~TestServer() {
  {
    std::lock_guard lock(impl_->mu);
    // Set under the lock, so a delayed handler cannot miss it between checking the flag and
    // starting to wait.
    impl_->stopping = true;
  }
  impl_->stopping_cv.notify_all();
  impl_->server->stop();
  shutdownAcceptedSockets(impl_->port);
  // Joining last keeps the Impl, which handlers reach through a raw pointer, alive until the
  // server thread has ended.
  if (impl_->thread.joinable()) impl_->thread.join();
}

std::unique_ptr<TestServer> TestServer::Start(bool https, const HttpsSetup& setup) {
  std::unique_ptr<httplib::Server> server;
  if (https) {
    const TestCa& ca = SharedTestCa();
    const std::string& cert = setup.cert_file.empty() ? ca.cert_file : setup.cert_file;
    const std::string& key = setup.key_file.empty() ? ca.key_file : setup.key_file;
    server = std::make_unique<httplib::SSLServer>(cert.c_str(), key.c_str());
  } else {
    server = std::make_unique<httplib::Server>();
  }
  if (!server->is_valid()) {
    std::fprintf(stderr, "test server: cannot set up the server\n");
    std::abort();
  }
  auto impl = std::make_unique<Impl>();
  impl->server = std::move(server);
  impl->scheme = https ? "https" : "http";
  Impl* raw = impl.get();
  // Handlers capture the raw Impl, which outlives the server thread because the destructor joins
  // that thread first.
  auto handler = [raw](const httplib::Request& req, httplib::Response& res) {
    raw->Handle(req, res);
  };
  // The pattern .* routes every path to Handle, which does its own lookup.
  impl->server->Get(".*", handler);
  impl->server->Post(".*", handler);
  impl->server->Put(".*", handler);
  impl->server->Patch(".*", handler);
  impl->server->Delete(".*", handler);
  impl->server->Options(".*", handler);
  impl->server->set_keep_alive_timeout(5);
  // A limit of one request per connection makes the library close it after each reply.
  if (setup.close_after_reply) impl->server->set_keep_alive_max_count(1);
  // Binding also listens, so clients can connect before the accept loop runs.
  if (setup.port == 0) {
    // bind_to_any_port returns the chosen port or a negative value. A failed bind_to_port leaves
    // port at 0, and both cases end in the abort below.
    impl->port = impl->server->bind_to_any_port("127.0.0.1");
  } else if (impl->server->bind_to_port("127.0.0.1", setup.port)) {
    impl->port = setup.port;
  }
  if (impl->port <= 0) {
    std::fprintf(stderr, "test server: cannot bind 127.0.0.1\n");
    std::abort();
  }
  impl->thread = std::thread([raw] { raw->server->listen_after_bind(); });
  // stop() does nothing to a server whose accept loop has not begun yet, so a server stopped at
  // once would never end: wait for the loop.
  while (!impl->server->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return std::unique_ptr<TestServer>(new TestServer(std::move(impl)));
}

std::unique_ptr<TestServer> TestServer::StartHttp() { return Start(false, {}); }

std::unique_ptr<TestServer> TestServer::StartHttps() { return Start(true, {}); }

std::unique_ptr<TestServer> TestServer::StartHttps(const HttpsSetup& setup) {
  return Start(true, setup);
}

std::string TestServer::url() const {
  return impl_->scheme + "://127.0.0.1:" + std::to_string(impl_->port);
}

std::string TestServer::localhost_url() const {
  return impl_->scheme + "://localhost:" + std::to_string(impl_->port);
}

int TestServer::port() const { return impl_->port; }

void TestServer::On(std::string method, std::string path,
                    std::function<Reply(const RecordedRequest&)> handler) {
  std::lock_guard lock(impl_->mu);
  impl_->handlers[{std::move(method), std::move(path)}] = std::move(handler);
}

void TestServer::OnScript(std::string method, std::string path, std::vector<Reply> replies) {
  // An empty list stands for one default Reply: status 200 and an empty body.
  if (replies.empty()) replies.push_back(Reply{});
  auto script = std::make_shared<std::vector<Reply>>(std::move(replies));
  auto next = std::make_shared<size_t>(0);
  // Called under no lock of ours but from the server's worker threads: guard the cursor.
  auto cursor_mu = std::make_shared<std::mutex>();
  On(std::move(method), std::move(path), [script, next, cursor_mu](const RecordedRequest&) {
    std::lock_guard lock(*cursor_mu);
    // The index is clamped: with replies A and B, calls get A, B, B, B and so on.
    size_t i = std::min(*next, script->size() - 1);
    ++*next;
    return (*script)[i];
  });
}

std::vector<RecordedRequest> TestServer::requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->recorded;
}

std::vector<RecordedRequest> TestServer::requests_to(const std::string& path) const {
  std::lock_guard lock(impl_->mu);
  std::vector<RecordedRequest> out;
  for (const auto& r : impl_->recorded) {
    if (r.path == path) out.push_back(r);
  }
  return out;
}

int TestServer::connections() const {
  std::lock_guard lock(impl_->mu);
  return static_cast<int>(impl_->remote_ports.size());
}

}  // namespace velm::testing
