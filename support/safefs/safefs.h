// Work on the files below a folder that a program owns, following no link.
// A root is the directory the user chose (reached through whatever links
// lead to it); below it, every name is opened relative to the descriptor
// of its parent, and a symbolic link in any component is never followed:
// where a folder is expected, a link is refused with an error that names
// its path; where something is removed, a link is removed as a link. A
// folder of the program's own must also belong to the process's effective
// user, so that nothing of another user's is taken for one of ours. Only
// regular files are opened: a FIFO, a socket or a device at a file's name
// is refused with an error that names it, and is never opened, so that
// nothing planted there can block the caller.
//
//   auto root = safefs::MakeRoot(artifactDir, 0777);         // the user's choice
//   auto mine = safefs::MakeOwn(*root, ".uploads", 0700);    // ours: no link, our user's
//   Error err = safefs::RemoveAll(*root, ".uploads/dead");   // nothing outside is reached
//
// Threads: the functions may be called from any thread; a Dir is used by
// one thread at a time (its descriptor may be read from several).
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "support/errors/errors.h"

namespace vellicor::support::safefs {

// The kind of the error of a name that is a symbolic link, not a
// directory, or not the effective user's where a folder of the program's
// own was asked for.
extern const ErrorKind NotOwn;

// An owned file descriptor, closed when it goes.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept;
  Fd& operator=(Fd&& o) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd();

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  // Gives the descriptor up to the caller.
  int release();
  // Closes the descriptor held, if any, and holds `fd` instead.
  void reset(int fd = -1);
  // Closes the descriptor now, for the error of close(2): -1 with errno
  // set when it failed, else 0 (and 0 when none is held).
  int Close();

 private:
  int fd_ = -1;
};

// An open directory and the path it was reached by (for messages only:
// nothing is ever looked up through it again).
class Dir {
 public:
  Dir() = default;
  Dir(Fd fd, std::string path) : fd_(std::move(fd)), path_(std::move(path)) {}

  int fd() const { return fd_.get(); }
  const std::string& path() const { return path_; }
  explicit operator bool() const { return static_cast<bool>(fd_); }
  // The path of `rel` below this directory, for messages.
  std::string Shown(std::string_view rel) const;

 private:
  Fd fd_;
  std::string path_;
};

// The directory `path`, a root the user chose: links on the way to it are
// followed. An error names the path (NotExist when it is missing).
Result<Dir> OpenRoot(const std::string& path);
// Like OpenRoot, making the directory and its missing parents with `mode`
// first.
Result<Dir> MakeRoot(const std::string& path, mode_t mode);
// The root's parent opened as OpenRoot does and its last element opened as
// a folder of the program's own (OpenOwn): for a configured path whose last
// element the program made. With `mode`, missing ones are made.
Result<Dir> OpenOwnPath(const std::string& path);
Result<Dir> MakeOwnPath(const std::string& path, mode_t mode);

// The folder `rel` below `parent` ("/"-separated names; empty or "." is
// `parent` itself, opened again), opened without following a link in any
// component: each must be a directory of the effective user, or the error
// (of kind NotOwn) names the first that is not. A missing one is NotExist.
Result<Dir> OpenOwn(const Dir& parent, std::string_view rel);
// Like OpenOwn, making the missing folders with `mode` (before the umask).
Result<Dir> MakeOwn(const Dir& parent, std::string_view rel, mode_t mode);
// Like OpenOwn and MakeOwn, but any user's directory will do: for trees
// below a folder of the program's that hold what others wrote.
Result<Dir> OpenBelow(const Dir& parent, std::string_view rel);
Result<Dir> MakeBelow(const Dir& parent, std::string_view rel, mode_t mode);

// The status of `rel` below `root`, a link's own; NotExist when missing.
Result<struct stat> Stat(const Dir& root, std::string_view rel);

// The names in the directory, "." and ".." left out, in no order.
Result<std::vector<std::string>> Names(const Dir& dir);

// Removes the file, link or empty directory `rel` below `root`; one that
// is gone already counts as removed.
Error Remove(const Dir& root, std::string_view rel);

// Removes `rel` below `root` with everything below it, never following a
// link: a link is removed as a link, whatever it points at, and no
// component on the way is followed either. Gone already counts as removed.
// The tree may be as deep as it is: the descriptors held stay few. A
// directory that changes identity while it is removed (moved away and
// something put in its place) stops the removal there. Nothing is removed
// across a mount point: a file system mounted below `rel` is left, with
// the folder it is mounted on, as a failure. What cannot be removed is
// left; the first failure is the error, naming its path.
Error RemoveAll(const Dir& root, std::string_view rel);
// RemoveAll of the last element of `path` in its parent, which is opened
// as OpenRoot does: for a path whose parent the caller holds no descriptor
// of.
Error RemoveAllPath(const std::string& path);

