/*
 * Gets a free loopback TCP port by binding a socket to port 0, so the kernel picks one, and
 * reading the chosen port back.
 */
#include "internal/testing/loopback.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace velm::testing {

int UnusedLoopbackPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    std::perror("unused loopback port");
    std::abort();
  }
  ::close(fd);
  // getsockname gives the port in network byte order, and it is returned in host order.
  return ntohs(addr.sin_port);
}

}  // namespace velm::testing
