#include "support/safefs/safefs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/file.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <thread>
#include <utility>

#include "support/text/hex.h"
#include "support/text/path.h"

namespace vellicor::support::safefs {

const ErrorKind NotOwn("not a folder of the program's own");

Fd::Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}

Fd& Fd::operator=(Fd&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

Fd::~Fd() {
  if (fd_ >= 0) ::close(fd_);
}

int Fd::release() { return std::exchange(fd_, -1); }

void Fd::reset(int fd) {
  if (fd_ >= 0 && fd_ != fd) ::close(fd_);
  fd_ = fd;
}

int Fd::Close() {
  const int fd = release();
  return fd >= 0 ? ::close(fd) : 0;
}

std::string Dir::Shown(std::string_view rel) const { return rel.empty() ? path_ : text::JoinPath(path_, rel); }

namespace {

constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// The names of a relative path; ".." is refused, so that nothing climbs
// out of the directory it is relative to.
Result<std::vector<std::string>> splitRel(std::string_view rel, std::string_view shownBase) {
  std::vector<std::string> parts;
  std::size_t at = 0;
  while (at <= rel.size()) {
    std::size_t slash = rel.find('/', at);
    if (slash == std::string_view::npos) slash = rel.size();
    std::string_view part = rel.substr(at, slash - at);
    if (part == "..")
      return Fail(Error::New(NotOwn, "refusing " + std::string(shownBase) + "/" + std::string(rel) +
                                         ": it climbs out of " + std::string(shownBase)));
    if (!part.empty() && part != ".") parts.emplace_back(part);
    at = slash + 1;
  }
  return parts;
}

Error refusal(const std::string& shown, std::string_view why) {
  return Error::New(NotOwn, "refusing " + shown + ": " + std::string(why));
}

// Why `name` in `dir`, which could not be opened as a directory (ELOOP or
// ENOTDIR), is no folder to enter.
Error notAFolder(int dir, const std::string& name, const std::string& shown) {
  struct stat st {};
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
    return refusal(shown, "it is a symbolic link");
  return refusal(shown, "it is not a directory");
}

Error checkOwner(int fd, const std::string& shown) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return PathError("stat", shown, errno);
  const uid_t me = ::geteuid();
  if (st.st_uid != me)
    return refusal(shown, "it belongs to user " + std::to_string(st.st_uid) + ", not to user " + std::to_string(me) +
                              ", who runs this program");
  return {};
}

// The folder `name` in `dir`, made first when missing and `make` is set.
Result<Fd> enter(int dir, const std::string& name, const std::string& shown, bool make, mode_t mode, bool own) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    Fd fd(::openat(dir, name.c_str(), kDirFlags));
    if (fd) {
      if (own) {
        if (Error err = checkOwner(fd.get(), shown)) return Fail(err);
      }
      return fd;
    }
    const int err = errno;
    if (err == ELOOP || err == ENOTDIR) return Fail(notAFolder(dir, name, shown));
    if (err != ENOENT || !make) return Fail(PathError("open", shown, err));
    if (::mkdirat(dir, name.c_str(), mode) != 0 && errno != EEXIST) return Fail(PathError("mkdir", shown, errno));
  }
  return Fail(PathError("open", shown, ENOENT));
}

Result<Dir> walk(const Dir& parent, std::string_view rel, bool make, mode_t mode, bool own) {
  auto parts = splitRel(rel, parent.path());
  if (!parts) return Fail(parts.error());
  if (parts->empty()) {
    Fd again(::openat(parent.fd(), ".", kDirFlags));
    if (!again) return Fail(PathError("open", parent.path(), errno));
    return Dir(std::move(again), parent.path());
  }
  // The first hop is taken from the parent's own descriptor.
  Fd cur;
  std::string shown = parent.path();
  for (const std::string& part : *parts) {
    shown = text::JoinPath(shown, part);
    auto next = enter(cur ? cur.get() : parent.fd(), part, shown, make, mode, own);
    // A missing folder on the way is told as the whole path missing.
    if (!next && Is(next.error(), NotExist)) return Fail(PathError("open", parent.Shown(rel), ENOENT));
    if (!next) return Fail(next.error());
    cur = std::move(*next);
  }
  return Dir(std::move(cur), std::move(shown));
}

