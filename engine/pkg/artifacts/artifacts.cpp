#include "engine/pkg/artifacts/artifacts.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <thread>

#include <zlib.h>

#include "engine/pkg/artifacts/testing.h"
#include "engine/pkg/common/context_values.h"
#include "support/http/auth.h"
#include "support/http/http.h"
#include "support/http/router.h"
#include "support/safefs/safefs.h"
#include "support/text/hex.h"
#include "support/text/json.h"
#include "support/text/path.h"

namespace vellicor::artifacts {

namespace http = support::http;
namespace safefs = support::safefs;
using support::Fail;

const support::ErrorKind& ErrNotExist = support::NotExist;

namespace {

class File final : public WritableFile, public support::Reader {
 public:
  File(safefs::Fd fd, std::string path) : fd_(std::move(fd)), path_(std::move(path)) {}
  ~File() override { (void)Close(); }

  Result<std::size_t> Write(std::string_view data) override {
    std::size_t done = 0;
    while (done < data.size()) {
      ssize_t n = ::write(fd_.get(), data.data() + done, data.size() - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        return Fail(support::PathError("write", path_, errno));
      }
      done += static_cast<std::size_t>(n);
    }
    return done;
  }
  Result<std::size_t> Read(char* buf, std::size_t size) override {
    while (true) {
      ssize_t n = ::read(fd_.get(), buf, size);
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno != EINTR) return Fail(support::PathError("read", path_, errno));
    }
  }
  Error Close() override { return fd_.Close() == 0 ? Error() : support::PathError("close", path_, errno); }
  int fd() const { return fd_.get(); }

 private:
  safefs::Fd fd_;
  std::string path_;
};

// The path below `baseDir` that `path` names ("" for the base directory
// itself); a path outside it is the error.
Result<std::string> belowBase(const std::string& baseDir, const std::string& path) {
  const std::string base = support::text::CleanPath(baseDir), clean = support::text::CleanPath(path);
  if (!support::text::PathWithin(base, clean))
    return Fail(Error::New(safefs::NotOwn, "refusing " + path + ": it lies outside " + baseDir));
  if (clean == base) return std::string();
  return clean.substr(base == "." ? 0 : base == "/" ? 1 : base.size() + 1);
}

// The temporary file `rel` below the base directory, to write from
// `offset` on: made new, `size` bytes long when `size` is 0 or more, else
// the one made before, which is written only while it has no other name
// (a file of elsewhere linked into its place is not written).
Result<std::unique_ptr<WritableFile>> openForWriting(const safefs::Dir& root, const std::string& baseDir,
                                                     const std::string& path, std::int64_t offset, std::int64_t size,
                                                     bool fresh) {
  auto rel = belowBase(baseDir, path);
  if (!rel) return Fail(rel.error());
  auto fd = safefs::OpenRegular(root, *rel, fresh ? O_RDWR | O_CREAT | O_EXCL : O_RDWR, 0644, 0777);
  if (!fd) return Fail(fd.error());
  auto file = std::make_unique<File>(std::move(*fd), path);
  if (size >= 0 && ::ftruncate(file->fd(), size) != 0) return Fail(support::PathError("truncate", path, errno));
  if (::lseek(file->fd(), offset, SEEK_SET) < 0) return Fail(support::PathError("seek", path, errno));
  return std::unique_ptr<WritableFile>(std::move(file));
}

// Copies a reader into a writer and gives the number of bytes; with a
// `limit` of 0 or more, a reader that gives more stops the copy there.
// A failed read is also put into `readErr` when given, to tell it from a
// failed write.
Result<std::int64_t> copy(support::Reader& from, support::Writer& to, std::int64_t limit = -1,
                          Error* readErr = nullptr) {
  std::vector<char> buf(256 * 1024);
  std::int64_t total = 0;
  while (true) {
    auto n = from.Read(buf.data(), buf.size());
    if (!n) {
      if (readErr) *readErr = n.error();
      return Fail(n.error());
    }
    if (*n == 0) return total;
    if (limit >= 0 && total + static_cast<std::int64_t>(*n) > limit) return total + static_cast<std::int64_t>(*n);
    if (auto w = to.Write(std::string_view(buf.data(), *n)); !w) return Fail(w.error());
    total += static_cast<std::int64_t>(*n);
  }
}

void writeJSON(http::ResponseWriter& w, const std::string& json) { (void)w.Write(json); }

// A refused request: the status and a ResponseMessage saying why.
void refuse(http::ResponseWriter& w, int status, std::string_view message) {
  w.WriteHeader(status);
  writeJSON(w, "{\"message\":" + support::text::QuoteJSON(message) + "}");
}

// The answer to a file or directory that cannot be read, naming it as the
// client did (`name`): 404 when it is not there, or is nothing that is
// served (a link, a FIFO, a socket, a device).
void readFailed(http::ResponseWriter& w, const std::string& name, const Error& err) {
  const support::Errno* code = support::As<support::Errno>(err);
  bool missing =
      Is(err, ErrNotExist) || (code && (code->value == ENOTDIR || code->value == EISDIR)) || Is(err, safefs::NotOwn);
  if (missing) return refuse(w, 404, name + ": not found");
  refuse(w, 500, name + ": cannot be read" + (code ? ": " + support::ErrnoText(code->value) : std::string()));
}

std::string successMessage() { return R"({"message":"success"})"; }

// Whether a path lies in the folder of the servers' temporary files.
bool inUploadsFolder(const std::string& baseDir, std::string_view path) {
  return support::text::PathWithin(support::text::JoinPath(baseDir, uploadsFolder), path);
}

// Every file under root in lexical order, as slash-separated paths
// relative to root. A directory below root that cannot be read is skipped,
// and so is the folder of uploads in progress under baseDir.
Error walkFiles(ReadFS& fsys, const std::string& baseDir, const std::string& root, std::vector<std::string>& out) {
  auto isDir = fsys.IsDir(root);
  if (!isDir) return isDir.error();
  if (!*isDir) {
    out.push_back(".");
    return {};
  }
  auto top = fsys.ReadDir(root);
  if (!top) return top.error();
  std::function<void(const std::string&, const std::vector<DirEntry>&)> walk =
      [&](const std::string& rel, const std::vector<DirEntry>& entries) {
        for (const DirEntry& e : entries) {
          std::string childRel = rel.empty() ? e.name : rel + "/" + e.name;
          if (!e.isDir) {
            out.push_back(childRel);
            continue;
          }
          if (inUploadsFolder(baseDir, root + "/" + childRel)) continue;
          auto sub = fsys.ReadDir(root + "/" + childRel);
          if (sub) walk(childRel, *sub);
        }
      };
  walk("", *top);
  return {};
}

// How long a file upload that sent nothing holds its file: longer than a
// client waits between the parts of a file and before its retries, short
// enough for a job run again after a failed upload.
std::atomic<std::chrono::milliseconds::rep> uploadIdleMs{std::chrono::milliseconds(std::chrono::minutes(1)).count()};
std::chrono::milliseconds uploadIdle() { return std::chrono::milliseconds(uploadIdleMs.load()); }

}  // namespace

