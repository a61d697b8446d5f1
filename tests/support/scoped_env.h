// Environment variables set (or unset) for a scope and restored when it ends.
#pragma once

#include <stdlib.h>

#include <cstdlib>
#include <initializer_list>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace gleanstack::testing {

class ScopedEnv {
 public:
  // Sets one variable.
  ScopedEnv(const std::string& name, const std::string& value)
      : ScopedEnv({{name, std::optional<std::string>(value)}}) {}
  // A value of nullopt unsets the variable.
  ScopedEnv(std::initializer_list<std::pair<std::string, std::optional<std::string>>> vars) {
    for (const auto& [name, value] : vars) {
      const char* old = std::getenv(name.c_str());
      saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }
  ~ScopedEnv() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) {
        ::setenv(it->first.c_str(), it->second->c_str(), 1);
      } else {
        ::unsetenv(it->first.c_str());
      }
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// Every proxy variable (http, https and all, in both cases) set to `proxy`, and no no-proxy
// list, for a scope.
inline ScopedEnv proxies_everywhere(const std::string& proxy) {
  return ScopedEnv({{"http_proxy", proxy},
                    {"HTTP_PROXY", proxy},
                    {"https_proxy", proxy},
                    {"HTTPS_PROXY", proxy},
                    {"all_proxy", proxy},
                    {"ALL_PROXY", proxy},
                    {"no_proxy", std::nullopt},
                    {"NO_PROXY", std::nullopt}});
}

}  // namespace gleanstack::testing
