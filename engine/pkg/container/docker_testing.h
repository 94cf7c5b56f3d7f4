// Helpers of the Docker operation tests: a context whose logger records
// entries, a scratch directory, and an environment variable set for one
// test.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "engine/pkg/common/context_values.h"
#include "support/log/log.h"

namespace vellicor::container::testing {

class LogCapture : public support::log::Hook {
 public:
  struct Line {
    support::log::Level level;
    std::string message;
  };
  bool Wants(support::log::Level) const override { return true; }
  support::Error Fire(support::log::Entry& e) override {
    std::lock_guard lock(mu_);
    lines_.push_back({e.level, e.message});
    return {};
  }
  std::vector<Line> Lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }
  bool Has(support::log::Level level, const std::string& message) const {
    for (const auto& l : Lines())
      if (l.level == level && l.message == message) return true;
    return false;
  }
  bool Contains(const std::string& part) const {
    for (const auto& l : Lines())
      if (l.message.find(part) != std::string::npos) return true;
    return false;
  }

 private:
  mutable std::mutex mu_;
  std::vector<Line> lines_;
};

// A context with a debug-level logger feeding `capture`, optionally dry-run.
inline support::Context CapturingContext(const std::shared_ptr<LogCapture>& capture, bool dryrun = false) {
  auto logger = std::make_shared<support::log::Logger>();
  logger->SetOutputDiscard();
  logger->SetLevel(support::log::Level::Trace);
  logger->AddHook(capture);
  auto ctx = common::WithLogger(support::Context::Background(), logger->AsEntry());
  return common::WithDryrun(ctx, dryrun);
}

struct TempDir {
  std::filesystem::path path;
  explicit TempDir(const std::string& what) {
    std::string tmpl = (std::filesystem::temp_directory_path() / (what + "-XXXXXX")).string();
    path = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  void Write(const std::string& rel, const std::string& text, bool exec = false) const {
    auto p = path / rel;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p) << text;
    if (exec) std::filesystem::permissions(p, std::filesystem::perms::owner_all);
  }
};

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
