// The combined output of a program that RunProgram starts: one pipe for standard output and error,
// so the output stays whole and in the order it was written whatever the program does with its
// descriptors (`echo x >/dev/stderr` reopens the pipe; reopening a file would truncate it), and a
// small process forked from us, the drainer, that reads the pipe into an anonymous file.
//
//   ErrorOr<CombinedOutput> out = CombinedOutput::Start();
//   ... start the program with out->write_fd() on 1 and 2, then out->CloseWriteEnd() ...
//   ... wait for the program ...
//   std::string text = out->Finish();
//
// The program never depends on us: if we die while it runs, the drainer sees our end of its
// control socket close and goes on reading (and dropping) until every writer has closed the pipe,
// so apt-get and dpkg never get SIGPIPE halfway through. Finish() tells the drainer that the
// program has ended; it takes what the pipe holds at that moment and ends, so the drainer, a child
// of ours, never outlives the program in our process tree. Descendants the program left running
// with the pipe open are handed to a detached process that reads and drops their output until
// they close it: they are not waited for, and they do not die of SIGPIPE either.
#pragma once

#include <sys/types.h>

#include <string>

#include "internal/platform/error.h"
#include "internal/platform/files.h"

namespace velm {

class CombinedOutput {
 public:
  // Creates the pipe, the anonymous file and the control socket and forks the drainer. Every
  // descriptor kept here is above 2 and close-on-exec.
  [[nodiscard]] static ErrorOr<CombinedOutput> Start();

  CombinedOutput(CombinedOutput&& other) noexcept;
  CombinedOutput& operator=(CombinedOutput&&) = delete;
  CombinedOutput(const CombinedOutput&) = delete;
  // Finishes the drainer if Finish() was not called.
  ~CombinedOutput();

  // The pipe's write end, for the program's standard output and error.
  [[nodiscard]] int write_fd() const { return write_end_.get(); }
  // Drops our copy of the write end, once the program has it.
  void CloseWriteEnd() { write_end_.reset(); }

  // Call once the program has ended: everything it wrote, in order. Waits for the drainer.
  std::string Finish();

 private:
  CombinedOutput() = default;

  UniqueFd write_end_{}, control_{}, file_{};
  pid_t drainer_ = -1;
};

}  // namespace velm
