#include "internal/pkg/report/row_spool.h"

#include <fcntl.h>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "protocol/runner/v1/messages.pb.h"
#include "support/log/log.h"

namespace vellicor::report {

namespace {

using support::Error;

// What a row held in memory costs beside its encoded bytes: the string and
// its place in the list.
constexpr std::size_t rowOverhead = 64;
// The file is written in blocks of about this size.
constexpr std::size_t writeBlock = 64 << 10;
// and read back in blocks of at least this size.
constexpr std::size_t readBlock = 256 << 10;
constexpr std::size_t lengthBytes = 4;

std::size_t cost(const std::string& row) { return row.size() + rowOverhead; }

void putLength(std::string& out, std::size_t n) {
  for (std::size_t i = 0; i < lengthBytes; ++i) out.push_back(static_cast<char>((n >> (8 * i)) & 0xff));
}

std::size_t getLength(const char* p) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < lengthBytes; ++i) n |= static_cast<std::size_t>(static_cast<unsigned char>(p[i])) << (8 * i);
  return n;
}

std::string spoolDir(const std::string& configured) {
  if (!configured.empty()) return configured;
  if (const char* t = std::getenv("TMPDIR"); t && *t) return t;
  return "/var/tmp";
}

// An unnamed file in dir, readable and writable by its owner alone.
int openUnnamed(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) {
    // A file system without O_TMPFILE: a file of a name nobody else has,
    // removed before it is used.
    std::string name = dir + "/vellicor-log-XXXXXX";
    fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd >= 0) ::unlink(name.c_str());
  }
  if (fd >= 0) (void)::fchmod(fd, 0600);
  return fd;
}

}  // namespace

RowSpool::RowSpool(Options options) : options_(std::move(options)) {}

RowSpool::~RowSpool() {
  if (fd_ >= 0) ::close(fd_);
}

bool RowSpool::ensureFile() {
  if (fileFailed_) return false;
  if (fd_ >= 0) return true;
  const std::string dir = spoolDir(options_.dir);
  fd_ = openUnnamed(dir);
  if (fd_ < 0) {
    fileFailed_ = true;
    support::log::Std().Warnf("report: cannot make a file for the pending log rows in %s: %s; they stay in memory",
                              dir, support::ErrnoText(errno));
    return false;
  }
  return true;
}

void RowSpool::Push(const ::runner::v1::LogRow& row) {
  std::string s = row.SerializeAsString();
  if (fileRows_ == 0 && tail_.empty() && headBytes_ + cost(s) <= options_.memoryBytes) {
    headBytes_ += cost(s);
    head_.push_back(std::move(s));
    return;
  }
  if (tail_.empty() && s.size() < (std::size_t{1} << 31) && ensureFile()) {
    putLength(writeBuf_, s.size());
    writeBuf_ += s;
    ++fileRows_;
    spilled_ = true;
    if (writeBuf_.size() >= writeBlock) flush();
    return;
  }
  tailBytes_ += cost(s);
  tail_.push_back(std::move(s));
}