void testing::SetUploadIdle(std::chrono::milliseconds idle) { uploadIdleMs.store(idle.count()); }

std::string safeResolve(std::string_view baseDir, std::string_view relPath) {
  return support::text::JoinPath(baseDir, support::text::CleanPath("/" + std::string(relPath)));
}

namespace {

// A name from a request below the base directory, cleaned as safeResolve
// cleans it, without its leading slash: "" for the base directory itself.
std::string relName(std::string_view name) { return support::text::CleanPath("/" + std::string(name)).substr(1); }

}  // namespace

readWriteFSImpl::readWriteFSImpl(std::string baseDir) : baseDir_(std::move(baseDir)) {
  auto made = safefs::MakeRoot(baseDir_, 0777);
  if (made) {
    base_ = std::move(*made);
  } else {
    baseError_ = made.error();
  }
}

Result<const safefs::Dir*> readWriteFSImpl::base() const {
  if (!base_) return Fail(baseError_ ? baseError_ : Error::New("no base directory " + baseDir_));
  return &base_;
}

Result<std::unique_ptr<WritableFile>> readWriteFSImpl::OpenWritable(const std::string& path) {
  auto root = base();
  if (!root) return Fail(root.error());
  return openForWriting(**root, baseDir_, path, 0, -1, true);
}

Result<std::unique_ptr<WritableFile>> readWriteFSImpl::OpenAt(const std::string& path, std::int64_t offset,
                                                              std::int64_t size) {
  auto root = base();
  if (!root) return Fail(root.error());
  return openForWriting(**root, baseDir_, path, offset, size, size >= 0);
}

Result<std::unique_ptr<support::Reader>> readWriteFSImpl::Open(const std::string& path) {
  auto rel = belowBase(baseDir_, path);
  if (!rel) return Fail(rel.error());
  auto root = base();
  if (!root) return Fail(root.error());
  auto fd = safefs::OpenRegular(**root, *rel, O_RDONLY);
  if (!fd) return Fail(fd.error());
  return std::unique_ptr<support::Reader>(std::make_unique<File>(std::move(*fd), path));
}

Result<std::vector<DirEntry>> readWriteFSImpl::ReadDir(const std::string& path) {
  auto rel = belowBase(baseDir_, path);
  if (!rel) return Fail(rel.error());
  auto root = base();
  if (!root) return Fail(root.error());
  auto dir = safefs::OpenBelow(**root, *rel);
  if (!dir) return Fail(dir.error());
  auto names = safefs::Names(*dir);
  if (!names) return Fail(names.error());
  std::vector<DirEntry> entries;
  for (std::string& name : *names) {
    struct stat st {};
    if (::fstatat(dir->fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;  // gone meanwhile
    if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode)) continue;  // a link, a FIFO, a socket, a device
    entries.push_back({std::move(name), S_ISDIR(st.st_mode)});
  }
  std::ranges::sort(entries, {}, &DirEntry::name);
  return entries;
}

Result<bool> readWriteFSImpl::IsDir(const std::string& path) {
  auto rel = belowBase(baseDir_, path);
  if (!rel) return Fail(rel.error());
  auto root = base();
  if (!root) return Fail(root.error());
  if (rel->empty()) return true;
  auto st = safefs::Stat(**root, *rel);
  if (!st) return Fail(st.error());
  if (S_ISDIR(st->st_mode)) return true;
  if (S_ISREG(st->st_mode)) return false;
  return Fail(safefs::NotRegular(path, st->st_mode));
}

namespace {

// The longest record of run folders read.
constexpr std::size_t kMostRecord = 1 << 20;

// How long a dropped upload is remembered: past any client's retries.
constexpr auto kLostKept = std::chrono::hours(1);
constexpr std::size_t kMaxCreateBody = 1 << 20;

bool hasNul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

// The run that a request names: the first element of the path below the
// base directory that it reaches.
using RunOf = std::string (*)(http::Request&);

std::string firstName(std::string_view rel) {
  std::string clean = support::text::CleanPath("/" + std::string(rel)).substr(1);
  return clean.substr(0, clean.find('/'));
}
std::string runParam(http::Request& r) { return r.Param("runId"); }
std::string containerRun(http::Request& r) {
  return firstName(support::text::JoinPath(r.Param("container"), r.Query("itemPath").value_or("")));
}
std::string fileRun(http::Request& r) { return firstName(r.Param("path")); }

// Lets only requests with an accepted bearer token through, for the run
// that the tokens were issued for: a job reaches no other run's folder,
// nor anything else of the base directory. Past it, the run a request
// names is the site's, a number: the handlers need not look at it again.
http::Handler guarded(std::shared_ptr<const Site> site, RunOf runOf, http::Handler handler) {
  return [site = std::move(site), runOf, handler = std::move(handler)](http::Request& r, http::ResponseWriter& w) {
    if (!site->tokens || !site->tokens->Authorizes(r)) {
      // A stranger holds nothing: not its connection, nor the time to read its body.
      w.CloseAfterAnswer();
      w.Header().Set("WWW-Authenticate", "Bearer");
      return refuse(w, 401, "unauthorized");
    }
    w.Trust();
    if (std::string run = runOf(r); site->runID.empty() || run != site->runID) {
      if (hasNul(run)) return refuse(w, 400, "names may not hold a NUL byte");
      return refuse(w, 403, "run " + run + ": this job's token reaches run " + site->runID + " only");
    }
    handler(r, w);
  };
}

// The parts of "bytes START-END/TOTAL". The total is needed, since a file
// is whole once all of its bytes have arrived. An empty file comes as
// "bytes 0--1/0".
struct ContentRange {
  std::int64_t start = 0, end = 0, total = -1;
  std::int64_t length() const { return end - start + 1; }
};

std::optional<ContentRange> parseContentRange(std::string_view s) {
  if (s == "bytes 0--1/0") return ContentRange{0, -1, 0};
  if (!s.starts_with("bytes ")) return std::nullopt;
  s.remove_prefix(6);
  auto number = [](std::string_view t, std::int64_t* v) {
    auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), *v);
    return !t.empty() && ec == std::errc() && p == t.data() + t.size() && *v >= 0;
  };
  size_t dash = s.find('-'), slash = s.find('/');
  if (dash == std::string_view::npos || slash == std::string_view::npos || slash < dash) return std::nullopt;
  ContentRange r;
  if (!number(s.substr(0, dash), &r.start) || !number(s.substr(dash + 1, slash - dash - 1), &r.end) || r.end < r.start)
    return std::nullopt;
  if (!number(s.substr(slash + 1), &r.total) || r.total <= r.end) return std::nullopt;
  return r;
}

