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

#include "engine/pkg/common/workflow_command.h"
#include "support/io/io.h"

namespace vellicor::common {

// Takes one line with its closing "\n"; returns whether the next handler
// sees it too.
using LineHandler = std::function<bool(const std::string& line)>;
// Takes lines in their order, each with its closing "\n".
using LinesHandler = std::function<void(std::span<const std::string_view> lines)>;

// Given a partial line too long to wait for, how many of its first bytes
// to hand on now; the rest waits for the line to go on. None (0): the
// line waits whole, as long as it stays within
// LineWriter::kMaxCommandLine; past that it is handed on whole (asked
// again with `whole`, whose answer is not read). `covered` is what the
// cut before said of the line's first bytes, and is set to what this cut
// says of the rest's (see mask::Masker::SafeCut); a cut that puts text in
// `head` has it handed on in place of the bytes before the cut. With a
// `covered` of 0 a whole line is not asked about.
using PartialLineCut =
    std::function<std::size_t(std::string_view partial, bool whole, std::size_t& covered, std::string& head)>;
// Takes the first LineWriter::kMaxCommandLine bytes of a line that begins
// like a workflow command and goes on past them.
using OverlongCommandHandler = std::function<void(std::string_view head)>;

class LineWriter final : public support::Writer {
 public:
  // A partial line longer than this is handed on without waiting for "\n",
  // as a whole or up to where the partial-line cut says.
  static constexpr std::size_t kMaxPartialLine = 1 << 20;
  // The longest workflow command line read whole, its line end not
  // counted: more than GitHub's largest step output (1 MB) with every byte
  // escaped (three times as long), and far more than a secret (48 KB).
  // Also the most of a partial line held back while all of it may begin a
  // secret.
  static constexpr std::size_t kMaxCommandLine = 4 << 20;

  explicit LineWriter(std::vector<LineHandler> handlers) : handlers_(std::move(handlers)) {}
  // Whole lines that cannot be workflow commands skip the handlers and go
  // to `plain`, the lines of one write together; the others, and partial
  // lines, go through the handlers. The order of lines is kept.
  LineWriter(std::vector<LineHandler> handlers, LinesHandler plain)
      : handlers_(std::move(handlers)), plain_(std::move(plain)) {}
  // Where partial lines are cut (the whole partial line without one), so
  // that the job's masker can hide a secret that straddles the cut.
  void SetPartialLineCut(PartialLineCut cut) { cut_ = std::move(cut); }
  // Lines that begin like a workflow command are then read whole up to
  // kMaxCommandLine bytes, never handed on in parts. A longer one goes to
  // `overlong` (its first kMaxCommandLine bytes, after the lines before
  // it), and nothing else of it to any handler: the rest of it is dropped
  // as it comes.
  void SetOverlongCommandHandler(OverlongCommandHandler overlong) { overlong_ = std::move(overlong); }
  support::Result<std::size_t> Write(std::string_view data) override;
  // Hands an unfinished last line (without "\n") to the handlers; call it
  // at the end of the stream.
  void Flush();

 private:
  void emit(const std::string& line);
  void line(std::string_view text);
  void flushPlain();
  void partial(const char* p, const char* end);
  void cutPartial();
  // The text of a continued line as the cut hands it on, when the cut
  // before it covered its start; else the text itself.
  std::string_view covering(std::string_view text);
  // Whether the partial line is a command line read whole.
  bool readWhole() const { return overlong_ && !continued_ && MayBeWorkflowCommand(buffer_); }
  void overlong(std::string_view text);
  std::string buffer_;
  std::string scratch_;
  std::vector<std::string_view> pending_;
  std::vector<LineHandler> handlers_;
  LinesHandler plain_;
  PartialLineCut cut_;
  OverlongCommandHandler overlong_;
  bool continued_ = false;     // buffer_ goes on a line whose start was handed on
  bool skipping_ = false;      // the rest of an over-long command line is dropped up to its line end
  std::size_t holdUntil_ = 0;  // a partial line the cut held back waits until it passes this size
  std::size_t covered_ = 0;    // the first bytes of buffer_ that the last cut found secret
  std::string head_;           // what a cut hands on in place of the bytes before it
};

std::shared_ptr<LineWriter> NewLineWriter(std::vector<LineHandler> handlers);

}  // namespace vellicor::common
