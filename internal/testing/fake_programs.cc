#include "internal/testing/fake_programs.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace velm::testing {
namespace {

// A record is the program's name and each argument, each followed by NUL, then RS (0x1E):
// arguments may hold any other byte, line feeds included.
constexpr char kRecordEnd = '\x1E';

// `s` as one single-quoted shell word.
std::string shellQuoted(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

}  // namespace

FakePrograms::FakePrograms(PathUse path_use) : bin_(root_.Join("bin")), log_(root_.Join("calls")) {
  if (::mkdir(bin_.c_str(), 0755) != 0) {
    std::perror(("fake programs: mkdir " + bin_).c_str());
    std::abort();
  }
  if (path_use == PathUse::kWholePath) {
    path_.emplace("PATH", bin_);
  }
}

FakePrograms::~FakePrograms() = default;

void FakePrograms::Add(std::string_view name, std::string_view then) {
  // printf is a shell built-in, so recording works with any PATH.
  std::string record = "{ printf '%s\\0' " + shellQuoted(name) + " \"$@\"; printf '\\036'; } >> " +
                       shellQuoted(log_) + "\n";
  WriteTestFile(bin_ + "/" + std::string(name), "#!/bin/sh\n" + record + std::string(then) + "\n",
                0755);
}

void FakePrograms::Expose(const std::string& path) {
  std::string link = bin_ + "/" + path.substr(path.rfind('/') + 1);
  if (::symlink(path.c_str(), link.c_str()) != 0) {
    std::perror(("fake programs: symlink " + link).c_str());
    std::abort();
  }
}

std::vector<FakePrograms::Call> FakePrograms::AllCalls() const {
  std::ifstream in(log_, std::ios::binary);  // no log yet: no calls
  std::stringstream text;
  text << in.rdbuf();
  const std::string all = text.str();
  std::vector<Call> calls;
  size_t start = 0;
  for (size_t end; (end = all.find(kRecordEnd, start)) != std::string::npos; start = end + 1) {
    std::vector<std::string> fields;
    const std::string record = all.substr(start, end - start);
    for (size_t a = 0, z; (z = record.find('\0', a)) != std::string::npos; a = z + 1) {
      fields.push_back(record.substr(a, z - a));
    }
    if (fields.empty()) continue;
    Call call{fields.front(), {fields.begin() + 1, fields.end()}};
    calls.push_back(std::move(call));
  }
  return calls;
}

std::vector<std::vector<std::string>> FakePrograms::Calls(std::string_view name) const {
  std::vector<std::vector<std::string>> args;
  for (Call& call : AllCalls()) {
    if (call.program == name) args.push_back(std::move(call.args));
  }
  return args;
}

}  // namespace velm::testing