// Why the file system cannot take the path (a name in it longer than
// NAME_MAX bytes, or the whole longer than PATH_MAX), or empty.
std::string nameTooLong(std::string_view path) {
  if (path.size() >= PATH_MAX) return "the path is longer than " + std::to_string(PATH_MAX - 1) + " bytes";
  for (std::size_t at = 0; at <= path.size();) {
    std::size_t slash = std::min(path.find('/', at), path.size());
    if (slash - at > NAME_MAX) return "a name in the path is longer than " + std::to_string(NAME_MAX) + " bytes";
    at = slash + 1;
  }
  return {};
}

const support::ErrorKind ErrNotGzip("not gzip data");
// A file that another upload of its artifact stored first.
const support::ErrorKind ErrKeptAnother("kept another upload's file");

// Writes the decoded content of the gzip file `from` of `dir` (one or more
// members) into its new file `to`.
Error gunzipFile(const safefs::Dir& dir, const std::string& from, const std::string& to) {
  auto in = safefs::OpenRegular(dir, from, O_RDONLY);
  if (!in) return in.error();
  File source(std::move(*in), dir.Shown(from));
  auto out = safefs::OpenRegular(dir, to, O_WRONLY | O_CREAT | O_EXCL, 0644);
  if (!out) return out.error();
  File sink(std::move(*out), dir.Shown(to));
  z_stream z{};
  if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK) return Error::New("decode gzip data: out of memory");
  struct End {
    z_stream& z;
    ~End() { inflateEnd(&z); }
  } end{z};
  std::vector<char> inBuf(256 * 1024), outBuf(256 * 1024);
  bool inMember = false;
  while (true) {
    auto n = source.Read(inBuf.data(), inBuf.size());
    if (!n) return n.error();
    if (*n == 0) break;
    z.next_in = reinterpret_cast<Bytef*>(inBuf.data());
    z.avail_in = static_cast<uInt>(*n);
    while (z.avail_in > 0) {
      if (!inMember) inflateReset(&z);
      inMember = true;
      z.next_out = reinterpret_cast<Bytef*>(outBuf.data());
      z.avail_out = static_cast<uInt>(outBuf.size());
      int rc = inflate(&z, Z_NO_FLUSH);
      if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR)
        return Error::New(ErrNotGzip, std::string("the body is not gzip data: ") + (z.msg ? z.msg : "bad data"));
      std::size_t got = outBuf.size() - z.avail_out;
      if (got > 0) {
        if (auto w = sink.Write(std::string_view(outBuf.data(), got)); !w) return w.error();
      }
      if (rc == Z_STREAM_END) inMember = false;
      if (rc == Z_BUF_ERROR && got == 0) break;
    }
  }
  if (inMember) return Error::New(ErrNotGzip, "the body is not gzip data: it ends inside a gzip stream");
  return sink.Close();
}

// The folder of one server's temporary files: <base>/.vellicor-uploads/
// followed by a generated name, made at the server's first upload and
// locked (flock) while the server lives, and removed with what it holds
// when the server goes. A folder there whose lock is free is one of a
// server that ended without removing it. Being under the base directory,
// a file in it takes its place in the tree by a rename. The folder of
// folders must be a directory of the runner's user, never a link: a link
// there (a cloned repository may carry one) is refused, and nothing is
// made, locked or removed through it.
class WorkFolder {
 public:
  explicit WorkFolder(std::string baseDir) : baseDir_(std::move(baseDir)) {}
  WorkFolder(const WorkFolder&) = delete;
  WorkFolder& operator=(const WorkFolder&) = delete;
  ~WorkFolder() {
    if (!own_) return;
    (void)safefs::RemoveAll(parent_, name_);  // what stays is removed by the next start
    own_ = safefs::Dir();
    lock_.reset();  // the lock goes once the folder is gone
    // The folder of folders goes once no other server has a folder there.
    (void)::unlinkat(root_.fd(), std::string(uploadsFolder).c_str(), AT_REMOVEDIR);
  }

  // A new name in the folder, which is made on first use, as a path (for
  // the file system of the uploads) and as the name in dir(). Not
  // thread-safe.
  Result<std::pair<std::string, std::string>> NewName() {
    if (!own_) {
      if (Error err = make()) return Fail(err);
    }
    std::string name = std::to_string(++count_);
    return std::make_pair(own_.Shown(name), name);
  }
  // The folder, once made.
  const safefs::Dir& dir() const { return own_; }
  // The base directory, once the folder is made.
  const safefs::Dir& root() const { return root_; }

  // Removes the folders under baseDir of servers that ended: their lock is
  // free. Nothing else under baseDir is looked at, and nothing is followed:
  // a folder of folders that is a link, or another user's, is the error.
  static Error RemoveDead(const std::string& baseDir) {
    auto root = safefs::OpenRoot(baseDir);
    if (!root) return {};  // no base directory yet: nothing to remove
    auto parent = safefs::OpenOwn(*root, uploadsFolder);
    if (!parent) return Is(parent.error(), ErrNotExist) ? Error() : parent.error();
    auto names = safefs::Names(*parent);
    if (!names) return names.error();
    Error failed;
    for (const std::string& name : *names) {
      auto dead = safefs::OpenOwn(*parent, name);
      if (!dead) continue;  // a link, a file or another user's: not a server's folder
      if (::flock(dead->fd(), LOCK_EX | LOCK_NB) != 0) continue;
      if (Error err = safefs::RemoveAll(*parent, name); err && !failed) failed = err;
    }
    (void)::unlinkat(root->fd(), std::string(uploadsFolder).c_str(), AT_REMOVEDIR);  // others may still use it
    return failed;
  }

 private:
  Error make() {
    auto root = safefs::MakeRoot(baseDir_, 0777);
    if (!root) return root.error();
    Error last;
    // A server that removes the folder of folders between the steps makes
    // the next try.
    for (int attempt = 0; attempt < 3; ++attempt) {
      auto parent = safefs::MakeOwn(*root, uploadsFolder, 0755);
      if (!parent) return parent.error();
      auto own = safefs::Claim(*parent, {.prefix = "", .hexDigits = 12, .folder = true, .mode = 0700});
      if (!own) {
        last = own.error();
        continue;
      }
      root_ = std::move(*root);
      parent_ = std::move(*parent);
      own_ = std::move(own->folder);
      lock_ = std::move(own->lock);
      name_ = std::move(own->name);
      return {};
    }
    return last;
  }

  std::string baseDir_;
  safefs::Dir root_;    // the base directory
  safefs::Dir parent_;  // the folder of folders
  safefs::Dir own_;     // this server's folder
  safefs::Fd lock_;     // its lock
  std::string name_;    // its name in parent_
  std::uint64_t count_ = 0;
};

