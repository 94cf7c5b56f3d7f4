// The pending log rows of one task, in log order, with a bound on the
// memory they take: the oldest rows are held in memory up to the bound,
// the rest wait in a file of the task's own that has no name (made with
// O_TMPFILE, or removed at once after it is made), so it is readable by the
// runner's user alone and leaves nothing behind when the task ends, even
// when the process is killed. A row that the file cannot take stays in
// memory: no row is lost and the order holds whatever the disk does.
// Not thread-safe: the reporter calls it under its state lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "support/errors/errors.h"

namespace runner::v1 {
class LogRow;
class UpdateLogRequest;
}  // namespace runner::v1

namespace vellicor::report {

class RowSpool {
 public:
  struct Options {
    // The most bytes of rows held in memory (their encoded size and a
    // little for each); past it rows go to the file.
    std::size_t memoryBytes = 4 << 20;
    // Where the file is made; empty: TMPDIR, else /var/tmp (on disk where
    // /tmp may be memory).
    std::string dir;
  };

  explicit RowSpool(Options options);
  ~RowSpool();
  RowSpool(const RowSpool&) = delete;
  RowSpool& operator=(const RowSpool&) = delete;

  void Push(const ::runner::v1::LogRow& row);
  // The number of pending rows.
  std::size_t Size() const { return head_.size() + fileRows_ + tail_.size(); }
  // Appends the first pending rows to req: at most maxRows, and no more
  // than maxBytes of their encoded size unless the first row alone is
  // larger. Rows are read back from the file as needed. Gives the number
  // of rows appended; a failed read of the file appends none.
  support::Result<std::size_t> Fill(::runner::v1::UpdateLogRequest* req, std::size_t maxRows, std::size_t maxBytes);
  // Drops the first n rows; n is at most the number the last Fill gave.
  void Drop(std::size_t n);
  // Drops every pending row and closes the file.
  void Clear();
  // Copies of every pending row, in order (for tests and diagnostics).
  std::vector<::runner::v1::LogRow> All();

  // The bytes the rows held in memory count for.
  std::size_t MemoryBytes() const { return headBytes_ + tailBytes_; }

 private:
  bool ensureFile();
  void flush();
  support::Error refill();
  void reset();

  Options options_;
  // The oldest rows, encoded.
  std::deque<std::string> head_;
  std::size_t headBytes_ = 0;
  // Then the rows in the file: those from readPos_ to flushedEnd_ and
  // those in writeBuf_ (records of a 4-byte length and the encoded row).
  int fd_ = -1;
  bool fileFailed_ = false;
  std::string writeBuf_;
  int64_t readPos_ = 0;
  int64_t flushedEnd_ = 0;
  std::size_t fileRows_ = 0;
  // Then the rows the file could not take.
  std::deque<std::string> tail_;
  std::size_t tailBytes_ = 0;
  // Whether the file took rows since it was last empty: its drain gives
  // the memory of the backlog back to the system.
  bool spilled_ = false;
};

}  // namespace vellicor::report
