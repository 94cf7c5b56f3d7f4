#include "engine/pkg/common/line_writer.h"

#include <algorithm>
#include <cstring>

#include "engine/pkg/common/workflow_command.h"

namespace vellicor::common {

void LineWriter::emit(const std::string& line) {
  for (const auto& h : handlers_)
    if (!h(line)) break;
}

void LineWriter::flushPlain() {
  if (pending_.empty()) return;
  plain_(pending_);
  pending_.clear();
}

// One whole line: gathered for the plain handler, or handed to the line
// handlers after the plain lines before it.
void LineWriter::line(std::string_view text) {
  if (plain_ && !MayBeWorkflowCommand(text)) {
    pending_.push_back(text);
    return;
  }
  flushPlain();
  scratch_.assign(text);
  emit(scratch_);
}

support::Result<std::size_t> LineWriter::Write(std::string_view data) {
  const char* p = data.data();
  const char* end = p + data.size();
  // The views gathered in pending_ point into data and buffer_, so buffer_
  // is emptied only once they are handed on.
  bool carried = false;
  while (p < end) {
    const char* nl = static_cast<const char*>(std::memchr(p, '\n', end - p));
    if (!nl) {
      flushPlain();
      if (carried) buffer_.clear();
      buffer_.append(p, end);
      if (buffer_.size() > kMaxPartialLine) cutPartial();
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
  if (carried) buffer_.clear();
  return data.size();
}

// A stream that never ends its line must not grow without bound: the
// partial line is handed on, up to the cut, and the rest waits.
void LineWriter::cutPartial() {
  std::size_t n = cut_ ? std::clamp<std::size_t>(cut_(buffer_), 1, buffer_.size()) : buffer_.size();
  if (n == buffer_.size()) {
    emit(buffer_);
    buffer_.clear();
    return;
  }
  scratch_.assign(buffer_, 0, n);
  buffer_.erase(0, n);
  emit(scratch_);
}

void LineWriter::Flush() {
  if (buffer_.empty()) return;
  emit(buffer_);
  buffer_.clear();
}

std::shared_ptr<LineWriter> NewLineWriter(std::vector<LineHandler> handlers) {
  return std::make_shared<LineWriter>(std::move(handlers));
}

}  // namespace vellicor::common
