// Test helper: the proxy variables of the environment, cleared for one test and restored after.
//
//   ScopedProxyEnv env;                      // HTTP_PROXY, https_proxy, NO_PROXY, ... unset
//   env.Set("HTTP_PROXY", proxy->url());
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace velm::testing {

class ScopedProxyEnv {
 public:
  ScopedProxyEnv();   // unsets HTTP_PROXY, HTTPS_PROXY, NO_PROXY and their lower-case names
  ~ScopedProxyEnv();  // puts the values found at construction back
  ScopedProxyEnv(const ScopedProxyEnv&) = delete;
  ScopedProxyEnv& operator=(const ScopedProxyEnv&) = delete;

  void Set(const std::string& name, const std::string& value);

 private:
  std::vector<std::pair<std::string, std::string>> saved_;
};

}  // namespace velm::testing
