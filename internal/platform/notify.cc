#include "internal/platform/notify.h"

#include <sys/socket.h>
#include <sys/un.h>

#include <cerrno>
#include <cstring>

#include "internal/platform/files.h"

namespace velm {

Status NotifyStatus(const std::string& socket_path, std::string_view text) {
  if (socket_path.empty()) return {};
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (socket_path.size() >= sizeof(address.sun_path)) {
    return std::unexpected(Error("notify socket path too long"));
  }
  std::memcpy(address.sun_path, socket_path.data(), socket_path.size());
  // "@name" stands for the abstract name space, whose names begin with a zero byte.
  if (address.sun_path[0] == '@') address.sun_path[0] = '\0';
  socklen_t length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + socket_path.size());

  std::string message = "STATUS=";
  for (char c : text) message += (c == '\n' || c == '\r') ? ' ' : c;
  UniqueFd fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return std::unexpected(Error::FromErrno("notify", socket_path, errno));
  // MSG_DONTWAIT: a service manager that stopped reading must not stall the agent's loop.
  ssize_t sent = ::sendto(fd.get(), message.data(), message.size(), MSG_NOSIGNAL | MSG_DONTWAIT,
                          reinterpret_cast<const sockaddr*>(&address), length);
  if (sent < 0) return std::unexpected(Error::FromErrno("notify", socket_path, errno));
  return {};
}

}  // namespace velm
