#include "internal/pkg/report/row_spool.h"

#include <fcntl.h>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "protocol/runner/v1/messages.pb.h"
#include "support/gofmt/gofmt.h"
#include "support/log/log.h"

namespace vellicor::report {

namespace {

using support::Error;

// What a row held in memory costs beside its encoded bytes: the string and
// its place in the list.
constexpr std::size_t rowOverhead = 64;
// The file is written in blocks of about this size (an eighth of the
// memory bound at most, which counts them),
constexpr std::size_t writeBlock = 64 << 10;
// read back in blocks of at least this size,
constexpr std::size_t readBlock = 256 << 10;
// and what was read back is given to the file system in steps of at most
// this size (less for a small bound), in whole pages.
constexpr int64_t punchStep = 1 << 20;
constexpr int64_t pageBytes = 4096;
constexpr std::size_t lengthBytes = 4;
// A record's length has four bytes.
constexpr std::size_t maxFileRow = (std::size_t{1} << 31) - 1;

std::size_t cost(const std::string& row) { return row.size() + rowOverhead; }

void putLength(std::string& out, std::size_t n) {
  for (std::size_t i = 0; i < lengthBytes; ++i) out.push_back(static_cast<char>((n >> (8 * i)) & 0xff));
}

std::size_t getLength(const char* p) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < lengthBytes; ++i)
    n |= static_cast<std::size_t>(static_cast<unsigned char>(p[i])) << (8 * i);
  return n;
}

// An unnamed file in dir, readable and writable by its owner alone; -1
// with errno set when the directory refuses it.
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

std::string SizeText(std::size_t n) {
  static constexpr const char* units[] = {"KiB", "MiB", "GiB", "TiB"};
  if (n < 1024) return support::gofmt::Sprintf("%d B", n);
  double v = static_cast<double>(n) / 1024;
  std::size_t u = 0;
  for (; v >= 1024 && u + 1 < std::size(units); ++u) v /= 1024;
  return support::gofmt::Sprintf("%.1f %s", v, units[u]);
}

SpoolFile OpenSpoolFile(const std::vector<std::string>& dirs) {
  SpoolFile f;
  for (const auto& dir : dirs) {
    f.fd = openUnnamed(dir);
    if (f.fd >= 0) {
      f.dir = dir;
      return f;
    }
    if (!f.refused.empty()) f.refused += "; ";
    f.refused += dir + " (" + support::ErrnoText(errno) + ")";
  }
  return f;
}

RowSpool::RowSpool(Options options)
    : options_(std::move(options)),
      writeBlock_(std::clamp<std::size_t>(options_.memoryBytes / 8, 1, writeBlock)),
      headLimit_(options_.memoryBytes - std::min(writeBlock_, options_.memoryBytes)) {}

RowSpool::~RowSpool() = default;

std::size_t RowSpool::FileBytes() const {
  return static_cast<std::size_t>(flushedEnd_ - punchedTo_) + writeBuf_.size();
}

bool RowSpool::fileUsable() const { return options_.fileBytes > 0 && openError_.empty() && !writeFailed_; }

bool RowSpool::hasRoom(std::size_t memorySlack, std::size_t fileSlack) const {
  const std::size_t memory = options_.memoryBytes;
  // The file counts only while it takes the rows: before it holds any, a
  // head past its limit means that it refused one (a file smaller than a
  // row), and then memory alone decides.
  const bool fileTakes = fileRows_ > 0 || headBytes_ + memorySlack < headLimit_;
  if (tail_.empty() && fileUsable() && fileTakes && FileBytes() + fileSlack < options_.fileBytes) return true;
  if (fileRows_ == 0 && tail_.empty()) return headBytes_ + memorySlack < headLimit_;
  return MemoryBytes() + memorySlack < memory && tailBytes_ + memorySlack < memory / 2;
}

bool RowSpool::ensureFile() {
  if (fd_) return true;
  if (!openError_.empty()) return false;
  SpoolFile f = OpenSpoolFile(options_.dirs);
  if (f.fd >= 0) {
    fd_.reset(f.fd);
    fileDir_ = f.dir;
    if (!f.refused.empty()) {
      support::log::Std().Warnf("report: cannot make the file of the pending log rows in %s; it is in %s", f.refused,
                                f.dir);
    }
    return true;
  }
  openError_ = f.refused.empty() ? "no directory for it" : "not in " + f.refused;
  support::log::Std().Warnf(
      "report: cannot make the file of the pending log rows: %s; they wait in memory, at most %s, and the job's "
      "output waits when that is full",
      openError_, SizeText(options_.memoryBytes));
  return false;
}

void RowSpool::Push(const ::runner::v1::LogRow& row) {
  std::string s = row.SerializeAsString();
  const std::size_t c = cost(s);
  if (fileRows_ == 0 && tail_.empty() && headBytes_ + c <= headLimit_) {
    headBytes_ += c;
    head_.push_back(std::move(s));
    if (headBytes_ > options_.memoryBytes / 2) backlog_ = true;
    return;
  }
  if (tail_.empty() && fileUsable() && s.size() <= maxFileRow &&
      FileBytes() + lengthBytes + s.size() <= options_.fileBytes && ensureFile()) {
    appendToFile(std::move(s));
    return;
  }
  backlog_ = true;
  if (fileRows_ == 0 && tail_.empty()) {
    // No file takes it and none holds rows before it: memory alone.
    headBytes_ += c;
    head_.push_back(std::move(s));
    return;
  }
  tailBytes_ += c;
  tail_.push_back(std::move(s));
}

void RowSpool::appendToFile(std::string s) {
  writeBufCost_ += cost(s);
  putLength(writeBuf_, s.size());
  writeBuf_ += s;
  ++fileRows_;
  backlog_ = true;
  if (writeBufCost_ >= writeBlock_) flush();
}

