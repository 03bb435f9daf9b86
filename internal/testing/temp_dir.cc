/*
 * Test file helpers built on POSIX calls and std::filesystem. ScopedTempDir makes a unique
 * directory with mkdtemp. Its destructor makes every directory inside writable again before
 * removing the tree, because a read-only directory would keep remove_all from deleting its
 * entries. The write, read and chmod helpers abort the whole binary through die when they fail,
 * while ModeOf returns -1 and ListDir records a gtest failure instead.
 */
#include "internal/testing/temp_dir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

namespace velm::testing {
namespace {

// Aborts instead of throwing or failing the test, so a helper never returns with a half-made
// fixture.
[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "test helper: %s\n", what.c_str());
  std::abort();
}

}  // namespace

ScopedTempDir::ScopedTempDir() {
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/velm-test-XXXXXX";
  // mkdtemp replaces the six trailing X characters in place, so pattern must be a writable buffer
  // and then holds the path.
  if (mkdtemp(pattern.data()) == nullptr) die("mkdtemp " + pattern);
  path_ = pattern;
}

ScopedTempDir::~ScopedTempDir() {
  std::error_code ec;
  // Tests may leave read-only directories behind; make them writable so removal succeeds.
  for (auto it = std::filesystem::recursive_directory_iterator(
           path_, std::filesystem::directory_options::skip_permission_denied, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    // Links are skipped so that chmod never changes a directory outside the tree.
    if (it->is_directory(ec) && !it->is_symlink(ec)) chmod(it->path().c_str(), 0700);
  }
  // The iterator does not visit the top directory itself, so it gets its own chmod.
  chmod(path_.c_str(), 0700);
  std::filesystem::remove_all(path_, ec);
}

std::string ScopedTempDir::Join(std::string_view name) const {
  return path_ + "/" + std::string(name);
}

void WriteTestFile(const std::string& path, std::string_view content, unsigned mode) {
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) die("open " + path);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    if (!out) die("write " + path);
  }
  // chmod runs after the stream has closed, so the mode is exactly `mode` whatever umask the file
  // was created under.
  if (chmod(path.c_str(), mode) != 0) die("chmod " + path);
}

std::string ReadTestFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) die("open " + path);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

int ModeOf(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return -1;
  return static_cast<int>(st.st_mode & 07777);
}

std::vector<std::string> ListDir(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    names.push_back(it->path().filename());
  }
  if (ec) ADD_FAILURE() << "list " << dir << ": " << ec.message();
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace velm::testing