// The directory that holds the last name of `rel`, and that name. A name
// of the root itself needs no folder opened: the root is that directory.
struct parentOf {
  const Dir* root;
  Dir below;  // the folder opened on the way, when there is one
  std::string leaf;
  const Dir& dir() const { return below ? below : *root; }
};
Result<parentOf> openParent(const Dir& root, std::string_view rel, bool make = false, mode_t mode = 0) {
  auto parts = splitRel(rel, root.path());
  if (!parts) return Fail(parts.error());
  if (parts->empty()) return Fail(refusal(root.path(), "no name below it was given"));
  std::string leaf = std::move(parts->back());
  parts->pop_back();
  if (parts->empty()) return parentOf{&root, Dir(), std::move(leaf)};
  std::string dirRel;
  for (const std::string& p : *parts) dirRel += (dirRel.empty() ? "" : "/") + p;
  auto dir = walk(root, dirRel, make, mode, false);
  if (!dir) return Fail(dir.error());
  return parentOf{&root, std::move(*dir), std::move(leaf)};
}

Result<std::vector<std::string>> namesOf(int dirFd, const std::string& shown) {
  // A descriptor of its own, so that each listing starts at the beginning.
  Fd fd(::openat(dirFd, ".", kDirFlags));
  if (!fd) return Fail(PathError("open", shown, errno));
  DIR* d = ::fdopendir(fd.get());
  if (!d) return Fail(PathError("open", shown, errno));
  (void)fd.release();  // the stream owns it now
  std::vector<std::string> names;
  errno = 0;
  while (dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  const int err = errno;
  ::closedir(d);
  if (err != 0) return Fail(PathError("read", shown, err));
  return names;
}

// One directory on the way down of a removal.
struct level {
  Fd fd;  // closed for all but the deepest kHeld levels
  dev_t dev = 0;
  ino_t ino = 0;
  std::string name;  // in its parent
  std::string shown;
  std::vector<std::string> names{};
  std::size_t next = 0;
  int relists = 0;
  uint64_t mount = 0;  // the id of the mount it lies in (0: not known)
};

// The id of the mount that the open directory lies in, which tells a bind
// mount of the same file system apart; 0 where the kernel does not say.
uint64_t mountOf(int fd) {
  struct statx stx {};
  if (::statx(fd, "", AT_EMPTY_PATH, STATX_MNT_ID, &stx) != 0 || !(stx.stx_mask & STATX_MNT_ID)) return 0;
  return stx.stx_mnt_id;
}

// Descriptors held open by one removal at most; the levels above are
// opened again through ".." from below, and checked to be the same
// directories.
constexpr std::size_t kHeld = 16;

// Whether removing `name` of `dir` as a file failed because it is a
// directory.
bool isDirErr(int err) { return err == EISDIR || err == EPERM; }

// The directory `name` of `dir`, opened for its removal; none when it is
// gone, or when it is no directory any more and was removed as a file.
Result<std::optional<level>> openLevel(int dir, const std::string& name, const std::string& shown) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    Fd fd(::openat(dir, name.c_str(), kDirFlags));
    if (!fd) {
      const int err = errno;
      if (err == ENOENT) return std::optional<level>();
      if (err != ELOOP && err != ENOTDIR) return Fail(PathError("open", shown, err));
      // It became a file or a link meanwhile: removed as one.
      if (::unlinkat(dir, name.c_str(), 0) == 0 || errno == ENOENT) return std::optional<level>();
      if (!isDirErr(errno)) return Fail(PathError("remove", shown, errno));
      continue;
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return Fail(PathError("stat", shown, errno));
    auto names = namesOf(fd.get(), shown);
    if (!names) return Fail(names.error());
    const uint64_t mount = mountOf(fd.get());
    return std::optional<level>(
        level{std::move(fd), st.st_dev, st.st_ino, name, shown, std::move(*names), 0, 0, mount});
  }
  return Fail(PathError("remove", shown, EBUSY));
}

// The descriptor of the level below `child`'s in `stack` (its parent),
// opened again through ".." when it was closed; the root's `top` for the
// first level.
Result<int> parentFd(std::vector<level>& stack, int top) {
  if (stack.size() < 2) return top;
  level& parent = stack[stack.size() - 2];
  if (parent.fd) return parent.fd.get();
  Fd up(::openat(stack.back().fd.get(), "..", kDirFlags));
  struct stat st {};
  if (!up || ::fstat(up.get(), &st) != 0 || st.st_dev != parent.dev || st.st_ino != parent.ino)
    return Fail(Error::New("remove " + parent.shown + ": it was moved while it was being removed"));
  parent.fd = std::move(up);
  return parent.fd.get();
}

