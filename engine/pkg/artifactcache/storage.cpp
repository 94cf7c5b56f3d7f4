#include "engine/pkg/artifactcache/storage.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "engine/pkg/artifactcache/testing.h"
#include "support/gofmt/gofmt.h"
#include "support/http/http.h"
#include "support/safefs/safefs.h"

namespace vellicor::artifactcache {

namespace safefs = support::safefs;
using support::Error;
using support::PathError;
using support::Fail;
using support::Result;

namespace {

Error writeAll(int fd, const char* p, size_t n, const std::string& path) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return support::PathError("write", path, errno);
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  return {};
}

// Writes the n bytes at the offset; the errno of a failure, or 0.
int pwriteAll(int fd, const char* p, std::size_t n, std::int64_t at) {
  while (n > 0) {
    ssize_t w = ::pwrite(fd, p, n, at);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) return errno;
    p += w;
    at += w;
    n -= static_cast<std::size_t>(w);
  }
  return 0;
}

constexpr std::size_t kBlock = 1 << 20;

}  // namespace

// The write buffers of one store: a buffer of a chunk write goes back here
// for the next write, since a fresh one costs a page fault for each of its
// pages. Once no write of the store runs, the kept ones are freed, so that
// nothing stays resident after a burst of uploads.
class Storage::Blocks {
 public:
  Blocks() = default;
  Blocks(const Blocks&) = delete;
  Blocks& operator=(const Blocks&) = delete;
  ~Blocks() {
    for (char* p : kept_) std::free(p);
  }
  // A write begins; the buffers it takes come back before it ends.
  void Enter() {
    std::lock_guard lock(mu_);
    ++writes_;
  }
  void Leave() {
    std::vector<char*> idle;
    {
      std::lock_guard lock(mu_);
      if (--writes_ > 0) return;
      idle.swap(kept_);
    }
    for (char* p : idle) std::free(p);
  }
  // A buffer of kBlock bytes, or none when memory is short.
  char* Take() {
    {
      std::lock_guard lock(mu_);
      if (!kept_.empty()) {
        char* p = kept_.back();
        kept_.pop_back();
        return p;
      }
    }
    return static_cast<char*>(std::malloc(kBlock));
  }
  void Give(char* p) {
    if (!p) return;
    {
      std::lock_guard lock(mu_);
      if (kept_.size() < kKept) {
        kept_.push_back(p);
        return;
      }
    }
    std::free(p);
  }
  std::size_t kept() {
    std::lock_guard lock(mu_);
    return kept_.size();
  }

 private:
  static constexpr std::size_t kKept = 32;
  std::mutex mu_;
  std::vector<char*> kept_;  // guarded by mu_
  int writes_ = 0;           // guarded by mu_
};

namespace {

// A buffer of kBlock bytes for a chunk write, given back to its store's
// buffers when it goes.
class BlockBuffer {
 public:
  BlockBuffer() = default;
  BlockBuffer(const BlockBuffer&) = delete;
  BlockBuffer& operator=(const BlockBuffer&) = delete;
  ~BlockBuffer() {
    if (blocks_) blocks_->Give(p_);
  }
  void Take(Storage::Blocks& blocks) {
    blocks_ = &blocks;
    p_ = blocks.Take();
  }
  char* get() const { return p_; }

 private:
  Storage::Blocks* blocks_ = nullptr;
  char* p_ = nullptr;
};

}  // namespace

Error MkdirAll(const std::string& path, unsigned mode) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return support::PathError("mkdir", path, ENOTDIR);
  }
  std::string parent = std::filesystem::path(path).parent_path().string();
  if (!parent.empty() && parent != path) {
    if (Error err = MkdirAll(parent, mode)) return err;
  }
  if (::mkdir(path.c_str(), mode) != 0) {
    int err = errno;
    if (err == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return support::PathError("mkdir", path, err);
  }
  return {};
}