void RowSpool::flush() {
  std::size_t done = 0;
  int err = 0;
  while (done < writeBuf_.size()) {
    ssize_t n = ::pwrite(fd_.get(), writeBuf_.data() + done, writeBuf_.size() - done,
                         static_cast<off_t>(flushedEnd_) + static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      err = n < 0 ? errno : ENOSPC;
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  writeBufCost_ = 0;
  if (!err) {
    flushedEnd_ += static_cast<int64_t>(writeBuf_.size());
    writeBuf_.clear();
    return;
  }
  // The rows of the block stay in memory, before any later row, and the
  // file takes none until it has given back room.
  (void)::ftruncate(fd_.get(), static_cast<off_t>(flushedEnd_));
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
  const bool first = writeError_.empty();
  writeFailed_ = true;
  failedAt_ = FileBytes();
  writeError_ = support::ErrnoText(err);
  if (first) {
    support::log::Std().Warnf(
        "report: cannot write the pending log rows to their file in %s after %s: %s; the rest waits in memory, and "
        "the job's output waits when that is full",
        fileDir_, SizeText(failedAt_), writeError_);
  }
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
      ssize_t n = ::pread(fd_.get(), buf.data() + at + got, want - got,
                          static_cast<off_t>(bufEnd) + static_cast<off_t>(got));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0)
        return support::Fail(Error::New("read the file of the pending log rows: " + support::ErrnoText(errno)));
      if (n == 0) return support::Fail(Error::New("read the file of the pending log rows: it is shorter than written"));
      got += static_cast<std::size_t>(n);
    }
    bufEnd += static_cast<int64_t>(want);
    return true;
  };
  auto cutShort = [] { return Error::New("read the file of the pending log rows: a row is cut short"); };
  while (readPos_ < flushedEnd_ && (head_.empty() || MemoryBytes() + writeBlock_ < options_.memoryBytes)) {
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
  if (readPos_ == flushedEnd_ && fileRows_ == 0) {
    reset();
  } else {
    punch();
    settle();
  }
  return Error();
}

// What was read back goes to the file system, so that a long backlog
// takes no more of the disk than the rows still in the file.
void RowSpool::punch() {
  if (punchUnsupported_ || !fd_) return;
  const int64_t step =
      std::clamp<int64_t>(static_cast<int64_t>(options_.fileBytes / 8) & ~(pageBytes - 1), pageBytes, punchStep);
  const int64_t to = readPos_ & ~(pageBytes - 1);
  if (to - punchedTo_ < step) return;
  if (::fallocate(fd_.get(), FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, punchedTo_, to - punchedTo_) == 0) {
    punchedTo_ = to;
  } else if (errno == EOPNOTSUPP || errno == ENOSYS) {
    // The whole file counts until it is empty again.
    punchUnsupported_ = true;
  }
  if (writeFailed_ && failedAt_ > 0 && FileBytes() <= failedAt_ / 2) writeFailed_ = false;
}

// Rows that waited in memory behind the file go into it as it has room.
void RowSpool::settle() {
  while (!tail_.empty() && fileRows_ > 0 && fileUsable()) {
    const std::size_t len = tail_.front().size();
    if (len > maxFileRow || FileBytes() + lengthBytes + len > options_.fileBytes) return;
    std::string s = std::move(tail_.front());
    tail_.pop_front();
    tailBytes_ -= cost(s);
    appendToFile(std::move(s));
  }
}

// The file is empty again: it gives its blocks back, takes rows again,
// and rows kept in memory after it come next.
void RowSpool::reset() {
  if (fd_ && flushedEnd_ > 0) (void)::ftruncate(fd_.get(), 0);
  readPos_ = flushedEnd_ = punchedTo_ = 0;
  writeFailed_ = false;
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
  if (backlog_ && Size() == 0) {
    // A backlog has drained: the memory it passed through goes back to
    // the system rather than staying with the process.
    backlog_ = false;
    tail_.shrink_to_fit();
    writeBuf_.shrink_to_fit();
    ::malloc_trim(0);
  }
}

void RowSpool::Clear() {
  head_ = {};
  tail_ = {};
  headBytes_ = tailBytes_ = 0;
  writeBuf_ = {};
  writeBufCost_ = 0;
  fileRows_ = 0;
  readPos_ = flushedEnd_ = punchedTo_ = 0;
  fd_.reset();
  writeFailed_ = false;
  if (backlog_) ::malloc_trim(0);
  backlog_ = false;
}

std::vector<::runner::v1::LogRow> RowSpool::All() {
  std::vector<::runner::v1::LogRow> out;
  auto add = [&out](const std::string& s) { (void)out.emplace_back().ParseFromString(s); };
  for (const auto& s : head_) add(s);
  if (fd_ && fileRows_ > 0) {
    if (!writeBuf_.empty()) flush();
    std::string file(static_cast<std::size_t>(flushedEnd_ - readPos_), '\0');
    std::size_t got = 0;
    while (got < file.size()) {
      ssize_t n = ::pread(fd_.get(), file.data() + got, file.size() - got, static_cast<off_t>(readPos_ + got));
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

std::string RowSpool::Describe() const {
  std::string out = SizeText(options_.memoryBytes) + " in memory";
  if (options_.fileBytes == 0) return out + " (and no file)";
  if (!openError_.empty()) return out + " (no file could be made for more: " + openError_ + ")";
  const std::string where = fileDir_.empty() ? std::string() : " in " + fileDir_;
  if (writeFailed_) {
    return out + " and " + SizeText(FileBytes()) + " in a file" + where +
           ", which takes no more for now: " + writeError_;
  }
  return out + " and " + SizeText(options_.fileBytes) + " in a file" + where;
}

}  // namespace vellicor::report
