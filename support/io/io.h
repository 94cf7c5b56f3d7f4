// Byte streams: the writer and reader interfaces that process output, tar
// streams and log outputs pass through.
// A reader or writer is used by one thread at a time unless its class says
// otherwise: StringWriter takes writes from any thread.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "support/errors/errors.h"

namespace vellicor::support {

class Writer {
 public:
  virtual ~Writer() = default;
  // Writes the block; returns the bytes taken or an error.
  virtual Result<std::size_t> Write(std::string_view data) = 0;
};

class Reader {
 public:
  virtual ~Reader() = default;
  // Reads up to buf.size() bytes; 0 bytes and success mean end of stream.
  virtual Result<std::size_t> Read(char* buf, std::size_t size) = 0;
};

// Reads a text held in memory.
class StringReader final : public Reader {
 public:
  explicit StringReader(std::string s) : s_(std::move(s)) {}
  Result<std::size_t> Read(char* buf, std::size_t size) override {
    std::size_t n = std::min(size, s_.size() - pos_);
    std::memcpy(buf, s_.data() + pos_, n);
    pos_ += n;
    return n;
  }

 private:
  std::string s_;
  std::size_t pos_ = 0;
};

// Discards everything.
class DiscardWriter final : public Writer {
 public:
  Result<std::size_t> Write(std::string_view data) override { return data.size(); }
};

// Collects everything in memory; safe for concurrent writers.
class StringWriter final : public Writer {
 public:
  Result<std::size_t> Write(std::string_view data) override {
    std::lock_guard lock(mu_);
    buf_.append(data);
    return data.size();
  }
  std::string str() const {
    std::lock_guard lock(mu_);
    return buf_;
  }

 private:
  mutable std::mutex mu_;
  std::string buf_;
};

// Calls a function for each block.
class FuncWriter final : public Writer {
 public:
  explicit FuncWriter(std::function<void(std::string_view)> fn) : fn_(std::move(fn)) {}
  Result<std::size_t> Write(std::string_view data) override {
    fn_(data);
    return data.size();
  }

 private:
  std::function<void(std::string_view)> fn_;
};

// A file descriptor as a writer (not closed by the writer).
class FdWriter final : public Writer {
 public:
  explicit FdWriter(int fd) : fd_(fd) {}
  Result<std::size_t> Write(std::string_view data) override;
  int fd() const { return fd_; }

 private:
  int fd_;
};

// A file descriptor as a reader (not closed by the reader).
class FdReader final : public Reader {
 public:
  explicit FdReader(int fd) : fd_(fd) {}
  Result<std::size_t> Read(char* buf, std::size_t size) override;

 private:
  int fd_;
};

// Everything the reader gives until its end; its error as it is.
Result<std::string> ReadAll(Reader& in);
// Copies what the reader gives to the writer, in blocks of up to `bufSize`
// bytes, until the reader ends; gives the bytes read, or the first error
// of either side as it is.
Result<std::size_t> Copy(Writer& out, Reader& in, std::size_t bufSize = 32 * 1024);
// Reads until `size` bytes are in `buf` or the reader ends; gives the bytes
// read (fewer only at the end).
Result<std::size_t> ReadFull(Reader& in, char* buf, std::size_t size);
// The whole file. Errors are PathError values: "open <path>: <reason>" or
// "read <path>: <reason>", of the kind NotExist for a missing file.
Result<std::string> ReadFile(const std::string& path);

// How ReplaceFile writes.
struct ReplaceOptions {
  // The new file's permission bits; 0600 when absent.
  std::optional<std::uint32_t> mode;
  // The file and the rename are on the disk before it returns, so that
  // they outlast a crash.
  bool sync = false;
  // Where `path` is a symbolic link, what it points at is replaced rather
  // than the link.
  bool followLink = false;
};
// Writes `data` to a new file beside `path` and renames it over `path`: a
// reader sees the old content or the new one, never a part, and a
// read-only file is replaced rather than written into. Nothing is left
// beside it on failure. Errors are PathError values naming `path` (or its
// directory, for the sync of the rename).
Error ReplaceFile(const std::string& path, std::string_view data, const ReplaceOptions& options = {});

// `n` bytes from the kernel's random generator, fit for keys and tokens;
// false when the system has none to give.
bool RandomBytes(std::string& out, std::size_t n);
// `n` such bytes as 2n lower-case hex digits; an error when the system has
// none to give.
Result<std::string> RandomHex(std::size_t n);

}  // namespace vellicor::support