Error removeTree(int top, const std::string& name, const std::string& shown) {
  if (::unlinkat(top, name.c_str(), 0) == 0 || errno == ENOENT) return {};
  if (!isDirErr(errno)) return PathError("remove", shown, errno);
  auto first = openLevel(top, name, shown);
  if (!first) return first.error();
  if (!*first) return {};
  Error failed;
  auto note = [&failed](Error err) {
    if (!failed) failed = std::move(err);
  };
  std::vector<level> stack;
  stack.push_back(std::move(**first));
  while (!stack.empty()) {
    level& cur = stack.back();
    if (cur.next < cur.names.size()) {
      const std::string child = cur.names[cur.next++];
      const std::string childShown = cur.shown + "/" + child;
      if (::unlinkat(cur.fd.get(), child.c_str(), 0) == 0 || errno == ENOENT) continue;
      if (!isDirErr(errno)) {
        note(PathError("remove", childShown, errno));
        continue;
      }
      auto below = openLevel(cur.fd.get(), child, childShown);
      if (!below) {
        note(below.error());
        continue;
      }
      if (!*below) continue;
      if ((*below)->dev != cur.dev || (*below)->mount != cur.mount) {
        // Another file system mounted there (a bind mount of a folder
        // elsewhere, /dev or /proc in a chroot): nothing in it is removed.
        note(PathError("remove", childShown, EBUSY));
        continue;
      }
      if (stack.size() >= kHeld) stack[stack.size() - kHeld].fd = Fd();
      stack.push_back(std::move(**below));
      continue;
    }
    auto parent = parentFd(stack, top);
    if (!parent) {
      note(parent.error());
      return failed;  // the way up is no longer known: nothing more is touched
    }
    if (::unlinkat(*parent, cur.name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
      const int err = errno;
      // Something was put in it meanwhile: it is looked through again.
      if (err == ENOTEMPTY && cur.relists < 2) {
        auto names = namesOf(cur.fd.get(), cur.shown);
        if (names) {
          cur.names = std::move(*names);
          cur.next = 0;
          ++cur.relists;
          continue;
        }
      }
      note(PathError("remove", cur.shown, err));
    }
    stack.pop_back();
  }
  return failed;
}

// `path` cleaned, split into the directory holding its last element and
// that element; none when the last element names no entry of its own
// ("/", ".", "..").
std::optional<std::pair<std::string, std::string>> splitPath(const std::string& path) {
  std::string clean = text::CleanPath(path);
  std::size_t slash = clean.rfind('/');
  std::string leaf = slash == std::string::npos ? clean : clean.substr(slash + 1);
  if (leaf.empty() || leaf == "." || leaf == "..") return std::nullopt;
  std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : clean.substr(0, slash);
  return std::make_pair(dir, leaf);
}

Result<Dir> ownPath(const std::string& path, bool make, mode_t mode) {
  auto split = splitPath(path);
  if (!split) {
    auto root = make ? MakeRoot(path, mode) : OpenRoot(path);
    if (!root) return Fail(root.error());
    if (Error err = checkOwner(root->fd(), root->path())) return Fail(err);
    return root;
  }
  auto parent = make ? MakeRoot(split->first, mode) : OpenRoot(split->first);
  if (!parent) return Fail(parent.error());
  return make ? MakeOwn(*parent, split->second, mode) : OpenOwn(*parent, split->second);
}

}  // namespace

Result<Dir> OpenRoot(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return Fail(PathError("open", path, errno));
  return Dir(std::move(fd), path);
}

Result<Dir> MakeRoot(const std::string& path, mode_t mode) {
  if (auto root = OpenRoot(path)) return root;
  // Made, or the first folder on the way that cannot be is the error.
  std::string clean = text::CleanPath(path);
  for (std::size_t at = clean.starts_with('/') ? 1 : 0; at <= clean.size();) {
    std::size_t slash = clean.find('/', at);
    if (slash == std::string::npos) slash = clean.size();
    const std::string prefix = clean.substr(0, slash);
    if (::mkdir(prefix.c_str(), mode) != 0 && errno != EEXIST) return Fail(PathError("mkdir", prefix, errno));
    at = slash + 1;
  }
  return OpenRoot(path);
}