// Where an upload goes: the file's full path (which names its upload),
// its path below the base directory, and, below the base directory too,
// the folder of its artifact (the run's folder and the artifact's name)
// and the run's folder.
struct Destination {
  std::string target;
  std::string rel;
  std::string artifact;
  std::string run;
};

// The file uploads in progress. Each file is written under a temporary
// name by one writer (the upload session that began it) and one request at
// a time; it takes its own name once every byte of it has arrived. Files
// of one artifact may be written by several sessions at once. An upload
// that the server drops (it sent nothing for a while, or a write failed)
// is remembered for a while as lost: its later parts are refused and the
// finishing call of its artifact names it. The temporary files of uploads
// that did not finish go when the state goes. An artifact that was there
// before this server stored anything in it belongs to an earlier run: it is
// never written into, so that no run replaces another's.
class UploadState {
 public:
  // What a request writes into, or why it may not.
  struct Slot {
    std::string temp{};
    bool fresh = false;   // the temporary file is new: write it from scratch
    bool stored = false;  // the part is a retry of one of a file just made whole
    int status = 0;       // refused with this status and why
    std::string refused{};
  };
  // How a request on a file ended.
  enum class Outcome { Stored, BodyFailed, WriteFailed };

  // The temporary files live in a folder of this server's own under
  // baseDir; those that dead servers left there go now (what stopped that
  // is SweepError).
  explicit UploadState(const std::string& baseDir)
      : baseDir_(baseDir), folder_(baseDir), sweepError_(WorkFolder::RemoveDead(baseDir)) {}
  UploadState(const UploadState&) = delete;
  UploadState& operator=(const UploadState&) = delete;

  const Error& SweepError() const { return sweepError_; }
  // Where the refusals of artifacts of earlier runs are told; set before
  // the first request.
  void SetWarn(std::function<void(const std::string&)> warn) { warn_ = std::move(warn); }

  // Begins a request on the file `to.target` (`item` as the client named
  // it) for the session; `range` is the part it carries (none: the whole
  // file). With `decode`, the file's bytes are gzip data that is decoded
  // once the file is whole.
  Slot Begin(const Destination& to, const std::string& item, const std::string& session,
             const std::optional<ContentRange>& range, bool decode) {
    std::lock_guard lock(mu_);
    auto now = std::chrono::steady_clock::now();
    sweep(now);
    std::int64_t total = range ? range->total : -1;
    bool continues = range && range->start > 0;
    if (keptForAnother(to.target, session)) return {.status = 409, .refused = keptRefusal()};
    auto it = files_.find(to.target);
    if (it != files_.end()) {
      FileUpload& f = it->second;
      if (f.busy) return {.status = 409, .refused = "is being uploaded by another request"};
      if (!http::EqualConstantTime(f.session, session))
        return {.status = 409, .refused = "is being uploaded by another job"};
      if (total < 0 || f.total != total) {
        (void)safefs::Remove(folder_.dir(), f.leaf);  // gone is fine
        files_.erase(it);
        it = files_.end();
      }
    } else if (continues) {
      if (auto done = finished_.find(to.target); done != finished_.end() &&
                                                 http::EqualConstantTime(done->second.session, session) &&
                                                 done->second.total == total)
        return {.stored = true};
      if (lost_.contains(to.target))
        return {.status = 409,
                .refused = "is no longer being uploaded: the server dropped the parts it had (the upload sent "
                           "nothing for a while, or a write failed); upload the file again from its start"};
    }
    bool fresh = it == files_.end();
    if (fresh) {
      auto temp = folder_.NewName();
      if (!temp) return cannotStore(temp.error(), uploadsFolder);
      if (Slot refused = claim(to); refused.status != 0) return refused;
      lost_.erase(to.target);
      finished_.erase(to.target);
      it = files_
               .emplace(to.target, FileUpload{.session = session,
                                              .item = item,
                                              .temp = std::move(temp->first),
                                              .leaf = std::move(temp->second),
                                              .to = to,
                                              .total = total,
                                              .decode = decode})
               .first;
    }
    it->second.busy = true;
    it->second.used = now;
    return {.temp = it->second.temp, .fresh = fresh};
  }

  // Ends the request begun on `target`. A stored range counts; once the
  // file is whole, it takes its own name. A failed write drops the upload.
  // A failure to rename is returned.
  Error End(const std::string& target, Outcome outcome, std::optional<ContentRange> stored) {
    std::unique_lock lock(mu_);
    auto it = files_.find(target);
    if (it == files_.end()) return {};
    FileUpload& f = it->second;
    f.busy = false;
    f.used = std::chrono::steady_clock::now();
    if (outcome == Outcome::WriteFailed) {
      drop(it);
      return {};
    }
    if (outcome != Outcome::Stored) return {};
    if (stored->length() > 0) f.have.emplace_back(stored->start, stored->end + 1);
    if (!f.whole()) return {};
    // One upload's file is kept: the first made whole. Another session's
    // upload of it that was under way beside it (under the file's other
    // name, compressed or plain) is told its file is not the one kept.
    if (keptForAnother(target, f.session)) {
      (void)safefs::Remove(folder_.dir(), f.leaf);  // gone is fine
      files_.erase(it);
      return Error::New(ErrKeptAnother, keptRefusal());
    }
    std::string leaf = f.leaf;
    std::string session = f.session;
    Destination to = f.to;
    bool decode = f.decode;
    if (f.total >= 0) finished_[target] = Finished{f.session, f.total, f.used};
    files_.erase(it);
    const std::string file = keptName(target);
    const bool claimed = kept_.emplace(file, session).second;
    lock.unlock();
    // The folders stay open as long as the state: no lock is needed to use them.
    Error err = place(folder_.dir(), leaf, folder_.root(), to.rel, decode);
    lock.lock();
    if (!err) {
      storedRuns_.insert(support::text::JoinPath(baseDir_, to.run));
    } else if (claimed) {
      kept_.erase(file);
    }
    return err;
  }

  // The files under `dir` (an artifact's directory) that were dropped
  // unfinished, as their clients named them.
  std::vector<std::string> LostUnder(const std::string& dir) {
    std::lock_guard lock(mu_);
    sweep(std::chrono::steady_clock::now());
    std::vector<std::string> out;
    for (const auto& [target, l] : lost_) {
      if (target.starts_with(dir + "/")) out.push_back(l.item);
    }
    return out;
  }

  // The answer to a file that could not take its place in the artifact
  // `where` (see cannotStore).
  Slot Unplaced(const Error& err, const std::string& where) {
    std::lock_guard lock(mu_);
    return cannotStore(err, where);
  }

  // The folders of the runs that this server stored files in.
  std::vector<std::string> StoredRuns() {
    std::lock_guard lock(mu_);
    return {storedRuns_.begin(), storedRuns_.end()};
  }

