// Helpers of this package's tests: a file's content and the process
// logger's lines.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "support/io/io.h"
#include "support/log/log.h"

namespace vellicor::config::testing {

inline std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Collects the process logger's lines without timestamps while alive.
class CapturedLog {
 public:
  CapturedLog() {
    auto logger = support::log::StandardLogger();
    oldOut_ = logger->Output();
    oldFormatter_ = logger->GetFormatter();
    auto f = std::make_shared<support::log::TextFormatter>();
    f->DisableTimestamp = true;
    logger->SetFormatter(f);
    logger->SetOutput(out_);
  }
  ~CapturedLog() {
    auto logger = support::log::StandardLogger();
    logger->SetOutput(oldOut_);
    logger->SetFormatter(oldFormatter_);
  }
  std::string Text() const { return out_->str(); }

 private:
  std::shared_ptr<support::StringWriter> out_ = std::make_shared<support::StringWriter>();
  std::shared_ptr<support::Writer> oldOut_;
  std::shared_ptr<support::log::Formatter> oldFormatter_;
};

}  // namespace vellicor::config::testing