Result<Dir> OpenOwnPath(const std::string& path) { return ownPath(path, false, 0); }
Result<Dir> MakeOwnPath(const std::string& path, mode_t mode) { return ownPath(path, true, mode); }

Result<Dir> OpenOwn(const Dir& parent, std::string_view rel) { return walk(parent, rel, false, 0, true); }
Result<Dir> MakeOwn(const Dir& parent, std::string_view rel, mode_t mode) {
  return walk(parent, rel, true, mode, true);
}
Result<Dir> OpenBelow(const Dir& parent, std::string_view rel) { return walk(parent, rel, false, 0, false); }
Result<Dir> MakeBelow(const Dir& parent, std::string_view rel, mode_t mode) {
  return walk(parent, rel, true, mode, false);
}

Result<struct stat> Stat(const Dir& root, std::string_view rel) {
  auto parent = openParent(root, rel);
  if (!parent) return Fail(parent.error());
  struct stat st {};
  if (::fstatat(parent->dir().fd(), parent->leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return Fail(PathError("stat", parent->dir().Shown(parent->leaf), errno));
  return st;
}

Result<std::vector<std::string>> Names(const Dir& dir) { return namesOf(dir.fd(), dir.path()); }

Error Remove(const Dir& root, std::string_view rel) {
  auto parent = openParent(root, rel);
  if (!parent) return Is(parent.error(), NotExist) ? Error() : parent.error();
  const char* leaf = parent->leaf.c_str();
  if (::unlinkat(parent->dir().fd(), leaf, 0) == 0 || errno == ENOENT) return {};
  if (isDirErr(errno) && (::unlinkat(parent->dir().fd(), leaf, AT_REMOVEDIR) == 0 || errno == ENOENT)) return {};
  return PathError("remove", parent->dir().Shown(parent->leaf), errno);
}

Error RemoveAll(const Dir& root, std::string_view rel) {
  auto parent = openParent(root, rel);
  if (!parent) return Is(parent.error(), NotExist) ? Error() : parent.error();
  return removeTree(parent->dir().fd(), parent->leaf, parent->dir().Shown(parent->leaf));
}

Error RemoveAllPath(const std::string& path) {
  auto split = splitPath(path);
  if (!split) return Error::New(NotOwn, "refusing to remove " + path + ": it names no entry of its own");
  auto parent = OpenRoot(split->first);
  if (!parent) return Is(parent.error(), NotExist) ? Error() : parent.error();
  return removeTree(parent->fd(), split->second, parent->Shown(split->second));
}

Error Rename(const Dir& fromRoot, std::string_view from, const Dir& toRoot, std::string_view to, unsigned flags) {
  auto source = openParent(fromRoot, from);
  if (!source) return source.error();
  auto target = openParent(toRoot, to);
  if (!target) return target.error();
  if (::renameat2(source->dir().fd(), source->leaf.c_str(), target->dir().fd(), target->leaf.c_str(), flags) != 0)
    return PathError("rename", target->dir().Shown(target->leaf), errno);
  return {};
}

namespace {

// How many fresh names are tried before giving up: with 48 random bits a
// name, more than one taken means something else is wrong.
constexpr int kFreshTries = 8;

Result<std::string> randomHex(std::size_t bytes) {
  std::string raw(bytes, '\0');
  for (std::size_t got = 0; got < bytes;) {
    const ssize_t n = ::getrandom(raw.data() + got, bytes - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(Error::New("read random bytes: " + ErrnoText(errno)));
    got += static_cast<std::size_t>(n);
  }
  return text::HexEncode(raw);
}

}  // namespace

Result<Dir> MakeNew(const Dir& parent, std::string_view name, mode_t mode) {
  const std::string leaf(name);
  if (leaf.empty() || leaf == "." || leaf == ".." || leaf.find('/') != std::string::npos)
    return Fail(refusal(parent.Shown(leaf), "it is no name of a folder"));
  if (::mkdirat(parent.fd(), leaf.c_str(), mode) != 0) return Fail(PathError("mkdir", parent.Shown(leaf), errno));
  return OpenOwn(parent, leaf);
}

Result<std::string> MakeFresh(const Dir& parent, std::string_view prefix, mode_t mode) {
  int err = EEXIST;
  for (int attempt = 0; attempt < kFreshTries && err == EEXIST; ++attempt) {
    auto hex = randomHex(6);
    if (!hex) return Fail(hex.error());
    std::string name = std::string(prefix) + *hex;
    if (::mkdirat(parent.fd(), name.c_str(), mode) == 0) return name;
    err = errno;
  }
  return Fail(PathError("mkdir", parent.Shown(std::string(prefix) + "…"), err));
}

Result<Claimed> Claim(const Dir& dir, const ClaimOptions& options) {
  Error last;
  for (int attempt = 0; attempt < kFreshTries; ++attempt) {
    auto hex = randomHex((options.hexDigits + 1) / 2);
    if (!hex) return Fail(hex.error());
    Claimed claimed;
    claimed.name = std::string(options.prefix) + hex->substr(0, options.hexDigits);
    const std::string fresh = std::string(kClaimingPrefix) + claimed.name;
    if (options.folder) {
      if (::mkdirat(dir.fd(), fresh.c_str(), options.mode) != 0) {
        last = PathError("mkdir", dir.Shown(fresh), errno);
        if (errno == EEXIST) continue;
        return Fail(last);
      }
      auto folder = OpenOwn(dir, fresh);
      if (!folder) {
        last = folder.error();
        continue;  // removed, or replaced, meanwhile
      }
      if (options.lockFile.empty()) {
        claimed.lock.reset(::openat(folder->fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!claimed.lock) return Fail(PathError("open", folder->path(), errno));
      } else {
        auto lock = OpenRegular(*folder, options.lockFile, O_RDWR | O_CREAT | O_EXCL, 0600);
        if (!lock) {
          (void)RemoveAll(dir, fresh);
          return Fail(lock.error());
        }
        claimed.lock = std::move(*lock);
      }
      claimed.folder = std::move(*folder);
    } else {
      claimed.lock.reset(
          ::openat(dir.fd(), fresh.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, options.mode));
      if (!claimed.lock) {
        last = PathError("open", dir.Shown(fresh), errno);
        if (errno == EEXIST) continue;
        return Fail(last);
      }
    }
    // A new file or folder of its own: nobody else can hold it, unless a
    // sweep took it for a dead claimant's meanwhile.
    if (::flock(claimed.lock.get(), LOCK_EX | LOCK_NB) != 0) {
      last = PathError("lock", dir.Shown(fresh), errno);
      continue;
    }
    last = Rename(dir, fresh, dir, claimed.name, RENAME_NOREPLACE);
    if (!last) {
      // Named for messages by its own name now.
      if (claimed.folder)
        claimed.folder = Dir(Fd(::openat(claimed.folder.fd(), ".", kDirFlags)), dir.Shown(claimed.name));
      return claimed;
    }
    (void)RemoveAll(dir, fresh);
    const Errno* code = As<Errno>(last);
    // Taken: other digits. Gone: a sweep took it for a dead claimant's.
    if (!code || (code->value != EEXIST && code->value != ENOENT && code->value != ENOTEMPTY)) return Fail(last);
  }
  return Fail(last);
}

const ErrorKind LockHeld("held by another");

Result<Fd> TakeLock(const Dir& dir, std::string_view name, bool exclusive, std::chrono::milliseconds poll,
                    const std::function<bool()>& stop) {
  auto fd = OpenRegular(dir, name, O_RDWR | O_CREAT, 0600);
  if (!fd) return fd;
  const int how = (exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB;
  while (::flock(fd->get(), how) != 0) {
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return Fail(PathError("lock", dir.Shown(name), errno));
    if (stop && stop()) return Fail(Error::New(LockHeld, dir.Shown(name) + " is held by another"));
    std::this_thread::sleep_for(poll);
  }
  return fd;
}

Error ReplaceFile(const Dir& dir, std::string_view name, std::string_view content, mode_t mode) {
  auto hex = randomHex(6);
  if (!hex) return hex.error();
  const std::string next = std::string(kClaimingPrefix) + std::string(name) + "-" + *hex;
  auto fd = OpenRegular(dir, next, O_WRONLY | O_CREAT | O_EXCL, mode);
  if (!fd) return fd.error();
  Error err;
  for (std::size_t done = 0; !err && done < content.size();) {
    const ssize_t n = ::write(fd->get(), content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) err = PathError("write", dir.Shown(next), errno);
    if (n > 0) done += static_cast<std::size_t>(n);
  }
  if (!err && ::fdatasync(fd->get()) != 0) err = PathError("sync", dir.Shown(next), errno);
  if (!err && fd->Close() != 0) err = PathError("close", dir.Shown(next), errno);
  if (!err) err = Rename(dir, next, dir, name);
  if (err) (void)Remove(dir, next);
  return err;
}

std::string KindOf(mode_t mode) {
  if (S_ISREG(mode)) return "a regular file";
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISLNK(mode)) return "a symbolic link";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISSOCK(mode)) return "a socket";
  return "a device node";
}

Error NotRegular(const std::string& shown, mode_t mode) {
  return refusal(shown, "it is " + KindOf(mode) + ", not a regular file");
}

namespace {

// The regular file that the O_PATH descriptor `path` holds, opened with
// `flags`; none when the system has no /proc to reopen it through.
Result<std::optional<Fd>> reopen(const Fd& path, int flags, const std::string& shown) {
  Fd fd(::open(("/proc/self/fd/" + std::to_string(path.get())).c_str(), flags));
  if (fd) return std::optional<Fd>(std::move(fd));
  const int err = errno;
  // Either no /proc, or the descriptor's file: tell them apart.
  struct stat st {};
  if (err == ENOENT && ::stat("/proc/self/fd", &st) != 0) return std::optional<Fd>();
  return Fail(PathError("open", shown, err));
}

// Without /proc: the name is opened without waiting (a FIFO without a
// peer refuses that at once) and what was opened looked at.
Result<Fd> openLooking(int dir, const std::string& leaf, int flags, const std::string& shown) {
  Fd fd(::openat(dir, leaf.c_str(), (flags & ~(O_TRUNC | O_CREAT | O_EXCL)) | O_NONBLOCK | O_NOFOLLOW));
  if (!fd) {
    if (errno == ELOOP) return Fail(refusal(shown, "it is a symbolic link"));
    if (errno == ENXIO) return Fail(refusal(shown, "it is a FIFO or a socket, not a regular file"));
    return Fail(PathError("open", shown, errno));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return Fail(PathError("stat", shown, errno));
  if (!S_ISREG(st.st_mode)) return Fail(NotRegular(shown, st.st_mode));
  if ((flags & O_TRUNC) && ::ftruncate(fd.get(), 0) != 0) return Fail(PathError("truncate", shown, errno));
  if (!(flags & O_NONBLOCK)) (void)::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);
  return fd;
}

}  // namespace

Result<Fd> OpenRegular(const Dir& root, std::string_view rel, int flags, mode_t mode, mode_t dirMode) {
  const bool create = (flags & O_CREAT) != 0;
  auto parent = openParent(root, rel, create && dirMode != 0, dirMode);
  if (!parent) return Fail(parent.error());
  const int dir = parent->dir().fd();
  const std::string& leaf = parent->leaf;
  const std::string shown = parent->dir().Shown(leaf);
  const int open = (flags & ~(O_CREAT | O_EXCL | O_NOFOLLOW)) | O_NOCTTY | O_CLOEXEC;
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (create) {
      // A new file is surely a regular one.
      Fd made(::openat(dir, leaf.c_str(), open | O_CREAT | O_EXCL | O_NOFOLLOW, mode));
      if (made) return made;
      if (errno != EEXIST || (flags & O_EXCL)) return Fail(PathError("open", shown, errno));
    }
    Fd path(::openat(dir, leaf.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!path) {
      if (errno == ENOENT && create) continue;  // gone meanwhile: made anew
      return Fail(PathError("open", shown, errno));
    }
    struct stat st {};
    if (::fstat(path.get(), &st) != 0) return Fail(PathError("stat", shown, errno));
    if (!S_ISREG(st.st_mode)) return Fail(NotRegular(shown, st.st_mode));
    if ((flags & O_ACCMODE) != O_RDONLY && st.st_nlink > 1)
      return Fail(refusal(shown, "it has " + std::to_string(st.st_nlink) +
                                     " names (hard links): writing it would change the file elsewhere too"));
    auto fd = reopen(path, open, shown);
    if (!fd) return Fail(fd.error());
    if (*fd) return std::move(**fd);
    return openLooking(dir, leaf, open, shown);
  }
  return Fail(PathError("open", shown, ENOENT));
}

Error Symlink(const Dir& root, std::string_view rel, const std::string& target) {
  auto parent = openParent(root, rel);
  if (!parent) return parent.error();
  if (::symlinkat(target.c_str(), parent->dir().fd(), parent->leaf.c_str()) != 0)
    return PathError("symlink", parent->dir().Shown(parent->leaf), errno);
  return {};
}

}  // namespace vellicor::support::safefs
