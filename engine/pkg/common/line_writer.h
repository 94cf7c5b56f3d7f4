// Cuts a byte stream into lines for line handlers.
// A LineWriter is used by one thread at a time, and its handlers are called
// on that thread.
#pragma once

#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "support/io/io.h"

namespace vellicor::common {

// Takes one line with its closing "\n"; returns whether the next handler
// sees it too.
using LineHandler = std::function<bool(const std::string& line)>;
// Takes lines in their order, each with its closing "\n".
using LinesHandler = std::function<void(std::span<const std::string_view> lines)>;

// Given a partial line too long to wait for, how many of its first bytes
// to hand on now; the rest waits for the line to go on.
using PartialLineCut = std::function<std::size_t(std::string_view partial)>;

class LineWriter final : public support::Writer {
 public:
  // A partial line longer than this is handed on without waiting for "\n",
  // as a whole or up to where the partial-line cut says.
  static constexpr std::size_t kMaxPartialLine = 1 << 20;

  explicit LineWriter(std::vector<LineHandler> handlers) : handlers_(std::move(handlers)) {}
  // Whole lines that cannot be workflow commands skip the handlers and go
  // to `plain`, the lines of one write together; the others, and partial
  // lines, go through the handlers. The order of lines is kept.
  LineWriter(std::vector<LineHandler> handlers, LinesHandler plain)
      : handlers_(std::move(handlers)), plain_(std::move(plain)) {}
  // Where partial lines are cut (the whole partial line without one), so
  // that the job's masker can hide a secret that straddles the cut.
  void SetPartialLineCut(PartialLineCut cut) { cut_ = std::move(cut); }
  support::Result<std::size_t> Write(std::string_view data) override;
  // Hands an unfinished last line (without "\n") to the handlers; call it
  // at the end of the stream.
  void Flush();

 private:
  void emit(const std::string& line);
  void line(std::string_view text);
  void flushPlain();
  void cutPartial();
  std::string buffer_;
  std::string scratch_;
  std::vector<std::string_view> pending_;
  std::vector<LineHandler> handlers_;
  LinesHandler plain_;
  PartialLineCut cut_;
};

std::shared_ptr<LineWriter> NewLineWriter(std::vector<LineHandler> handlers);

}  // namespace vellicor::common
