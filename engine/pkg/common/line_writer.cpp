#include "engine/pkg/common/line_writer.h"

#include <cstring>

namespace vellicor::common {

void LineWriter::emit(const std::string& line) {
  for (const auto& h : handlers_)
    if (!h(line)) break;
}

support::Result<std::size_t> LineWriter::Write(std::string_view data) {
  const char* p = data.data();
  const char* end = p + data.size();
  while (p < end) {
    const char* nl = static_cast<const char*>(std::memchr(p, '\n', end - p));
    if (!nl) {
      buffer_.append(p, end);
      if (buffer_.size() > kMaxPartialLine) {
        // A stream that never ends its line must not grow without bound.
        emit(buffer_);
        buffer_.clear();
      }
      break;
    }
    buffer_.append(p, nl + 1);
    emit(buffer_);
    buffer_.clear();
    p = nl + 1;
  }
  return data.size();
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