// renameat2(2) of `from` below `fromRoot` to `to` below `toRoot`, no
// component of either followed; `flags` as renameat2 takes them
// (RENAME_NOREPLACE). The error names `to`.
Error Rename(const Dir& fromRoot, std::string_view from, const Dir& toRoot, std::string_view to, unsigned flags = 0);

// Makes the folder `name` in `parent` (mode `mode`, before the umask),
// which must not be there yet (what is there is the error), and opens it.
Result<Dir> MakeNew(const Dir& parent, std::string_view name, mode_t mode);

// Makes a new folder in `parent` (mode `mode`, before the umask) named
// `prefix` followed by 12 random lower-case hexadecimal digits, under a
// name nothing had: mkdir(2) refuses one that is there, and another name
// is tried. Gives its name.
Result<std::string> MakeFresh(const Dir& parent, std::string_view prefix, mode_t mode);

// A name of one's own in `dir`, held while the Claimed lives.
struct Claimed {
  std::string name;
  Dir folder;  // the folder made, when a folder was claimed
  Fd lock;     // the lock held (flock, exclusive)
};
struct ClaimOptions {
  std::string_view prefix;  // before the random digits
  std::size_t hexDigits = 16;
  bool folder = false;  // a folder (else a file)
  // For a folder: the lock file made in it and locked; empty: the folder
  // itself is locked.
  std::string_view lockFile{};
  mode_t mode = 0600;  // of the file or the folder (the lock file: 0600)
};
// The prefix of the names under which claims are made before they take
// theirs: a sweep that finds one unlocked and old may take it for one
// whose claimant died.
inline constexpr std::string_view kClaimingPrefix = ".new-";
// Claims a fresh name in `dir`: `prefix` followed by `hexDigits` random
// lower-case hexadecimal digits. The file or folder is made under that
// name with kClaimingPrefix before it, locked, and then renamed to its own
// name without replacing anything (renameat2 RENAME_NOREPLACE), so that
// whoever finds it under its name finds it locked while its claimant
// lives, and no two claimants ever hold one name. A name that is taken is
// tried again with other digits, a few times.
Result<Claimed> Claim(const Dir& dir, const ClaimOptions& options);

// The lock file `name` of `dir` (made when missing, mode 0600; anything
// but a regular file there is refused), locked with flock, exclusive or
// shared. While another holds it, it is tried again every `poll` until
// `stop` (asked between the tries) says to give up: that is the error of
// kind LockHeld.
extern const ErrorKind LockHeld;
Result<Fd> TakeLock(const Dir& dir, std::string_view name, bool exclusive, std::chrono::milliseconds poll,
                    const std::function<bool()>& stop);

// Replaces the file `name` of `dir` with one that holds `content` (mode
// `mode`): written whole under a fresh name beside it and synced, then
// renamed into its place, so that no crash leaves it half written. A link
// in its place is replaced, never followed.
Error ReplaceFile(const Dir& dir, std::string_view name, std::string_view content, mode_t mode);

// What a file of this mode is, in words for a message: "a regular file",
// "a directory", "a symbolic link", "a FIFO", "a socket", "a device node".
std::string KindOf(mode_t mode);
// The refusal (of kind NotOwn) of `shown`, found to be of this mode where a
// regular file was wanted: "refusing PATH: it is a FIFO, not a regular file".
Error NotRegular(const std::string& shown, mode_t mode);

// Opens the regular file `rel` below `root`, for reading or writing as
// `flags` say (O_RDONLY, O_WRONLY or O_RDWR, with O_TRUNC or O_APPEND);
// with O_CREAT a missing one is made with `mode`, and missing folders on
// the way with `dirMode` (0 makes none). No component is followed.
// Anything else in its place (a link, a directory, a FIFO, a socket, a
// device node) is refused with an error of kind NotOwn that names it and
// what it is, and is never opened: nothing blocks on a FIFO, no device
// sees an open. A file with other names (hard links) is not opened for
// writing: one of them may lie outside. The look and the open are of one
// inode.
Result<Fd> OpenRegular(const Dir& root, std::string_view rel, int flags, mode_t mode = 0, mode_t dirMode = 0);

// Makes the symbolic link `rel` below `root` pointing at `target` (which is
// not looked at); no component on the way is followed. Something at the
// name already is the error, as for symlink(2).
Error Symlink(const Dir& root, std::string_view rel, const std::string& target);

}  // namespace vellicor::support::safefs
