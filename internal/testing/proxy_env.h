// Test helper: the proxy variables of the environment, cleared for one test and restored after.
//
//   ScopedProxyEnv env;                      // HTTP_PROXY, https_proxy, NO_PROXY, ... unset
//   env.Set("HTTP_PROXY", proxy->url());
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "internal/testing/scoped_env.h"

namespace velm::testing {

class ScopedProxyEnv {
 public:
  ScopedProxyEnv();   // unsets HTTP_PROXY, HTTPS_PROXY, NO_PROXY and their lower-case names
  ~ScopedProxyEnv();  // puts the values found at construction back
  ScopedProxyEnv(const ScopedProxyEnv&) = delete;
  ScopedProxyEnv& operator=(const ScopedProxyEnv&) = delete;

  // Sets `name` until the object goes (any variable, a proxy one or another).
  void Set(const std::string& name, const std::string& value);

 private:
  std::vector<std::unique_ptr<ScopedEnv>> vars_;
};

}  // namespace velm::testing
