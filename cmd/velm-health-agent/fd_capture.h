// Test helper: captures what the code under test writes to a file descriptor (standard output or
// standard error) by pointing the descriptor at a temporary file for a while.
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

namespace velm::testing {

class FdCapture {
 public:
  explicit FdCapture(int fd) : fd_(fd) {
    flushAll();
    char name[] = "/tmp/velm-capture-XXXXXX";
    file_ = mkstemp(name);
    if (file_ < 0) abort();
    unlink(name);
    saved_ = dup(fd_);
    if (saved_ < 0 || dup2(file_, fd_) < 0) abort();
  }
  ~FdCapture() { Finish(); }
  FdCapture(const FdCapture&) = delete;
  FdCapture& operator=(const FdCapture&) = delete;

  // Restores the descriptor and returns everything written to it meanwhile. Later calls return
  // the same text.
  std::string Finish() {
    if (saved_ < 0) return text_;
    flushAll();
    dup2(saved_, fd_);
    close(saved_);
    saved_ = -1;
    char buf[4096];
    off_t offset = 0;
    for (ssize_t n; (n = pread(file_, buf, sizeof buf, offset)) > 0; offset += n) {
      text_.append(buf, static_cast<size_t>(n));
    }
    close(file_);
    return text_;
  }

 private:
  static void flushAll() {
    std::cout.flush();
    std::cerr.flush();
    fflush(nullptr);
  }

  int fd_;
  int file_ = -1;
  int saved_ = -1;
  std::string text_;
};

}  // namespace velm::testing
