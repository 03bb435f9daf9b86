// RawServer: plain sockets and poll(). Every wait also watches a wake-up pipe, so the destructor
// ends a stalled script at once instead of waiting for its pauses to run out.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "internal/platform/files.h"
#include "internal/testserver/test_server.h"

namespace velm::testing {
namespace {

[[noreturn]] void die(const char* what) {
  std::perror(what);
  std::abort();
}

// Finds the header case-insensitively in a lowered copy, then parses the digits from the original
// at the same offset, where 16 is the length of "\ncontent-length:". Only a header that follows a
// line break matches, and a missing header gives 0.
size_t contentLength(const std::string& head) {
  std::string lower;
  for (char c : head) lower.push_back((c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c);
  size_t at = lower.find("\ncontent-length:");
  if (at == std::string::npos) return 0;
  return std::strtoul(head.c_str() + at + 16, nullptr, 10);
}

}  // namespace

struct RawServer::Impl {
  Script script;
  UniqueFd listener;
  int port = 0;
  // The destructor writes to it once and nothing ever reads it, so it stays readable and every
  // later poll on it returns at once.
  UniqueFd wake_read, wake_write;  // the wake-up pipe
  std::thread thread;
  // Guards received: the serving thread appends to it while requests() copies it.
  mutable std::mutex mu;
  std::vector<std::string> received;

  // Waits until `fd` is readable (true) or the server stops or the time runs out (false).
  bool WaitReadable(int fd, int timeout_ms) const {
    pollfd fds[2] = {{fd, POLLIN, 0}, {wake_read.get(), POLLIN, 0}};
    int n = poll(fds, 2, timeout_ms);
    // A pending wake-up wins over readable data, so a stopping server never starts another read.
    return n > 0 && (fds[1].revents & POLLIN) == 0 && (fds[0].revents & (POLLIN | POLLHUP)) != 0;
  }

  bool Stopped() const {
    pollfd fd{wake_read.get(), POLLIN, 0};
    return poll(&fd, 1, 0) > 0;
  }

  void Serve(int conn) {
    std::string data;
    char buf[4096];
    size_t head_end;
    while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
      if (!WaitReadable(conn, -1)) return;
      ssize_t n = read(conn, buf, sizeof buf);
      if (n <= 0) return;
      data.append(buf, static_cast<size_t>(n));
    }
    // The expected total is the head, the blank line and the declared body. For example, a head
    // ending at 60 with Content-Length 10 wants 74 bytes.
    size_t want = head_end + 4 + contentLength(data.substr(0, head_end + 2));
    while (data.size() < want) {
      if (!WaitReadable(conn, -1)) return;
      ssize_t n = read(conn, buf, sizeof buf);
      // A connection the client closed early still has what arrived recorded, and the script still
      // runs.
      if (n <= 0) break;
      data.append(buf, static_cast<size_t>(n));
    }
    {
      std::lock_guard lock(mu);
      received.push_back(data);
    }
    for (const Step& step : script.steps) {
      if (step.pause.count() > 0) {
        pollfd fd{wake_read.get(), POLLIN, 0};
        // The pause is a poll on the wake-up pipe alone, so a stop ends it early. A wake-up or a
        // poll error abandons the rest of the script.
        if (poll(&fd, 1, static_cast<int>(step.pause.count())) != 0) return;
      }
      size_t done = 0;
      while (done < step.bytes.size()) {
        // MSG_NOSIGNAL keeps a departed client from raising SIGPIPE. send may write only part of
        // the bytes, so the loop resumes at done.
        ssize_t n = send(conn, step.bytes.data() + done, step.bytes.size() - done, MSG_NOSIGNAL);
        if (n <= 0) return;
        done += static_cast<size_t>(n);
      }
    }
    if (script.hold_open) {
      // Reads and discards whatever the client sends until it closes, an error occurs or the
      // server stops.
      while (WaitReadable(conn, -1)) {
        if (read(conn, buf, sizeof buf) <= 0) return;
      }
    }
  }

  void Loop() {
    while (WaitReadable(listener.get(), -1)) {
      UniqueFd conn(accept(listener.get(), nullptr, nullptr));
      if (!conn.valid()) continue;
      // Serving inline on this thread is what limits the server to one connection at a time.
      Serve(conn.get());
      shutdown(conn.get(), SHUT_RDWR);
      if (Stopped()) return;
    }
  }
};

RawServer::RawServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

RawServer::~RawServer() {
  char c = 1;
  if (write(impl_->wake_write.get(), &c, 1) < 0) std::perror("raw server wake-up");
  // Joining before impl_ is destroyed keeps the raw Impl pointer that the thread uses valid.
  if (impl_->thread.joinable()) impl_->thread.join();
}

std::unique_ptr<RawServer> RawServer::Start(Script script) {
  auto impl = std::make_unique<Impl>();
  impl->script = std::move(script);
  int wake[2];
  // O_CLOEXEC keeps the pipe out of processes a test starts.
  if (pipe2(wake, O_CLOEXEC) != 0) die("raw server pipe");
  impl->wake_read.reset(wake[0]);
  impl->wake_write.reset(wake[1]);
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) die("raw server socket");
  impl->listener.reset(fd);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 asks the kernel for a free ephemeral port, which getsockname reads back.
  addr.sin_port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) die("raw server bind");
  if (listen(fd, 16) != 0) die("raw server listen");
  socklen_t len = sizeof addr;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) die("raw server address");
  impl->port = ntohs(addr.sin_port);
  Impl* raw = impl.get();
  // The socket already listens, so clients may connect before the thread runs; their connections
  // wait in the backlog of 16.
  impl->thread = std::thread([raw] { raw->Loop(); });
  return std::unique_ptr<RawServer>(new RawServer(std::move(impl)));
}

std::string RawServer::url() const { return "http://127.0.0.1:" + std::to_string(impl_->port); }

int RawServer::port() const { return impl_->port; }

std::vector<std::string> RawServer::requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->received;
}

}  // namespace velm::testing