Storage::Storage(std::string rootDir, safefs::Dir root)
    : rootDir_(std::move(rootDir)),
      root_(std::make_shared<const safefs::Dir>(std::move(root))),
      blocks_(std::make_shared<Blocks>()) {}

Result<Storage> Storage::NewStorage(std::string rootDir) {
  auto root = safefs::MakeOwnPath(rootDir, 0755);
  if (!root) return Fail(root.error());
  return Storage(std::move(rootDir), std::move(*root));
}

std::size_t Storage::keptBuffers() const { return blocks_ ? blocks_->kept() : 0; }

std::string Storage::filename(std::uint64_t id) const {
  return support::gofmt::Sprintf("%s/%02x/%d", rootDir_, id % 255, id);
}

std::string Storage::tempDir(std::uint64_t id) const { return support::gofmt::Sprintf("%s/tmp/%d", rootDir_, id); }

std::string Storage::tempName(std::uint64_t id, std::int64_t offset) const {
  return support::gofmt::Sprintf("%s/%016x", tempDir(id), offset);
}

namespace {

// The names of an entry's files below the root.
std::string archiveDirRel(std::uint64_t id) { return support::gofmt::Sprintf("%02x", id % 255); }
std::string archiveRel(std::uint64_t id) { return support::gofmt::Sprintf("%02x/%d", id % 255, id); }
std::string partialRel(std::uint64_t id) { return archiveRel(id) + ".partial"; }
std::string tempRel(std::uint64_t id) { return support::gofmt::Sprintf("tmp/%d", id); }
std::string chunkRel(std::uint64_t id, std::int64_t offset) {
  return support::gofmt::Sprintf("tmp/%d/%016x", id, offset);
}

}  // namespace

