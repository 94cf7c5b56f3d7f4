// Walks a directory tree of the runner machine and hands its files and
// symbolic links to a handler (a tar stream or another directory), leaving
// out what the tree's gitignore rules exclude unless git tracks it, and
// descending into submodules with their own index.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/pkg/filecollector/tar.h"
#include "support/context/context.h"
#include "support/errors/errors.h"
#include "support/glob/glob.h"
#include "support/io/io.h"
#include "support/safefs/safefs.h"

namespace vellicor::filecollector {

using support::Context;

// What lstat says of an entry.
struct FileInfo {
  std::string Name;  // the base name
  int64_t Size = 0;
  uint32_t Mode = 0;    // st_mode: file type and permission bits
  int64_t ModTime = 0;  // seconds since the epoch

  bool IsDir() const;
  bool IsSymlink() const;
  bool IsRegular() const;
  uint32_t Perm() const { return Mode & 07777; }
};

// The entry itself, not what a link points at.
support::Result<FileInfo> Lstat(const std::string& path);

// A reader whose Close may come from another thread while it is read: the
// reads after it fail.
class ReadCloser : public support::Reader {
 public:
  virtual void Close() = 0;
};

inline constexpr uint32_t kGitlinkMode = 0160000;

struct IndexEntry {
  std::string Path;  // "/"-separated, relative to the working tree
  uint32_t Mode = 0;
};

// The entries of a git index, sorted by path.
class GitIndex {
 public:
  explicit GitIndex(std::vector<IndexEntry> entries);
  const IndexEntry* Find(std::string_view path) const;
  // True when some entry lies below the directory `dir` ("" is the top).
  bool HasEntryUnder(std::string_view dir) const;

 private:
  std::vector<IndexEntry> entries_;
};

// Where a walk found an entry: the open directory that holds it and the
// entry's name there, and, for a directory the walk entered, that
// directory itself (the root of a walk is "." of itself). What is read of
// an entry is reached through these descriptors, so that nothing put in
// the place of the entry, or of a folder above it, after the walk looked
// is followed.
struct Place {
  const support::safefs::Dir* Parent = nullptr;
  std::string Name;
  const support::safefs::Dir* Self = nullptr;
};

// Called for every entry of a walk: its path, its information (null when it
// could not be read), the error met reaching it and where it lies.
// Returning SkipDir() skips a directory (or the rest of a file's
// directory); any other error stops.
using WalkFunc = std::function<support::Error(const std::string& path, const FileInfo* info,
                                              const support::Error& err, const Place& at)>;
const support::Error& SkipDir();

class Fs {
 public:
  virtual ~Fs() = default;
  // The regular file the walk found at `at` (`path` names it in messages).
  virtual support::Result<std::unique_ptr<ReadCloser>> Open(const Place& at, const std::string& path) = 0;
  // The index of the repository whose working tree is exactly `dir`.
  virtual support::Result<std::shared_ptr<const GitIndex>> OpenGitIndex(const std::string& dir) = 0;
  virtual support::Result<std::string> Readlink(const Place& at, const std::string& path) = 0;
  // The root first, then depth first each directory's entries sorted by
  // name; no link below the root is followed.
  virtual support::Error Walk(const std::string& root, const WalkFunc& fn) = 0;
  // Walks again, as Walk, the directory the walk entered at `at`, shown as
  // `path`.
  virtual support::Error WalkAt(const Place& at, const std::string& path, const WalkFunc& fn) = 0;
};

// The walk of the file system through descriptors (support/safefs): the
// root is reached as the caller names it, and below it every directory is
// opened from its parent's descriptor and every file from its directory's,
// none of them through a link.
class DefaultFs final : public Fs {
 public:
  support::Result<std::unique_ptr<ReadCloser>> Open(const Place& at, const std::string& path) override;
  support::Result<std::shared_ptr<const GitIndex>> OpenGitIndex(const std::string& dir) override;
  support::Result<std::string> Readlink(const Place& at, const std::string& path) override;
  support::Error Walk(const std::string& root, const WalkFunc& fn) override;
  support::Error WalkAt(const Place& at, const std::string& path, const WalkFunc& fn) override;
};

// Where entries go. `fpath` is "/"-separated and relative; `linkName` is the
// target of a symbolic link; `f` is the data of a regular file and null for
// a link.
class Handler {
 public:
  virtual ~Handler() = default;
  virtual support::Error WriteFile(const std::string& fpath, const FileInfo& fi, const std::string& linkName,
                                   support::Reader* f) = 0;
};

// Writes entries into a tar stream, owned by `uid`:`gid`, under `DstDir`.
class TarCollector final : public Handler {
 public:
  filecollector::TarWriter* TarWriter = nullptr;
  int64_t UID = 0;
  int64_t GID = 0;
  std::string DstDir;

  support::Error WriteFile(const std::string& fpath, const FileInfo& fi, const std::string& linkName,
                           support::Reader* f) override;
};

// Writes entries below a directory of the runner machine. Nothing below
// DstDir is followed if it is a symbolic link, so entries cannot land
// outside it; a link standing where a file goes is replaced by the file.
class CopyCollector final : public Handler {
 public:
  std::string DstDir;

  support::Error WriteFile(const std::string& fpath, const FileInfo& fi, const std::string& linkName,
                           support::Reader* f) override;
};

// Whether an entry, given by its path components below the source and
// whether it is a directory, is left out of a copy unless git tracks it.
using LeaveOutFunc = std::function<bool(const std::vector<std::string>& path, bool isDir)>;

// The ".git" file of the repository walked (or of a submodule) that names
// a git directory (one with a HEAD) outside the walked tree, or by an
// absolute path (a linked worktree's, a separate one, or a submodule's
// kept there), is not
// handed on as that file: the git directory is, as the directory ".git"
// in its place, so that the copy is a repository of its own and nothing
// done in it reaches the user's. Of a linked worktree's, the part that
// all its worktrees share (objects, branches, configuration) comes from
// the common git directory, the rest (HEAD, index, its own refs) from the
// worktree's own; the other worktrees are left out. A configuration that
// makes it bare, or names another working tree, is told otherwise at its
// end.
struct FileCollector {
  // Null: no ignore rules. Paths are given relative to SrcPath.
  std::shared_ptr<const support::glob::IgnoreMatcher> Ignorer;
  // What the tree holds that is no part of it (the runner's own folders),
  // left out unless git tracks it, whether or not ignore rules apply. Null:
  // nothing.
  LeaveOutFunc LeaveOut;
  // The root of the walk; where the git index is looked for.
  std::string SrcPath;
  // Cut from the front of every walked path to give the handler's path.
  std::string SrcPrefix;
  std::shared_ptr<filecollector::Fs> Fs;
  filecollector::Handler* Handler = nullptr;

  // The walk function for the repository at SrcPath joined with
  // `submodulePath` (components relative to SrcPath; empty for the top).
  WalkFunc CollectFiles(const Context& ctx, std::vector<std::string> submodulePath) const;
  // Walks SrcPath with the walk function of the top repository.
  support::Error Collect(const Context& ctx) const;
};

// The collector for copying the directory `srcPath`: handler paths are
// relative to its parent, or to itself when it ends in "/" or "/.";
// gitignore rules of the tree apply when asked. `debug` receives the set-up's
// debug lines.
FileCollector NewCopyDirCollector(const std::string& srcPath, bool useGitIgnore, filecollector::Handler* handler,
                                  const std::function<void(const std::string&)>& debug);

}  // namespace vellicor::filecollector
