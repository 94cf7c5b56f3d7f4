// The pending log rows of one task, in log order, within two bounds: the
// oldest rows are held in memory up to a number of bytes, the rest wait in
// a file of the task's own, up to a number of bytes on disk. The file has
// no name (made with O_TMPFILE, or removed at once after it is made), so it
// is readable by the runner's user alone and leaves nothing behind when the
// task ends, even when the process is killed; it is made in the first of
// the given directories that takes it, and the part of it whose rows have
// been read back is given back to the file system as it goes.
// When both bounds are reached, Full says so: the caller waits for rows to
// be acknowledged before it pushes more (a row pushed anyway passes the
// bound by that row, and reading rows back may pass it by one more). A file that cannot be made or written (the disk is
// full) leaves the memory bound alone in force; no row is lost and the
// order holds whatever the disk does.
// Not thread-safe: the reporter calls it under its state lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "support/errors/errors.h"
#include "support/safefs/safefs.h"

namespace runner::v1 {
class LogRow;
class UpdateLogRequest;
}  // namespace runner::v1

namespace vellicor::report {

// An unnamed file, readable by its owner alone, in the first of dirs that
// takes one; fd is -1 when none does, and refused names each directory that
// refused it and why.
struct SpoolFile {
  int fd = -1;
  std::string dir;
  std::string refused;
};
SpoolFile OpenSpoolFile(const std::vector<std::string>& dirs);
// A number of bytes for messages: "512 B", "4.0 MiB", "1.0 GiB".
std::string SizeText(std::size_t bytes);

class RowSpool {
 public:
  struct Options {
    // The most bytes of rows held in memory (their encoded size and a
    // little for each).
    std::size_t memoryBytes = 4 << 20;
    // Where the file may be made, tried in order; none: the rows wait in
    // memory alone.
    std::vector<std::string> dirs;
    // The most bytes of rows in the file; 0: no file.
    std::size_t fileBytes = 0;
  };

  explicit RowSpool(Options options);
  ~RowSpool();
  RowSpool(const RowSpool&) = delete;
  RowSpool& operator=(const RowSpool&) = delete;

  void Push(const ::runner::v1::LogRow& row);
  // The number of pending rows.
  std::size_t Size() const { return head_.size() + fileRows_ + tail_.size(); }
  // Both bounds are reached: the next row would pass them.
  bool Full() const { return !hasRoom(0, 0); }
  // A quarter of a bound is free: a writer that waited for Full to pass
  // goes on now, so that it does not stop again at the next row.
  bool Roomy() const { return hasRoom(options_.memoryBytes / 4, options_.fileBytes / 4); }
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
  std::size_t MemoryBytes() const { return headBytes_ + tailBytes_ + writeBufCost_; }
  // The bytes of rows in the file that the file system holds for it.
  std::size_t FileBytes() const;
  // Where the rows wait and within which bounds, for messages: "4.0 MiB in
  // memory and 1.0 GiB in a file in /var/lib/runner", or why there is no
  // file.
  std::string Describe() const;

 private:
  bool hasRoom(std::size_t memorySlack, std::size_t fileSlack) const;
  bool fileUsable() const;
  bool ensureFile();
  void appendToFile(std::string s);
  void flush();
  support::Error refill();
  void punch();
  void settle();
  void reset();

  Options options_;
  // The size of the blocks written to the file, and the most bytes of
  // rows before the file, so that both fit in the memory bound.
  std::size_t writeBlock_;
  std::size_t headLimit_;
  // The oldest rows, encoded.
  std::deque<std::string> head_;
  std::size_t headBytes_ = 0;
  // Then the rows in the file: those from readPos_ to flushedEnd_ and
  // those in writeBuf_ (records of a 4-byte length and the encoded row).
  // The file system holds the bytes from punchedTo_ on.
  support::safefs::Fd fd_;
  std::string fileDir_;
  // Why no file could be made, once every directory refused it.
  std::string openError_;
  std::string writeBuf_;
  std::size_t writeBufCost_ = 0;
  int64_t readPos_ = 0;
  int64_t flushedEnd_ = 0;
  int64_t punchedTo_ = 0;
  bool punchUnsupported_ = false;
  std::size_t fileRows_ = 0;
  // Set by a failed write (the disk is full): the file takes rows again
  // once half of what it held then has been read back, or once it is
  // empty.
  bool writeFailed_ = false;
  std::size_t failedAt_ = 0;
  std::string writeError_;
  // Then the rows the file could not take, at most half of the memory
  // bound, so that rows read back from the file always have the other
  // half.
  std::deque<std::string> tail_;
  std::size_t tailBytes_ = 0;
  // Whether a backlog built up since the rows were last all taken: its
  // drain gives the memory it passed through back to the system.
  bool backlog_ = false;
};

}  // namespace vellicor::report
