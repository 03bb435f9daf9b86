#include "internal/testing/proxy_env.h"

#include <cstdlib>

namespace velm::testing {
namespace {

constexpr const char* kProxyVariables[] = {"HTTP_PROXY",  "http_proxy", "HTTPS_PROXY",
                                           "https_proxy", "NO_PROXY",   "no_proxy"};

}  // namespace

ScopedProxyEnv::ScopedProxyEnv() {
  for (const char* name : kProxyVariables) {
    const char* v = std::getenv(name);
    if (v != nullptr) saved_.emplace_back(name, v);
    unsetenv(name);
  }
}

ScopedProxyEnv::~ScopedProxyEnv() {
  for (const char* name : kProxyVariables) unsetenv(name);
  for (const auto& [name, value] : saved_) setenv(name.c_str(), value.c_str(), 1);
}

void ScopedProxyEnv::Set(const std::string& name, const std::string& value) {
  setenv(name.c_str(), value.c_str(), 1);
}

}  // namespace velm::testing
