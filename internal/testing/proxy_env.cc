#include "internal/testing/proxy_env.h"

#include <optional>

namespace velm::testing {
namespace {

constexpr const char* kProxyVariables[] = {"HTTP_PROXY",  "http_proxy", "HTTPS_PROXY",
                                           "https_proxy", "NO_PROXY",   "no_proxy"};

}  // namespace

ScopedProxyEnv::ScopedProxyEnv() {
  for (const char* name : kProxyVariables) {
    vars_.push_back(std::make_unique<ScopedEnv>(name, std::nullopt));
  }
}

ScopedProxyEnv::~ScopedProxyEnv() {
  // Last change first, so that each variable ends as it was before the first.
  while (!vars_.empty()) vars_.pop_back();
}

void ScopedProxyEnv::Set(const std::string& name, const std::string& value) {
  vars_.push_back(std::make_unique<ScopedEnv>(name, value));
}

}  // namespace velm::testing
