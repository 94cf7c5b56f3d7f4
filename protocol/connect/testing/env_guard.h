// Sets (or, with a null value, unsets) an environment variable for the life
// of the guard, then puts the old value back.
#pragma once

#include <cstdlib>
#include <optional>
#include <string>

namespace vellicor::connect::testing {

class EnvGuard {
 public:
  EnvGuard(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  ~EnvGuard() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }
  EnvGuard(const EnvGuard&) = delete;
  EnvGuard& operator=(const EnvGuard&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// Proxies set in the environment of the test run would reroute the calls.
struct NoProxyEnvironment {
  EnvGuard httpUpper{"HTTP_PROXY", nullptr}, httpLower{"http_proxy", nullptr}, httpsUpper{"HTTPS_PROXY", nullptr},
      httpsLower{"https_proxy", nullptr};
};

}  // namespace vellicor::connect::testing
