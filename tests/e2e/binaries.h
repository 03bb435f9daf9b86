// The binaries under test, from the build, and the child-process runner the end-to-end tests run
// them with.
//
//   ChildResult r = RunChild(AgentBinary(), {"-once"}, {.env = env});
#pragma once

#include "internal/testing/child_process.h"

namespace velm::e2e {

inline const char* AgentBinary() { return VELM_AGENT_BINARY; }
inline const char* DevServerBinary() { return VELM_DEV_SERVER_BINARY; }

using testing::ChildOptions;
using testing::ChildProcess;
using testing::ChildResult;
using testing::RunChild;

}  // namespace velm::e2e
