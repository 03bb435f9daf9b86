// Status texts for the service manager: the datagram its notify socket takes ("STATUS=...").
//
//   (void)NotifyStatus(socket_path, "last cycle 12:00:03: heartbeat ok, poll ok, 0 commands");
#pragma once

#include <string>
#include <string_view>

#include "internal/platform/error.h"

namespace velm {

// Sends "STATUS=<text>" (line feeds in `text` become spaces: the protocol is one assignment per
// line) as one datagram to the notify socket `socket_path`: a file system path, or an abstract
// socket written with a leading "@". An empty path sends nothing and succeeds (no service
// manager listens). Errors: "notify SOCKET: reason", "notify socket path too long".
[[nodiscard]] Status NotifyStatus(const std::string& socket_path, std::string_view text);

}  // namespace velm