namespace {

bool isChunkName(std::string_view name) {
  return name.size() == 16 && name.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

std::function<void(std::uint64_t, std::int64_t)>& commitHook() {
  static std::function<void(std::uint64_t, std::int64_t)> hook;
  return hook;
}

// The lock of the writes into one archive (shared by every archive whose
// id falls in the same stripe).
std::mutex& archiveLock(std::uint64_t id) {
  static std::array<std::mutex, 64> locks;
  return locks[id % locks.size()];
}

// The early syncs of the archives whose ids fall in one stripe (striped
// as archiveLock): one archive at a time is synced, on a thread of its own,
// while its chunks go on arriving. Never destroyed: a sync may still run
// when the process exits.
struct Unsynced {
  std::mutex mu;
  std::condition_variable done;
  std::uint64_t id = 0;    // guarded by mu: the archive counted and synced
  std::int64_t bytes = 0;  // guarded by mu: its bytes written since its last sync began
  bool syncing = false;    // guarded by mu
};
Unsynced& unsynced(std::uint64_t id) {
  static auto* stripes = new std::array<Unsynced, 64>();
  return (*stripes)[id % stripes->size()];
}

std::function<int(std::uint64_t)>& earlySyncHook() {
  static std::function<int(std::uint64_t)> hook;
  return hook;
}

constexpr std::int64_t kEarlySync = 8 << 20;
constexpr std::string_view kSyncFailed = "sync-failed";

// The text of a small file below the root (a chunk's record, a failed
// sync's error), read without following a link; empty when it cannot be
// read.
std::string readSmall(const safefs::Dir& root, const std::string& rel) {
  auto fd = safefs::OpenRegular(root, rel, O_RDONLY);
  if (!fd) return {};
  support::FdReader in(fd->get());
  std::string text(4096, '\0');
  auto n = support::ReadFull(in, text.data(), text.size());
  text.resize(n ? *n : 0);
  return text;
}

}  // namespace

const support::ErrorKind ErrBadChunk("bad chunk");

Result<std::vector<std::string>> Storage::chunkNames(std::uint64_t id) const {
  auto dir = safefs::OpenOwn(*root_, tempRel(id));
  if (!dir) return Fail(dir.error());
  auto all = safefs::Names(*dir);
  if (!all) return Fail(all.error());
  std::vector<std::string> names;
  for (std::string& name : *all) {
    struct stat st {};
    if (!isChunkName(name) || ::fstatat(dir->fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
      continue;
    names.push_back(std::move(name));
  }
  std::ranges::sort(names);
  return names;
}

Result<std::vector<std::string>> Storage::tempNames(std::uint64_t id) const {
  auto names = chunkNames(id);
  if (!names) return Fail(names.error());
  for (std::string& name : *names) name = tempDir(id) + "/" + name;
  return names;
}

namespace {

// The id that a file name of the store gives ("300", "300.partial"), or none.
std::optional<std::uint64_t> idOf(std::string_view name) {
  if (name.ends_with(".partial")) name.remove_suffix(8);
  std::uint64_t id = 0;
  auto [p, ec] = std::from_chars(name.data(), name.data() + name.size(), id);
  if (name.empty() || ec != std::errc() || p != name.data() + name.size()) return std::nullopt;
  return id;
}

// The names in the folder `rel` of the root; a folder that is not there
// has none. A link in its place, or another user's folder, is the error.
Result<std::vector<std::string>> namesIn(const safefs::Dir& root, const std::string& rel) {
  auto dir = safefs::OpenOwn(root, rel);
  if (!dir) {
    if (support::Is(dir.error(), support::NotExist)) return std::vector<std::string>();
    return Fail(dir.error());
  }
  return safefs::Names(*dir);
}

}  // namespace

Result<std::vector<std::pair<std::uint64_t, std::string>>> Storage::Files() const {
  std::vector<std::pair<std::uint64_t, std::string>> out;
  auto top = namesIn(*root_, "");
  if (!top) return Fail(top.error());
  for (const std::string& sub : *top) {
    bool archives = sub.size() == 2 && sub.find_first_not_of("0123456789abcdef") == std::string::npos;
    if (!archives && sub != "tmp") continue;
    std::string dir = rootDir_ + "/" + sub;
    auto names = namesIn(*root_, sub);
    if (!names) return Fail(names.error());
    for (const std::string& name : *names) {
      auto id = idOf(name);
      // An archive lives in the directory of its id; tmp holds only
      // chunk directories.
      if (!id || (archives && filename(*id) != dir + "/" + name.substr(0, name.find('.'))) ||
          (!archives && name.find('.') != std::string::npos))
        continue;
      out.emplace_back(*id, dir + "/" + name);
    }
  }
  return out;
}

Result<bool> Storage::Exist(std::uint64_t id) const {
  auto st = safefs::Stat(*root_, archiveRel(id));
  if (st) return S_ISREG(st->st_mode);  // a link in an archive's place is none
  if (support::Is(st.error(), support::NotExist)) return false;
  return Fail(st.error());
}

Error Storage::Delete(const std::string& path) const {
  if (!path.starts_with(rootDir_ + "/")) return Error::New("delete " + path + ": not below " + rootDir_);
  return safefs::RemoveAll(*root_, path.substr(rootDir_.size() + 1));
}

namespace {

// Syncs the archive through fd until its writers have written less than
// kEarlySync bytes during the last sync, then closes fd. The kernel reports
// a failed write-back once, and the commit's own sync may not see it, so a
// failure is left in the file the commit looks at.
void syncWhileWritten(Unsynced& u, std::uint64_t id, int fd, const std::string& archive,
                      const std::shared_ptr<const safefs::Dir>& root, const std::string& failedRel) {
  while (true) {
    int err = earlySyncHook() ? earlySyncHook()(id) : 0;
    if (err == 0 && ::fdatasync(fd) != 0) err = errno;
    // What is on the disk leaves the page cache (see Commit).
    if (err == 0) (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    if (err != 0) {
      std::string text = support::PathError("sync", archive, err).Message();
      (void)safefs::Remove(*root, failedRel);  // made new: nothing in its place is written
      if (auto failed = safefs::OpenRegular(*root, failedRel, O_WRONLY | O_CREAT | O_EXCL, 0666))
        (void)writeAll(failed->get(), text.data(), text.size(), failedRel);  // the commit fails either way
    }
    std::unique_lock lock(u.mu);
    if (err != 0 || u.bytes < kEarlySync) {
      ::close(fd);
      u.syncing = false;
      u.done.notify_all();
      return;
    }
    u.bytes = 0;
  }
}

}  // namespace

void Storage::syncEarly(std::uint64_t id, int fd, std::size_t n) const {
  Unsynced& u = unsynced(id);
  int syncFd = -1;
  {
    std::lock_guard lock(u.mu);
    if (u.id != id) {
      // Another archive of the stripe is being synced: the bytes of this
      // one wait for its commit's sync.
      if (u.syncing) return;
      u.id = id;
      u.bytes = 0;
    }
    u.bytes += static_cast<std::int64_t>(n);
    if (u.syncing || u.bytes < kEarlySync) return;
    syncFd = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (syncFd < 0) return;
    u.syncing = true;
    u.bytes = 0;
  }
  std::string archive = filename(id);
  std::string failedRel = tempRel(id) + "/" + std::string(kSyncFailed);
  try {
    std::thread([&u, id, syncFd, archive, root = root_, failedRel] {
      syncWhileWritten(u, id, syncFd, archive, root, failedRel);
    }).detach();
  } catch (const std::system_error&) {
    syncWhileWritten(u, id, syncFd, archive, root_, failedRel);
  }
}

namespace {

// The blocks of one chunk on their way to the file: the receiving thread
// fills a free block while the chunk's writer thread puts the full ones in
// place, so that the connection goes on being read while a write waits for
// the archive's other writers or for the disk. Once a write failed, the
// blocks after it are dropped unwritten and its error kept.
class BlockQueue {
 public:
  struct Block {
    BlockBuffer buf;
    std::size_t n = 0;
    std::int64_t at = 0;
  };

  explicit BlockQueue(Storage::Blocks& buffers) {
    for (Block& b : blocks_) {
      b.buf.Take(buffers);
      free_.push_back(&b);
    }
  }
  bool allocated() const {
    return std::ranges::all_of(blocks_, [](const Block& b) { return b.buf.get() != nullptr; });
  }
  // A block to fill, once one is free; none once a write has failed.
  Block* TakeFree() {
    std::unique_lock lock(mu_);
    changed_.wait(lock, [&] { return !free_.empty() || error_; });
    if (error_) return nullptr;
    Block* b = free_.back();
    free_.pop_back();
    return b;
  }
  // A block taken and not filled.
  void GiveBack(Block* b) {
    std::lock_guard lock(mu_);
    free_.push_back(b);
    changed_.notify_all();
  }
  void Put(Block* b) {
    std::lock_guard lock(mu_);
    full_.push_back(b);
    changed_.notify_all();
  }
  // No more blocks come: Drain returns once the queued ones are done.
  void Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    changed_.notify_all();
  }
  // Puts each full block in place through write, in order, until the
  // queue is closed and empty.
  void Drain(const std::function<Error(const Block&)>& write) {
    while (true) {
      Block* b = nullptr;
      bool failed = false;
      {
        std::unique_lock lock(mu_);
        changed_.wait(lock, [&] { return !full_.empty() || closed_; });
        if (full_.empty()) return;
        b = full_.front();
        full_.pop_front();
        failed = error_.has_value();
      }
      Error err = failed ? Error() : write(*b);
      std::lock_guard lock(mu_);
      if (err && !error_) error_ = std::move(err);
      free_.push_back(b);
      changed_.notify_all();
    }
  }
  std::optional<Error> error() {
    std::lock_guard lock(mu_);
    return error_;
  }

 private:
  static constexpr std::size_t kDepth = 4;
  std::array<Block, kDepth> blocks_;
  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<Block*> free_;    // guarded by mu_
  std::deque<Block*> full_;     // guarded by mu_
  bool closed_ = false;         // guarded by mu_
  std::optional<Error> error_;  // guarded by mu_
};

}  // namespace

Result<std::int64_t> Storage::Write(std::uint64_t id, std::int64_t offset, support::Reader& reader,
                                    std::int64_t length) const {
  if (auto made = safefs::MakeOwn(*root_, tempRel(id), 0755); !made) return Fail(made.error());
  std::string archive = filename(id);
  if (auto made = safefs::MakeOwn(*root_, archiveDirRel(id), 0755); !made) return Fail(made.error());
  // The bytes go straight to their place in the archive being joined; the
  // chunk's file records its length once they are all there, so that the
  // commit only checks and syncs, and a broken upload counts for nothing.
  auto opened = safefs::OpenRegular(*root_, partialRel(id), O_WRONLY | O_CREAT, 0666);
  if (!opened) return Fail(opened.error());
  safefs::Fd owned = std::move(*opened);
  const int fd = owned.get();
  // The writers of one archive wait for each other here, asleep, rather
  // than spinning on the file's lock in the kernel; each block starts for
  // the disk at once, and the early syncs follow, so that the commit's sync
  // finds little left to write.
  auto put = [&](const BlockQueue::Block& b) -> Error {
    {
      std::lock_guard writing(archiveLock(id));
      if (int err = pwriteAll(fd, b.buf.get(), b.n, b.at)) return support::PathError("write", archive, err);
      (void)::sync_file_range(fd, b.at, static_cast<off_t>(b.n), SYNC_FILE_RANGE_WRITE);
    }
    syncEarly(id, fd, b.n);
    return {};
  };
  // The store's buffers go back to it before the write ends.
  Blocks own;
  Blocks& blocks = blocks_ ? *blocks_ : own;
  struct Using {
    Blocks& blocks;
    explicit Using(Blocks& b) : blocks(b) { blocks.Enter(); }
    ~Using() { blocks.Leave(); }
  } inUse{blocks};
  BlockQueue queue(blocks);
  if (!queue.allocated()) return Fail(Error::New("write " + archive + ": out of memory"));
  std::int64_t written = 0;
  // A chunk that fails counts for nothing, also where an earlier try of it
  // was stored, and gives back the room its bytes took: a failed write
  // leaves nothing of it on a full disk. Runs once the writer is done.
  struct DropOnFailure {
    const Storage& store;
    std::uint64_t id;
    std::int64_t offset;
    std::int64_t length;
    const std::int64_t& written;
    bool kept = false;
    ~DropOnFailure() {
      if (kept || written <= 0) return;
      // Bytes past the range were read but never written.
      std::int64_t reached = length >= 0 ? std::min(written, length) : written;
      store.dropChunksOver(id, offset, offset + reached);
      auto partial = safefs::OpenRegular(*store.root_, partialRel(id), O_WRONLY);
      if (!partial) return;
      (void)::fallocate(partial->get(), FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, offset, reached);
    }
  } dropOnFailure{*this, id, offset, length, written};
  std::thread writer;
  try {
    writer = std::thread([&] { queue.Drain(put); });
  } catch (const std::system_error&) {
    // No thread to spare: each block is written once it is read.
  }
  // The writer is done with fd and the blocks before they go, on every path.
  struct JoinWriter {
    BlockQueue& queue;
    std::thread& writer;
    void join() {
      queue.Close();
      if (writer.joinable()) writer.join();
    }
    ~JoinWriter() { join(); }
  } joinWriter{queue, writer};
  while (true) {
    BlockQueue::Block* b = queue.TakeFree();
    if (!b) break;  // a write failed: its error is the answer
    auto n = support::ReadFull(reader, b->buf.get(), kBlock);
    if (!n || *n == 0 || (length >= 0 && written + static_cast<std::int64_t>(*n) > length)) {
      queue.GiveBack(b);
      if (!n) return Fail(n.error());
      written += static_cast<std::int64_t>(*n);
      break;
    }
    b->n = *n;
    b->at = offset + written;
    written += static_cast<std::int64_t>(*n);
    if (writer.joinable()) {
      queue.Put(b);
      continue;
    }
    Error err = put(*b);
    queue.GiveBack(b);
    if (err) return Fail(err);
  }
  joinWriter.join();
  if (auto err = queue.error()) return Fail(*err);
  if (length >= 0 && written != length)
    return Fail(Error::New(
        ErrBadChunk,
        support::gofmt::Sprintf("chunk at %d: the body does not hold the %d bytes of its range", offset, length)));
  if (owned.Close() != 0) return Fail(support::PathError("close", archive, errno));
  std::string name = tempName(id, offset);
  std::string chunk = chunkRel(id, offset);
  std::string part = chunk + "." + std::to_string(::gettid()) + ".part";
  {
    // A name of this thread's, left by a write that died or planted: it goes,
    // and the marker is made new, so that nothing in its place is written.
    (void)safefs::Remove(*root_, part);  // a failure shows in the open
    auto marker = safefs::OpenRegular(*root_, part, O_WRONLY | O_CREAT | O_EXCL, 0666);
    if (!marker) return Fail(marker.error());
    std::string text = std::to_string(written);
    if (Error err = writeAll(marker->get(), text.data(), text.size(), name)) {
      (void)safefs::Remove(*root_, part);  // the write's error is the one to give
      return Fail(err);
    }
  }
  if (Error err = safefs::Rename(*root_, part, *root_, chunk)) {
    (void)safefs::Remove(*root_, part);  // the rename's error is the one to give
    return Fail(err);
  }
  dropOnFailure.kept = true;
  return written;
}

namespace {

// The offset that a chunk file's name gives.
std::int64_t chunkOffset(const std::string& chunk) {
  return std::strtoll(chunk.substr(chunk.size() - 16).c_str(), nullptr, 16);
}

// The length that the chunk file `rel` records, or -1.
std::int64_t chunkLength(const safefs::Dir& root, const std::string& rel) {
  std::string text = readSmall(root, rel);
  std::int64_t length = -1;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), length);
  if (text.empty() || ec != std::errc() || p != text.data() + text.size() || length < 0) return -1;
  return length;
}

}  // namespace

void Storage::dropChunksOver(std::uint64_t id, std::int64_t from, std::int64_t to) const {
  (void)safefs::Remove(*root_, chunkRel(id, from));  // a chunk that stays is read as none
  auto names = chunkNames(id);
  if (!names) return;
  for (const std::string& chunk : *names) {
    const std::string rel = tempRel(id) + "/" + chunk;
    std::int64_t at = chunkOffset(chunk), length = chunkLength(*root_, rel);
    if (length < 0 || (at < to && at + length > from)) (void)safefs::Remove(*root_, rel);  // as above
  }
}

Result<std::int64_t> Storage::checkChunks(std::uint64_t id, const std::vector<std::string>& names) const {
  std::int64_t next = 0;
  for (const std::string& chunk : names) {
    std::int64_t offset = chunkOffset(chunk);
    std::int64_t length = chunkLength(*root_, tempRel(id) + "/" + chunk);
    if (length < 0) return Fail(Error::New("read " + tempDir(id) + "/" + chunk + ": not a chunk record"));
    if (offset > next)
      return Fail(Error::New(ErrBadChunk, support::gofmt::Sprintf("chunks do not join: no bytes %d to %d were uploaded",
                                                                  next, offset - 1)));
    if (offset < next)
      return Fail(Error::New(
          ErrBadChunk,
          support::gofmt::Sprintf("chunks do not join: the chunk at %d overlaps bytes up to %d", offset, next - 1)));
    next = offset + length;
  }
  return next;
}

Result<std::int64_t> Storage::Commit(std::uint64_t id, std::int64_t size) const {
  std::string partial = partialName(id);
  struct RemoveTemp {
    const safefs::Dir& root;
    std::string dir, partial;
    ~RemoveTemp() {
      (void)safefs::RemoveAll(root, dir);  // what stays goes with the entry or the orphans
      if (!partial.empty()) (void)safefs::Remove(root, partial);
    }
  } removeTemp{*root_, tempRel(id), partialRel(id)};

  auto names = chunkNames(id);
  if (!names) return Fail(names.error());
  auto joined = checkChunks(id, *names);
  if (!joined) return Fail(joined.error());
  std::int64_t written = *joined;
  if (size >= 0 && written != size) return Fail(support::gofmt::Errorf("broken file: %v != %v", written, size));
  std::string name = filename(id);
  auto dir = safefs::MakeOwn(*root_, archiveDirRel(id), 0755);
  if (!dir) return Fail(dir.error());
  {
    // An early sync of this archive that still runs ends first: what it
    // found goes into the verdict.
    Unsynced& u = unsynced(id);
    std::unique_lock lock(u.mu);
    u.done.wait(lock, [&] { return !(u.syncing && u.id == id); });
  }
  std::string syncFailed = tempRel(id) + "/" + std::string(kSyncFailed);
  if (safefs::Stat(*root_, syncFailed)) {
    std::string text = readSmall(*root_, syncFailed);
    return Fail(Error::New(!text.empty() ? text : "sync " + name + ": an earlier sync failed"));
  }
  // The archive becomes visible under its name only once it is whole and
  // on the disk: a reader sees no archive or the whole one.
  auto opened = safefs::OpenRegular(*root_, partialRel(id), O_WRONLY | O_CREAT, 0666);
  if (!opened) return Fail(opened.error());
  safefs::Fd owned = std::move(*opened);
  const int out = owned.get();
  if (::ftruncate(out, written) != 0) return Fail(support::PathError("truncate", name, errno));
  if (auto& hook = commitHook()) hook(id, written);
  if (::fdatasync(out) != 0) return Fail(support::PathError("sync", name, errno));
  // An archive is read again by a later job, if ever: once on the disk its
  // pages leave the page cache rather than push out what the jobs on this
  // machine use.
  (void)::posix_fadvise(out, 0, 0, POSIX_FADV_DONTNEED);
  if (owned.Close() != 0) return Fail(support::PathError("close", name, errno));
  if (Error err = safefs::Rename(*root_, partialRel(id), *root_, archiveRel(id))) return Fail(err);
  removeTemp.partial.clear();
  if (::fsync(dir->fd()) != 0) return Fail(support::PathError("sync", dir->path(), errno));
  return written;
}

std::string Storage::partialName(std::uint64_t id) const { return filename(id) + ".partial"; }

void testing::SetEarlySyncHook(std::function<int(std::uint64_t id)> hook) { earlySyncHook() = std::move(hook); }

void testing::SetCommitHook(std::function<void(std::uint64_t id, std::int64_t written)> hook) {
  commitHook() = std::move(hook);
}

void Storage::Serve(support::http::ResponseWriter& w, const support::http::Request& r, std::uint64_t id) const {
  auto fd = safefs::OpenRegular(*root_, archiveRel(id), O_RDONLY);
  if (!fd) {
    // A link, a FIFO or anything else but a regular file in the archive's
    // place is no archive, and is neither followed nor opened.
    const support::Errno* code = support::As<support::Errno>(fd.error());
    if (support::Is(fd.error(), support::NotExist) || support::Is(fd.error(), safefs::NotOwn) ||
        (code && (code->value == ENOTDIR || code->value == EISDIR)))
      return support::http::NotFound(w);
    return support::http::WriteError(w, "500 Internal Server Error", 500);
  }
  support::http::ServeOpenFile(w, r, fd->get(), filename(id));
}

void Storage::Remove(std::uint64_t id) const {
  // What stays is an orphan, which the next collection removes.
  (void)safefs::Remove(*root_, archiveRel(id));
  (void)safefs::Remove(*root_, partialRel(id));
  (void)safefs::RemoveAll(*root_, tempRel(id));
}

}  // namespace vellicor::artifactcache
