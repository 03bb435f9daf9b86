// Test helper: a loopback port for tests that need one on which nothing listens (a refused
// connection, or a server started later on a port known in advance).
#pragma once

namespace velm::testing {

// A TCP port of 127.0.0.1 that the kernel handed out and that is free again on return; aborts
// when no socket can be had.
int UnusedLoopbackPort();

}  // namespace velm::testing
