// Test helper: a host name that stands for a machine elsewhere, for tests in which the client must
// refuse an address or hand it to a proxy.
//
//   server->OnScript("POST", "/x", {{.status = 307, .redirect_to = "http://" +
//                                     std::string(kOffsiteHost) + "/x"}});
#pragma once

namespace velm::testing {

// The client counts only "localhost" itself and loopback addresses as this machine, so to it this
// name is elsewhere. libcurl, though, resolves every name under "localhost." to the loopback
// address without asking DNS: a test whose refusal regresses still sends nothing off the machine.
inline constexpr char kOffsiteHost[] = "offsite.localhost";

// An address literal outside 127.0.0.0/8 for the same purpose: Linux connects the unspecified
// address to this machine.
inline constexpr char kOffsiteAddress[] = "0.0.0.0";

}  // namespace velm::testing