 private:
  struct FileUpload {
    std::string session;
    std::string item;
    std::string temp;
    std::string leaf;  // the temporary file's name in the server's folder
    Destination to;
    std::int64_t total = -1;
    bool decode = false;
    // The byte ranges [first, second) stored so far.
    std::vector<std::pair<std::int64_t, std::int64_t>> have{};
    bool busy = false;
    std::chrono::steady_clock::time_point used{};

    bool whole() {
      if (total < 0) return true;
      std::ranges::sort(have);
      std::int64_t next = 0;
      for (const auto& [from, to] : have) {
        if (from > next) break;
        next = std::max(next, to);
      }
      return next >= total;
    }
  };
  struct Finished {
    std::string session;
    std::int64_t total;
    std::chrono::steady_clock::time_point at;
  };
  struct LostUpload {
    std::string item;
    std::chrono::steady_clock::time_point at;
  };

  // Takes the artifact of an upload for this server, unless it is there
  // from before: an earlier run's. Holds mu_; the folder is made.
  Slot claim(const Destination& to) {
    if (mine_.contains(to.artifact)) return {};
    auto there = safefs::Stat(folder_.root(), to.artifact);
    if (!there && !Is(there.error(), ErrNotExist)) return cannotStore(there.error(), to.artifact);
    if (!there) {
      mine_.insert(to.artifact);
      recordRun(to.run);
      return {};
    }
    if (S_ISLNK(there->st_mode)) {
      const std::string shown = support::text::JoinPath(baseDir_, to.artifact);
      return cannotStore(Error::New(safefs::NotOwn, "refusing " + shown + ": it is a symbolic link"), to.artifact);
    }
    if (warn_ && refusedArtifacts_.insert(to.artifact).second)
      warn_("An upload into " + support::text::JoinPath(baseDir_, to.artifact) +
            " was refused: an earlier run stored it, and no run replaces another's");
    return {.status = 409,
            .refused = "is not stored: " + to.artifact +
                       " was stored by an earlier run and is kept as it is; upload under a run id of its own"};
  }

  // Notes the run folder `run` in the base directory's record of run
  // folders, once; a failure is told, and costs only the folder's being
  // copied into workspaces that hold the base directory. Holds mu_.
  void recordRun(const std::string& run) {
    if (!recordedRuns_.insert(run).second) return;
    if (Error err = RecordRun(folder_.root(), run); err && warn_)
      warn_("The artifact store does not note its run folder " + run + ": " + err.Message());
  }

  // The refusal of an upload into `where` (below the base directory) that
  // the file system does not allow. What the runner will not follow or
  // enter (a link, a file, another user's folder) is no failure a retry
  // mends (409), and is told once in the server's log, since clients show
  // no answer's text; other failures are the server's (500). Holds mu_.
  Slot cannotStore(const Error& err, std::string_view where) {
    if (!Is(err, safefs::NotOwn)) return {.status = 500, .refused = "cannot be stored: " + clientText(err)};
    if (warn_ && refusedArtifacts_.insert(std::string(where)).second) warn_("An upload was refused: " + err.Message());
    return {.status = 409, .refused = "cannot be stored: " + clientText(err)};
  }

  // The text of an error for the client, which names paths below the base
  // directory as it does.
  std::string clientText(const Error& err) const {
    std::string text = err.Message();
    for (const std::string& base : {support::text::CleanPath(baseDir_), baseDir_}) {
      for (std::size_t at; (at = text.find(base + "/")) != std::string::npos;) text.erase(at, base.size() + 1);
    }
    return text;
  }

  // The file of an upload's target, compressed or not.
  static std::string keptName(const std::string& target) {
    return target.ends_with(gzipExtension) ? target.substr(0, target.size() - gzipExtension.size()) : target;
  }
  // Whether the file of `target` is another session's, kept. Holds mu_.
  bool keptForAnother(const std::string& target, const std::string& session) const {
    auto kept = kept_.find(keptName(target));
    return kept != kept_.end() && !http::EqualConstantTime(kept->second, session);
  }
  static std::string keptRefusal() {
    return "is not stored: another upload of this artifact stored this file first, and its file is the one kept";
  }

  // Drops an upload with its file, remembering it as lost. Holds mu_.
  void drop(std::map<std::string, FileUpload>::iterator it) {
    (void)safefs::Remove(folder_.dir(), it->second.leaf);  // gone is fine
    lost_[it->first] = LostUpload{it->second.item, std::chrono::steady_clock::now()};
    files_.erase(it);
  }

  // Drops the uploads that sent nothing for a while, and forgets what is
  // long past. Holds mu_.
  void sweep(std::chrono::steady_clock::time_point now) {
    for (auto it = files_.begin(); it != files_.end();) {
      const FileUpload& f = it->second;
      if (f.busy || now - f.used < uploadIdle()) {
        ++it;
        continue;
      }
      drop(it++);
    }
    std::erase_if(finished_, [&](const auto& e) { return now - e.second.at >= uploadIdle(); });
    std::erase_if(lost_, [&](const auto& e) { return now - e.second.at >= kLostKept; });
  }

  // Puts the whole file `leaf` of the folder `temps` in its place `rel`
  // below `root` (decoded first when asked), following no link on the way
  // (a link in the file's own place is replaced); the temporary file goes,
  // whatever the outcome.
  static Error place(const safefs::Dir& temps, std::string leaf, const safefs::Dir& root, const std::string& rel,
                     bool decode) {
    if (decode) {
      std::string decoded = leaf + "d";
      Error err = gunzipFile(temps, leaf, decoded);
      (void)safefs::Remove(temps, leaf);  // gone is fine
      leaf = decoded;
      if (err) {
        (void)safefs::Remove(temps, leaf);
        return err;
      }
    }
    Error err;
    if (auto parent = safefs::MakeBelow(root, support::text::DirPath(rel), 0777); !parent) {
      err = parent.error();
    } else {
      err = safefs::Rename(temps, leaf, root, rel);
    }
    if (err) {
      (void)safefs::Remove(temps, leaf);
      return err;
    }
    // Whatever was put in the temporary file's place while it was written
    // (a link, a FIFO) is not stored.
    auto placed = safefs::Stat(root, rel);
    if (placed && S_ISREG(placed->st_mode)) return {};
    if (placed) (void)safefs::Remove(root, rel);  // it is no file of the upload's
    return placed ? Error::New(safefs::NotOwn, "refusing " + temps.Shown(leaf) +
                                                   ": it was replaced by something else than a regular file")
                  : placed.error();
  }

  const std::string baseDir_;
  std::mutex mu_;
  WorkFolder folder_;                         // guarded by mu_
  std::map<std::string, FileUpload> files_;   // guarded by mu_
  std::map<std::string, Finished> finished_;  // guarded by mu_: files made whole lately
  std::map<std::string, LostUpload> lost_;    // guarded by mu_
  std::set<std::string> mine_;                // guarded by mu_: the artifacts this server writes
  std::set<std::string> refusedArtifacts_;    // guarded by mu_: those refused, told once
  std::set<std::string> storedRuns_;          // guarded by mu_
  // guarded by mu_: each file stored whole (its target without the gzip
  // suffix) and the session whose file it is
  std::map<std::string, std::string> kept_;
  std::set<std::string> recordedRuns_;        // guarded by mu_
  const Error sweepError_;
  std::function<void(const std::string&)> warn_;
};

