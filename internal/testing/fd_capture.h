// Test helper: captures what the code under test writes to a file descriptor (standard output or
// standard error) by pointing the descriptor at a pipe drained by a thread. A pipe, unlike a
// file, is not subject to the file size limit that some tests lower.
//
//   FdCapture err(STDERR_FILENO);
//   log::Print("hello");
//   EXPECT_THAT(err.Finish(), HasSubstr(" hello\n"));
#pragma once

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <iostream>
#include <string>
#include <thread>

namespace velm::testing {

class FdCapture {
 public:
  explicit FdCapture(int fd) : fd_(fd) {
    flushAll();
    int pipe_fds[2];
    if (pipe(pipe_fds) != 0) abort();
    saved_ = dup(fd_);
    if (saved_ < 0 || dup2(pipe_fds[1], fd_) < 0) abort();
    close(pipe_fds[1]);
    reader_ = std::thread([this, in = pipe_fds[0]] {
      char buf[4096];
      for (ssize_t n; (n = read(in, buf, sizeof buf)) != 0;) {
        if (n > 0) text_.append(buf, static_cast<size_t>(n));
      }
      close(in);
    });
  }
  ~FdCapture() { Finish(); }
  FdCapture(const FdCapture&) = delete;
  FdCapture& operator=(const FdCapture&) = delete;

  // Restores the descriptor and returns everything written to it meanwhile. Later calls return
  // the same text.
  std::string Finish() {
    if (saved_ < 0) return text_;
    flushAll();
    // The pipe's last write end goes away here, so the reader sees its end.
    dup2(saved_, fd_);
    close(saved_);
    saved_ = -1;
    reader_.join();
    return text_;
  }

 private:
  static void flushAll() {
    std::cout.flush();
    std::cerr.flush();
    fflush(nullptr);
  }

  int fd_;
  int saved_ = -1;
  std::string text_;
  std::thread reader_;
};

}  // namespace velm::testing
