#include "engine/pkg/common/line_writer.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace vellicor::common {

namespace {

// Empties a buffer; one that a command line read whole made larger than
// a partial line gives its memory back.
void clearBuffer(std::string& s) {
  if (s.capacity() > 2 * LineWriter::kMaxPartialLine) {
    std::string().swap(s);
  } else {
    s.clear();
  }
}

}  // namespace

void LineWriter::emit(const std::string& line) {
  for (const auto& h : handlers_)
    if (!h(line)) break;
}

void LineWriter::flushPlain() {
  if (pending_.empty()) return;
  plain_(pending_);
  pending_.clear();
}

std::string_view LineWriter::covering(std::string_view text) {
  if (covered_ == 0 || !cut_) return text;
  head_.clear();
  (void)cut_(text, true, covered_, head_);  // all of it goes
  covered_ = 0;
  return head_.empty() ? text : std::string_view(head_);
}

// One whole line: gathered for the plain handler, or handed to the line
// handlers after the plain lines before it; a command line past its bound
// goes to the over-long handler alone.
void LineWriter::line(std::string_view text) {
  const bool continued = std::exchange(continued_, false);
  holdUntil_ = 0;
  if (continued) text = covering(text);
  if (!continued && overlong_ && MayBeWorkflowCommand(text) && text.size() - 1 > kMaxCommandLine) {
    overlong(text);
    return;
  }
  if (plain_ && !MayBeWorkflowCommand(text)) {
    pending_.push_back(text);
    return;
  }
  flushPlain();
  scratch_.assign(text);
  emit(scratch_);
  if (scratch_.capacity() > 2 * kMaxPartialLine) std::string().swap(scratch_);
}

void LineWriter::overlong(std::string_view text) {
  flushPlain();
  overlong_(text.substr(0, kMaxCommandLine));
}

support::Result<std::size_t> LineWriter::Write(std::string_view data) {
  const char* p = data.data();
  const char* end = p + data.size();
  // The views gathered in pending_ point into data and buffer_, so buffer_
  // is emptied only once they are handed on.
  bool carried = false;
  while (p < end) {
    const char* nl = static_cast<const char*>(std::memchr(p, '\n', end - p));
    if (skipping_) {
      if (!nl) break;
      skipping_ = false;
      p = nl + 1;
      continue;
    }
    if (!nl) {
      flushPlain();
      if (carried) clearBuffer(buffer_);
      partial(p, end);
      return data.size();
    }
    if (!buffer_.empty() && !carried) {
      buffer_.append(p, nl + 1);
      carried = true;
      line(buffer_);
    } else {
      line(std::string_view(p, nl + 1 - p));
    }
    p = nl + 1;
  }
  flushPlain();
  if (carried) clearBuffer(buffer_);
  return data.size();
}

// A stream that never ends its line must not grow without bound: the
// partial line is handed on in parts, or, for a command line read whole,
// held up to its bound and then dropped.
void LineWriter::partial(const char* p, const char* end) {
  buffer_.append(p, end);
  if (buffer_.size() <= std::max(kMaxPartialLine, holdUntil_)) return;
  if (!readWhole()) return cutPartial();
  if (buffer_.size() <= kMaxCommandLine) return;
  overlong(buffer_);
  skipping_ = true;
  clearBuffer(buffer_);
}

// The partial line is handed on up to the cut, and the rest waits. A cut
// of nothing holds it back while it stays within the bound of a command
// line, looked at again once it has grown by a quarter of a partial line.
void LineWriter::cutPartial() {
  head_.clear();
  std::size_t n = buffer_.size();
  if (cut_) n = std::min(cut_(buffer_, false, covered_, head_), buffer_.size());
  if (n == 0 && buffer_.size() <= kMaxCommandLine) {
    holdUntil_ = std::min(buffer_.size() + kMaxPartialLine / 4, kMaxCommandLine);
    return;
  }
  holdUntil_ = 0;
  continued_ = true;
  if (n == 0) {
    // Handed on whole: the start a cut before found secret stays hidden.
    n = buffer_.size();
    head_.clear();
    if (covered_ > 0) (void)cut_(buffer_, true, covered_, head_);
    covered_ = 0;
  }
  if (!head_.empty()) {
    scratch_.swap(head_);
  } else if (n == buffer_.size()) {
    emit(buffer_);
    buffer_.clear();
    return;
  } else {
    scratch_.assign(buffer_, 0, n);
  }
  buffer_.erase(0, n);
  emit(scratch_);
}

void LineWriter::Flush() {
  skipping_ = continued_ = false;
  holdUntil_ = 0;
  if (buffer_.empty()) return;
  const std::string_view text = covering(buffer_);
  if (text.data() != buffer_.data()) {
    scratch_.assign(text);
    emit(scratch_);
  } else {
    emit(buffer_);
  }
  clearBuffer(buffer_);
}

std::shared_ptr<LineWriter> NewLineWriter(std::vector<LineHandler> handlers) {
  return std::make_shared<LineWriter>(std::move(handlers));
}

}  // namespace vellicor::common