// The "Name" of an artifact creation body, or empty.
std::string createdName(http::Request& r) {
  std::string body;
  char buf[16384];
  while (body.size() <= kMaxCreateBody) {
    auto n = r.Body().Read(buf, sizeof buf);
    if (!n || *n == 0) break;
    body.append(buf, *n);
  }
  try {
    auto j = nlohmann::json::parse(body);
    if (auto it = j.find("Name"); j.is_object() && it != j.end() && it->is_string()) return it->get<std::string>();
  } catch (const std::exception&) {
    // A body that is not JSON names no artifact; the upload goes on without a session.
  }
  return {};
}

// The answer to a write that failed, naming the file as the client did:
// a full disk is not worth a retry.
void writeFailed(http::ResponseWriter& w, const std::string& item, const Error& err) {
  const support::Errno* code = support::As<support::Errno>(err);
  bool full = code && (code->value == ENOSPC || code->value == EDQUOT);
  refuse(w, full ? 507 : 500,
         item + ": the file could not be stored" + (code ? ": " + support::ErrnoText(code->value) : std::string()));
}

// What storing a request's body came to.
struct Stored {
  UploadState::Outcome outcome;
  std::optional<ContentRange> range{};  // what was stored
};

// Reads the body of a part that is stored already, checking its length.
Stored skipBody(http::Request& r, http::ResponseWriter& w, const ContentRange& range) {
  support::DiscardWriter discard;
  auto copied = copy(r.Body(), discard, range.length());
  if (!copied) return {UploadState::Outcome::BodyFailed};
  if (*copied != range.length()) {
    refuse(w, 400,
           "Content-Range " + r.header.Get("Content-Range") + ": the body does not hold the " +
               std::to_string(range.length()) + " bytes");
    return {UploadState::Outcome::BodyFailed};
  }
  return {UploadState::Outcome::Stored, range};
}

// Stores the request body into the file `temp`: whole, or the range that
// the Content-Range header names at its offset. Gives the range stored (the
// whole body as one range when there is no header), nothing after an
// answer of failure.
Stored storeBody(http::Request& r, http::ResponseWriter& w, WriteFS& fsys, const std::string& item,
                 const std::string& temp, const std::optional<ContentRange>& range, bool fresh) {
  auto file = range ? fsys.OpenAt(temp, range->start, fresh ? range->total : -1) : fsys.OpenWritable(temp);
  if (!file) {
    writeFailed(w, item, file.error());
    return {UploadState::Outcome::WriteFailed};
  }
  std::int64_t want = range ? range->length() : -1;
  Error readErr;
  auto copied = copy(r.Body(), **file, want, &readErr);
  Error closed = (*file)->Close();
  if (!copied) {
    if (readErr) {
      refuse(w, 400, item + ": " + readErr.Message());
      return {UploadState::Outcome::BodyFailed};
    }
    writeFailed(w, item, copied.error());
    return {UploadState::Outcome::WriteFailed};
  }
  if (closed) {
    writeFailed(w, item, closed);
    return {UploadState::Outcome::WriteFailed};
  }
  if (want >= 0 && *copied != want) {
    refuse(w, 400,
           "Content-Range " + r.header.Get("Content-Range") + ": the body does not hold the " + std::to_string(want) +
               " bytes");
    return {UploadState::Outcome::BodyFailed};
  }
  return {UploadState::Outcome::Stored, range ? *range : ContentRange{0, *copied - 1, *copied}};
}

// One PUT of a file or of a part of it.
void storeUpload(http::Request& r, http::ResponseWriter& w, const std::string& baseDir, WriteFS& fsys,
                 UploadState& state) {
  auto item = r.Query("itemPath");
  std::string runID = r.Param("runId");
  if (!item || item->empty()) return refuse(w, 400, "itemPath is missing");
  if (hasNul(*item)) return refuse(w, 400, "names may not hold a NUL byte");
  std::string header = r.header.Get("Content-Range");
  std::optional<ContentRange> range;
  if (!header.empty()) {
    range = parseContentRange(header);
    if (!range) return refuse(w, 400, "Content-Range " + header + ": not a range of bytes");
  }
  std::string run = safeResolve(baseDir, runID);
  std::string target = safeResolve(run, *item);
  std::string name = relName(*item);
  if (name.empty()) return refuse(w, 400, *item + ": the item path names no file");
  // A compressed file is stored under its name with the gzip suffix; where
  // that name would be too long for the file system, it is stored decoded
  // under its own name (and sent as it is).
  bool decode = false;
  if (r.header.Get("Content-Encoding") == "gzip") {
    std::string suffixed = safeResolve(run, *item + std::string(gzipExtension));
    decode = std::filesystem::path(suffixed).filename().string().size() > NAME_MAX;
    if (!decode) {
      target = suffixed;
      name += gzipExtension;
    }
  }
  if (inUploadsFolder(baseDir, target))
    return refuse(w, 400, *item + ": " + std::string(uploadsFolder) + " is kept for the uploads in progress");
  if (std::string why = nameTooLong(target); !why.empty()) return refuse(w, 400, *item + ": " + why);
  const std::string runRel = relName(runID);
  const Destination to{.target = target,
                       .rel = support::text::JoinPath(runRel, name),
                       .artifact = support::text::JoinPath(runRel, name.substr(0, name.find('/'))),
                       .run = runRel};
  auto slot = state.Begin(to, *item, r.Query("session").value_or(""), range, decode);
  if (!slot.refused.empty()) return refuse(w, slot.status, *item + " " + slot.refused);
  if (slot.stored) {
    if (skipBody(r, w, *range).outcome == UploadState::Outcome::Stored) writeJSON(w, successMessage());
    return;
  }
  Stored stored = storeBody(r, w, fsys, *item, slot.temp, range, slot.fresh);
  if (Error err = state.End(target, stored.outcome, stored.range)) {
    if (Is(err, ErrNotGzip)) return refuse(w, 400, *item + ": " + err.Message());
    if (Is(err, ErrKeptAnother)) return refuse(w, 409, *item + " " + err.Message());
    if (Is(err, safefs::NotOwn)) {
      auto refused = state.Unplaced(err, to.artifact);
      return refuse(w, refused.status, *item + " " + refused.refused);
    }
    return writeFailed(w, *item, err);
  }
  if (stored.outcome == UploadState::Outcome::Stored) writeJSON(w, successMessage());
}