void RowSpool::flush() {
  std::size_t done = 0;
  int err = 0;
  while (done < writeBuf_.size()) {
    ssize_t n = ::pwrite(fd_, writeBuf_.data() + done, writeBuf_.size() - done,
                         static_cast<off_t>(flushedEnd_) + static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      err = n < 0 ? errno : ENOSPC;
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  if (!err) {
    flushedEnd_ += static_cast<int64_t>(writeBuf_.size());
    writeBuf_.clear();
    return;
  }
  // The rows of the block stay in memory, before any later row.
  (void)::ftruncate(fd_, static_cast<off_t>(flushedEnd_));
  std::deque<std::string> rows;
  for (std::size_t off = 0; off + lengthBytes <= writeBuf_.size();) {
    const std::size_t len = getLength(writeBuf_.data() + off);
    rows.emplace_back(writeBuf_, off + lengthBytes, len);
    tailBytes_ += cost(rows.back());
    off += lengthBytes + len;
  }
  fileRows_ -= rows.size();
  tail_.insert(tail_.begin(), std::make_move_iterator(rows.begin()), std::make_move_iterator(rows.end()));
  writeBuf_.clear();
  fileFailed_ = true;
  support::log::Std().Warnf("report: cannot write the pending log rows to their file: %s; they stay in memory",
                            support::ErrnoText(err));
}

Error RowSpool::refill() {
  if (!writeBuf_.empty()) flush();
  std::string buf;
  std::size_t off = 0;
  // The file position of buf's end.
  int64_t bufEnd = readPos_;
  // Makes at least k bytes after off available; false at the file's end.
  auto need = [&](std::size_t k) -> support::Result<bool> {
    if (buf.size() - off >= k) return true;
    buf.erase(0, off);
    off = 0;
    const int64_t left = flushedEnd_ - bufEnd;
    if (left < static_cast<int64_t>(k - buf.size())) return false;
    const std::size_t want = static_cast<std::size_t>(std::min<int64_t>(left, std::max(k - buf.size(), readBlock)));
    const std::size_t at = buf.size();
    buf.resize(at + want);
    std::size_t got = 0;
    while (got < want) {
      ssize_t n = ::pread(fd_, buf.data() + at + got, want - got, static_cast<off_t>(bufEnd) + static_cast<off_t>(got));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return support::Fail(Error::New("read the file of the pending log rows: " + support::ErrnoText(errno)));
      if (n == 0) return support::Fail(Error::New("read the file of the pending log rows: it is shorter than written"));
      got += static_cast<std::size_t>(n);
    }
    bufEnd += static_cast<int64_t>(want);
    return true;
  };
  auto cutShort = [] { return Error::New("read the file of the pending log rows: a row is cut short"); };
  while (readPos_ < flushedEnd_ && (head_.empty() || headBytes_ < options_.memoryBytes)) {
    auto header = need(lengthBytes);
    if (!header) return header.error();
    if (!*header) return cutShort();
    const std::size_t len = getLength(buf.data() + off);
    auto body = need(lengthBytes + len);
    if (!body) return body.error();
    if (!*body) return cutShort();
    head_.emplace_back(buf, off + lengthBytes, len);
    headBytes_ += cost(head_.back());
    off += lengthBytes + len;
    readPos_ += static_cast<int64_t>(lengthBytes + len);
    --fileRows_;
  }
  if (readPos_ == flushedEnd_ && fileRows_ == 0) reset();
  return Error();
}

// The file is empty again: it gives its blocks back, and rows kept in
// memory after a failed write come next.
void RowSpool::reset() {
  if (fd_ >= 0 && flushedEnd_ > 0) (void)::ftruncate(fd_, 0);
  readPos_ = flushedEnd_ = 0;
  if (fd_ >= 0) fileFailed_ = false;
  for (auto& row : tail_) head_.push_back(std::move(row));
  headBytes_ += tailBytes_;
  tail_.clear();
  tailBytes_ = 0;
}

support::Result<std::size_t> RowSpool::Fill(::runner::v1::UpdateLogRequest* req, std::size_t maxRows,
                                            std::size_t maxBytes) {
  if (head_.empty() && fileRows_ > 0) {
    if (Error err = refill()) return support::Fail(err);
  }
  if (head_.empty() && fileRows_ == 0 && !tail_.empty()) reset();
  std::size_t n = 0, bytes = 0;
  for (; n < head_.size() && n < maxRows; ++n) {
    const std::string& s = head_[n];
    if (n > 0 && bytes + s.size() > maxBytes) break;
    if (!req->add_rows()->ParseFromString(s)) {
      req->mutable_rows()->RemoveLast();
      return support::Fail(Error::New("a pending log row does not decode"));
    }
    bytes += s.size();
  }
  return n;
}

void RowSpool::Drop(std::size_t n) {
  n = std::min(n, head_.size());
  for (std::size_t i = 0; i < n; ++i) {
    headBytes_ -= cost(head_.front());
    head_.pop_front();
  }
  if (head_.empty()) head_.shrink_to_fit();
  if (spilled_ && Size() == 0) {
    // A backlog went through the file and has drained: the memory it
    // passed through goes back to the system rather than staying with
    // the process.
    spilled_ = false;
    ::malloc_trim(0);
  }
}

void RowSpool::Clear() {
  head_ = {};
  tail_ = {};
  headBytes_ = tailBytes_ = 0;
  writeBuf_ = {};
  fileRows_ = 0;
  readPos_ = flushedEnd_ = 0;
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  fileFailed_ = false;
  if (spilled_) ::malloc_trim(0);
  spilled_ = false;
}

std::vector<::runner::v1::LogRow> RowSpool::All() {
  std::vector<::runner::v1::LogRow> out;
  auto add = [&out](const std::string& s) { (void)out.emplace_back().ParseFromString(s); };
  for (const auto& s : head_) add(s);
  if (fd_ >= 0 && fileRows_ > 0) {
    if (!writeBuf_.empty()) flush();
    std::string file(static_cast<std::size_t>(flushedEnd_ - readPos_), '\0');
    std::size_t got = 0;
    while (got < file.size()) {
      ssize_t n = ::pread(fd_, file.data() + got, file.size() - got, static_cast<off_t>(readPos_ + got));
      if (n <= 0 && !(n < 0 && errno == EINTR)) break;
      if (n > 0) got += static_cast<std::size_t>(n);
    }
    for (std::size_t off = 0; off + lengthBytes <= got;) {
      const std::size_t len = getLength(file.data() + off);
      if (off + lengthBytes + len > got) break;
      add(file.substr(off + lengthBytes, len));
      off += lengthBytes + len;
    }
  }
  for (const auto& s : tail_) add(s);
  return out;
}

}  // namespace vellicor::report
