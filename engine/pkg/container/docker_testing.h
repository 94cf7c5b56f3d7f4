// Helpers of the Docker operation tests: a context whose logger records
// entries, and an environment variable set for one test.
#pragma once

#include <cstdlib>
#include <optional>
#include <string>

#include "engine/pkg/common/context_values.h"
#include "support/log/log.h"
#include "tests/fixtures/log_recorder.h"

namespace vellicor::container::testing {

// A context with a trace-level logger feeding `capture`, optionally dry-run.
inline support::Context CapturingContext(const std::shared_ptr<testfixtures::LogRecorder>& capture,
                                         bool dryrun = false) {
  auto ctx = common::WithLogger(support::Context::Background(), testfixtures::RecordingLogger(capture));
  return common::WithDryrun(ctx, dryrun);
}

class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::optional<std::string>& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) ::setenv(name, value->c_str(), 1);
    else ::unsetenv(name);
  }
  ~ScopedEnv() {
    if (old_) ::setenv(name_, old_->c_str(), 1);
    else ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

}  // namespace vellicor::container::testing