// The finishing call of an artifact: success once none of its files was
// dropped unfinished.
void finishArtifact(http::Request& r, http::ResponseWriter& w, const std::string& baseDir, UploadState& state) {
  std::string runID = r.Param("runId");
  std::string name = r.Query("artifactName").value_or("");
  if (hasNul(name)) return refuse(w, 400, "names may not hold a NUL byte");
  std::vector<std::string> lost = state.LostUnder(safeResolve(safeResolve(baseDir, runID), name));
  if (lost.empty()) return writeJSON(w, successMessage());
  std::string files;
  for (const std::string& item : lost) files += (files.empty() ? "" : ", ") + item;
  refuse(w, 409,
         "artifact " + name + " is not whole: the server dropped the unfinished upload of " + files +
             "; upload the artifact again");
}

}  // namespace

namespace {

// Registers the upload routes; gives the state they share.
std::shared_ptr<UploadState> uploadRoutes(http::Router& router, const std::string& baseDir, WriteFS& fsys,
                                          std::shared_ptr<const Site> site) {
  auto state = std::make_shared<UploadState>(baseDir);
  router.Handle("POST", "/_apis/pipelines/workflows/:runId/artifacts",
                guarded(site, runParam, [site](http::Request& r, http::ResponseWriter& w) {
                  std::string runID = r.Param("runId");
                  std::string name = createdName(r);
                  if (hasNul(name)) return refuse(w, 400, "names may not hold a NUL byte");
                  std::string url = site->baseURL + "/upload/" + http::EscapePath(runID);
                  // The session tells the writers of one artifact's files apart.
                  if (!name.empty()) {
                    try {
                      url += "?session=" + support::text::HexEncode(http::RandomBytes(16));
                    } catch (const std::exception& e) {
                      return refuse(w, 500, std::string("make an upload session: ") + e.what());
                    }
                  }
                  writeJSON(w, "{\"fileContainerResourceUrl\":" + support::text::QuoteJSON(url) + "}");
                }));

  router.Handle("PUT", "/upload/:runId",
                guarded(site, runParam, [baseDir, &fsys, state](http::Request& r, http::ResponseWriter& w) {
                  storeUpload(r, w, baseDir, fsys, *state);
                }));

  router.Handle("PATCH", "/_apis/pipelines/workflows/:runId/artifacts",
                guarded(site, runParam, [baseDir, state](http::Request& r, http::ResponseWriter& w) {
                  finishArtifact(r, w, baseDir, *state);
                }));
  return state;
}

}  // namespace

void uploads(http::Router& router, const std::string& baseDir, WriteFS& fsys, std::shared_ptr<const Site> site) {
  (void)uploadRoutes(router, baseDir, fsys, std::move(site));  // the routes hold the state
}

namespace {

// Registers a GET route for HEAD too, which answers as GET does without
// the body.
struct WithHead {
  http::Router& router;
  void Handle(const std::string& method, std::string_view pattern, const http::Handler& handler) {
    router.Handle(method, pattern, handler);
    if (method == "GET") router.Handle("HEAD", pattern, handler);
  }
};

}  // namespace

void downloads(http::Router& routes, const std::string& baseDir, ReadFS& fsys, std::shared_ptr<const Site> site) {
  WithHead router{routes};
  router.Handle("GET", "/_apis/pipelines/workflows/:runId/artifacts",
                guarded(site, runParam, [baseDir, &fsys, site](http::Request& r, http::ResponseWriter& w) {
                  std::string runID = r.Param("runId");
                  std::string run = safeResolve(baseDir, runID);
                  auto entries = fsys.ReadDir(run);
                  // A run that uploaded nothing has no directory yet.
                  if (!entries && !Is(entries.error(), ErrNotExist))
                    return readFailed(w, "run " + runID, entries.error());
                  std::vector<DirEntry> found = entries ? std::move(*entries) : std::vector<DirEntry>();
                  // An artifact shows once one of its files is whole.
                  std::erase_if(found, [&](const DirEntry& e) {
                    std::vector<std::string> files;
                    return inUploadsFolder(baseDir, run + "/" + e.name) ||
                           (e.isDir && (walkFiles(fsys, baseDir, run + "/" + e.name, files) || files.empty()));
                  });
                  std::string url = support::text::QuoteJSON(site->baseURL + "/download/" + http::EscapePath(runID));
                  std::string body = "{\"count\":" + std::to_string(found.size()) + ",\"value\":";
                  if (found.empty()) {
                    body += "null";
                  } else {
                    body += '[';
                    for (size_t i = 0; i < found.size(); ++i) {
                      if (i > 0) body += ',';
                      body += "{\"name\":" + support::text::QuoteJSON(found[i].name) +
                              ",\"fileContainerResourceUrl\":" + url + "}";
                    }
                    body += ']';
                  }
                  writeJSON(w, body + "}");
                }));

  router.Handle("GET", "/download/:container",
                guarded(site, containerRun, [baseDir, &fsys, site](http::Request& r, http::ResponseWriter& w) {
                  std::string itemPath = r.Query("itemPath").value_or("");
                  std::string container = r.Param("container");
                  if (hasNul(itemPath) || hasNul(container)) return refuse(w, 400, "names may not hold a NUL byte");
                  std::string root = safeResolve(baseDir, support::text::JoinPath(container, itemPath));
                  std::vector<std::string> files;
                  Error err = inUploadsFolder(baseDir, root) ? support::PathError("open", root, ENOENT)
                                                             : walkFiles(fsys, baseDir, root, files);
                  if (err) return readFailed(w, support::text::JoinPath(container, itemPath), err);
                  std::string prefix = site->baseURL + "/artifact/" + http::EscapePath(container) + "/" +
                                       http::EscapePath(itemPath) + "/";
                  std::string body = "{\"value\":";
                  if (files.empty()) {
                    body += "null";
                  } else {
                    body += '[';
                    for (size_t i = 0; i < files.size(); ++i) {
                      std::string rel = files[i];
                      if (rel.ends_with(gzipExtension)) rel.resize(rel.size() - gzipExtension.size());
                      if (i > 0) body += ',';
                      body += "{\"path\":" + support::text::QuoteJSON(support::text::JoinPath(itemPath, rel)) +
                              ",\"itemType\":\"file\",\"contentLocation\":" +
                              support::text::QuoteJSON(prefix + http::EscapePath(rel)) + "}";
                    }
                    body += ']';
                  }
                  writeJSON(w, body + "}");
                }));

  router.Handle("GET", "/artifact/*path",
                guarded(site, fileRun, [baseDir, &fsys](http::Request& r, http::ResponseWriter& w) {
                  std::string rel = r.Param("path");
                  if (hasNul(rel)) return refuse(w, 400, "names may not hold a NUL byte");
                  if (rel.starts_with('/')) rel.erase(0, 1);
                  std::string target = safeResolve(baseDir, rel);
                  // The temporary file of an upload is not a file of the artifact yet.
                  if (inUploadsFolder(baseDir, target))
                    return readFailed(w, rel, support::PathError("open", rel, ENOENT));
                  auto file = fsys.Open(target);
                  if (!file) {
                    file = fsys.Open(target + std::string(gzipExtension));
                    if (!file) return readFailed(w, rel, file.error());
                    w.Header().Set("Content-Encoding", "gzip");
                  }
                  if (auto copied = copy(**file, w); !copied) return w.Abort(copied.error().Message());
                }));
}

