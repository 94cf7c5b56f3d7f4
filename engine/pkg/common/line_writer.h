// Cuts a byte stream into lines for line handlers.
// A LineWriter is used by one thread at a time, and its handlers are called
// on that thread.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "support/io/io.h"

namespace vellicor::common {

// Takes one line with its closing "\n"; returns whether the next handler
// sees it too.
using LineHandler = std::function<bool(const std::string& line)>;

class LineWriter final : public support::Writer {
 public:
  // A partial line longer than this is handed on without waiting for "\n".
  static constexpr std::size_t kMaxPartialLine = 1 << 20;

  explicit LineWriter(std::vector<LineHandler> handlers) : handlers_(std::move(handlers)) {}
  support::Result<std::size_t> Write(std::string_view data) override;
  // Hands an unfinished last line (without "\n") to the handlers; call it
  // at the end of the stream.
  void Flush();

 private:
  void emit(const std::string& line);
  std::string buffer_;
  std::vector<LineHandler> handlers_;
};

std::shared_ptr<LineWriter> NewLineWriter(std::vector<LineHandler> handlers);

}  // namespace vellicor::common