namespace {

// How long a stopping server waits for the requests in progress.
constexpr auto kShutdownGrace = std::chrono::seconds(5);

// A started server and its two threads: one serves, one waits for the end
// of the server's context and shuts the server down. Stopping joins both;
// the last owner stops it too.
struct Running {
  explicit Running(std::string baseDir) : fsys(std::move(baseDir)) {}
  http::Router router;
  readWriteFSImpl fsys;
  std::shared_ptr<UploadState> state;
  std::shared_ptr<Site> site = std::make_shared<Site>();
  std::unique_ptr<http::Server> server;
  support::CancelFunc cancel;
  std::thread serving, watching;
  std::once_flag stopped;

  ~Running() { stop(); }
  void stop() {
    std::call_once(stopped, [this] {
      if (cancel) cancel();
      if (watching.joinable()) {
        watching.join();
      } else if (server) {
        server->Close();  // the watcher could not be started: nothing else ends the serving
      }
      if (serving.joinable()) serving.join();
    });
  }
};

// The listening socket on addr:port (127.0.0.1 when addr is empty); with
// `freePortWhenTaken`, any free port when that one is taken.
Result<std::shared_ptr<http::Listener>> listen(const support::log::Entry& logger, const std::string& addr,
                                               const std::string& port, bool freePortWhenTaken) {
  std::uint16_t portNumber = 0;
  auto [p, ec] = std::from_chars(port.data(), port.data() + port.size(), portNumber);
  if (port.empty() || ec != std::errc() || p != port.data() + port.size())
    return Fail(Error::New("listen tcp: address " + addr + ":" + port + ": invalid port"));
  std::string host = addr.empty() ? "127.0.0.1" : addr;
  auto listener = http::Listener::Listen(host, portNumber);
  const support::Errno* code = listener ? nullptr : support::As<support::Errno>(listener.error());
  if (freePortWhenTaken && portNumber != 0 && code && code->value == EADDRINUSE) {
    listener = http::Listener::Listen(host, 0);
    if (listener)
      logger.Infof("Port %s is taken, the artifact server listens on port %d instead", port, (*listener)->Port());
  }
  return listener;
}

}  // namespace

Error RecordRun(const safefs::Dir& base, const std::string& run) {
  if (RecordedRuns(base).contains(run)) return {};
  auto fd = safefs::OpenRegular(base, runsRecord, O_WRONLY | O_APPEND | O_CREAT, 0644);
  if (!fd) return fd.error();
  const std::string line = run + "\n";
  if (::write(fd->get(), line.data(), line.size()) != static_cast<ssize_t>(line.size()))
    return support::PathError("write", base.Shown(runsRecord), errno);
  return {};
}

std::set<std::string> RecordedRuns(const safefs::Dir& base) {
  std::set<std::string> runs;
  auto fd = safefs::OpenRegular(base, runsRecord, O_RDONLY);
  if (!fd) return runs;
  std::string text;
  char buf[4096];
  for (ssize_t n; text.size() < kMostRecord && (n = ::read(fd->get(), buf, sizeof buf)) > 0;)
    text.append(buf, static_cast<std::size_t>(n));
  for (std::size_t at = 0; at < text.size();) {
    std::size_t end = text.find('\n', at);
    if (end == std::string::npos) break;  // a line being written
    std::string name = text.substr(at, end - at);
    at = end + 1;
    if (!name.empty() && name.find_first_not_of("0123456789") == std::string::npos) runs.insert(std::move(name));
  }
  return runs;
}

Result<Served> Serve(const support::Context& ctx, std::string artifactPath, std::string addr, std::string port,
                     ServeOptions options) {
  auto [serverCtx, cancel] = support::WithCancel(ctx);
  support::log::Entry logger = common::Logger(ctx);
  if (artifactPath.empty()) return Served{cancel, 0};
  logger.Debugf("Artifacts base path '%s'", artifactPath);
  // The run's folder is named by its number: nothing else of the base
  // directory (a repository's own folders among them) is taken for a run.
  if (options.runID.empty() || options.runID.size() > 20 ||
      options.runID.find_first_not_of("0123456789") != std::string::npos) {
    cancel();
    return Fail(Error::New("the run id " + support::text::QuoteJSON(options.runID) +
                           " is no number: the artifacts of a run are stored in a folder named by its number"));
  }

  auto listener = listen(logger, addr, port, options.freePortWhenTaken);
  if (!listener) {
    cancel();
    return Fail(listener.error());
  }
  std::uint16_t bound = (*listener)->Port();
  logger.Infof("Start server on http://%s:%d", addr, bound);

  auto running = std::make_shared<Running>(artifactPath);
  running->cancel = cancel;
  running->site->tokens = options.tokens;
  running->site->runID = options.runID;
  running->site->baseURL = "http://" + http::JoinHostPort(addr.empty() ? "127.0.0.1" : addr, std::to_string(bound));
  running->state = uploadRoutes(running->router, artifactPath, running->fsys, running->site);
  if (const Error& err = running->state->SweepError())
    logger.Warnf("The upload folders of servers that ended are left as they are: %v", err);
  running->state->SetWarn([logger](const std::string& text) { logger.Warn(text); });
  downloads(running->router, artifactPath, running->fsys, running->site);
  http::ServerOptions serverOptions = http::ServerOptionsFor(options.maxConnections, options.readBodyTimeout);
  serverOptions.warn = [logger](const std::string& text) { logger.Warn(text); };
  running->server = std::make_unique<http::Server>(running->router.AsHandler(), serverOptions);

  http::Server* server = running->server.get();
  running->serving = std::thread([server, logger, listener = *listener] {
    try {
      Error err = server->Serve(listener);
      if (err && !Is(err, http::ServerClosedKind)) logger.Errorf("artifact server: %v", err);
    } catch (const std::exception& e) {
      logger.Errorf("artifact server: %v", e.what());
    } catch (...) {
      logger.Errorf("artifact server: %v", "unknown failure");
    }
  });
  running->watching = std::thread([server, logger, serverCtx = serverCtx, ctx] {
    try {
      serverCtx.Wait();
      auto [grace, done] = support::WithTimeout(ctx, kShutdownGrace);
      if (Error err = server->Shutdown(grace)) {
        logger.Errorf("Failed shutdown gracefully - force shutdown: %v", err);
        server->Close();
      }
      done();
    } catch (...) {
      server->Close();
    }
  });
  return Served{[running] { running->stop(); }, bound, [running] { return running->state->StoredRuns(); }};
}

}  // namespace vellicor::artifacts
