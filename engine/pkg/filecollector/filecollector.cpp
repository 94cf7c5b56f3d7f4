#include "engine/pkg/filecollector/filecollector.h"

#include <fcntl.h>
#include <git2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <climits>
#include <mutex>
#include <optional>
#include <set>

#include "engine/pkg/filecollector/paths.h"
#include "support/safefs/safefs.h"

namespace vellicor::filecollector {

using support::Error;
using support::ErrnoText;
using support::Fail;
using support::Result;

namespace {

class FileReader final : public ReadCloser {
 public:
  FileReader(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  ~FileReader() override { ::close(fd_); }
  Result<std::size_t> Read(char* buf, std::size_t size) override {
    if (closed_.load()) return Fail(Error::New("read " + path_ + ": file already closed"));
    while (true) {
      ssize_t n = ::read(fd_, buf, size);
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno != EINTR) return Fail(support::PathError("read", path_, errno));
    }
  }
  void Close() override { closed_.store(true); }

 private:
  int fd_;
  std::string path_;
  std::atomic<bool> closed_{false};
};

FileInfo infoOf(const std::string& path, const struct stat& st) {
  return FileInfo{BasePath(path), static_cast<int64_t>(st.st_size), static_cast<uint32_t>(st.st_mode),
                  static_cast<int64_t>(st.st_mtime)};
}

namespace safefs = support::safefs;

// A path no system call could name: told as one would tell it, so that a
// tree too deep fails its copy as it would without descriptors.
constexpr std::size_t kLongestPath = PATH_MAX - 1;

// Walks the directory `dir` (open) at `path`, whose entry in its parent is
// `at`: `fn` for the directory, then for each entry by name.
Error walkDir(const safefs::Dir& dir, const std::string& path, const FileInfo& info, const Place& at,
              const WalkFunc& fn) {
  auto listed = safefs::Names(dir);
  Error readErr = listed ? Error() : listed.error();
  Place self = at;
  self.Self = &dir;
  Error err = fn(path, &info, readErr, self);
  if (readErr || err) return err;
  std::vector<std::string>& names = *listed;
  std::sort(names.begin(), names.end());
  std::string base = CleanPath(path);
  if (base != "/") base += '/';
  for (const std::string& name : names) {
    std::string child = base + name;
    const Place place{&dir, name, nullptr};
    struct stat st {};
    Error statErr;
    if (child.size() > kLongestPath) {
      statErr = support::PathError("lstat", child, ENAMETOOLONG);
    } else if (::fstatat(dir.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      statErr = support::PathError("lstat", child, errno);
    }
    if (statErr) {
      Error e = fn(child, nullptr, statErr, place);
      if (e && !support::Is(e, SkipDir())) return e;
      continue;
    }
    const FileInfo ci = infoOf(child, st);
    Error e;
    if (ci.IsDir()) {
      // Opened from its parent without following a link: a folder put
      // in its place by a link since it was looked at is refused.
      auto sub = safefs::OpenBelow(dir, name);
      e = sub ? walkDir(*sub, child, ci, place, fn) : fn(child, &ci, sub.error(), place);
    } else {
      e = fn(child, &ci, {}, place);
    }
    if (e && (!ci.IsDir() || !support::Is(e, SkipDir()))) return e;
  }
  return {};
}

std::string joinComponents(const std::vector<std::string>& c, std::size_t from) {
  std::string out;
  for (std::size_t i = from; i < c.size(); ++i) {
    if (i > from) out += '/';
    out += c[i];
  }
  return out;
}

}  // namespace

bool FileInfo::IsDir() const { return S_ISDIR(Mode); }
bool FileInfo::IsSymlink() const { return S_ISLNK(Mode); }
bool FileInfo::IsRegular() const { return S_ISREG(Mode); }

Result<FileInfo> Lstat(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return Fail(support::PathError("lstat", path, errno));
  return infoOf(path, st);
}

const Error& SkipDir() {
  static const Error err = Error::New("skip this directory");
  return err;
}

GitIndex::GitIndex(std::vector<IndexEntry> entries) : entries_(std::move(entries)) {
  std::stable_sort(entries_.begin(), entries_.end(),
                   [](const IndexEntry& a, const IndexEntry& b) { return a.Path < b.Path; });
  entries_.erase(std::unique(entries_.begin(), entries_.end(),
                             [](const IndexEntry& a, const IndexEntry& b) { return a.Path == b.Path; }),
                 entries_.end());
}

const IndexEntry* GitIndex::Find(std::string_view path) const {
  auto it = std::lower_bound(entries_.begin(), entries_.end(), path,
                             [](const IndexEntry& e, std::string_view p) { return e.Path < p; });
  return it != entries_.end() && it->Path == path ? &*it : nullptr;
}

bool GitIndex::HasEntryUnder(std::string_view dir) const {
  if (dir.empty()) return !entries_.empty();
  std::string prefix = std::string(dir) + "/";
  auto it = std::lower_bound(entries_.begin(), entries_.end(), prefix,
                             [](const IndexEntry& e, const std::string& p) { return e.Path < p; });
  return it != entries_.end() && it->Path.compare(0, prefix.size(), prefix) == 0;
}

Result<std::unique_ptr<ReadCloser>> DefaultFs::Open(const Place& at, const std::string& path) {
  // The walk opens what it saw as a regular file; something put in its
  // place meanwhile (a link, a FIFO, a device node) is neither followed
  // nor opened.
  if (!at.Parent) return Fail(Error::New("open " + path + ": no directory holds it"));
  auto fd = safefs::OpenRegular(*at.Parent, at.Name, O_RDONLY);
  if (!fd) {
    if (support::Is(fd.error(), safefs::NotOwn))
      return Fail(Error::New("refusing " + path + ": it is not a regular file"));
    return Fail(fd.error());
  }
  return std::unique_ptr<ReadCloser>(std::make_unique<FileReader>(fd->release(), path));
}

Result<std::shared_ptr<const GitIndex>> DefaultFs::OpenGitIndex(const std::string& dir) {
  static std::once_flag once;
  std::call_once(once, [] { git_libgit2_init(); });
  auto lastError = [](const char* what) {
    const git_error* e = git_error_last();
    return Error::New(std::string(what) + ": " + (e && e->message ? e->message : "unknown error"));
  };
  git_repository* repo = nullptr;
  if (git_repository_open_ext(&repo, dir.c_str(), GIT_REPOSITORY_OPEN_NO_SEARCH, nullptr) != 0)
    return Fail(lastError("open repository"));
  git_index* index = nullptr;
  if (git_repository_index(&index, repo) != 0) {
    git_repository_free(repo);
    return Fail(lastError("open index"));
  }
  std::vector<IndexEntry> entries;
  std::size_t n = git_index_entrycount(index);
  entries.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    const git_index_entry* e = git_index_get_byindex(index, i);
    if (e && e->path) entries.push_back(IndexEntry{e->path, e->mode});
  }
  git_index_free(index);
  git_repository_free(repo);
  return std::shared_ptr<const GitIndex>(std::make_shared<GitIndex>(std::move(entries)));
}

Result<std::string> DefaultFs::Readlink(const Place& at, const std::string& path) {
  if (!at.Parent) return Fail(Error::New("readlink " + path + ": no directory holds it"));
  std::vector<char> buf(256);
  while (true) {
    ssize_t n = ::readlinkat(at.Parent->fd(), at.Name.c_str(), buf.data(), buf.size());
    if (n < 0) return Fail(support::PathError("readlink", path, errno));
    if (static_cast<std::size_t>(n) < buf.size()) return std::string(buf.data(), static_cast<std::size_t>(n));
    buf.resize(buf.size() * 2);
  }
}

Error DefaultFs::Walk(const std::string& root, const WalkFunc& fn) {
  // The root is the caller's choice: the links on the way to it are
  // followed (a root that is a link is handed on as one, unless it is
  // named as the folder behind it, "dir/.").
  auto info = Lstat(root);
  Error err;
  if (!info) {
    err = fn(root, nullptr, info.error(), Place{});
  } else if (!info->IsDir()) {
    auto parent = safefs::OpenRoot(DirPath(root));
    err = parent ? fn(root, &*info, {}, Place{&*parent, BasePath(root), nullptr})
                 : fn(root, nullptr, parent.error(), Place{});
  } else {
    auto dir = safefs::OpenRoot(root);
    struct stat st {};
    if (!dir) {
      err = fn(root, nullptr, dir.error(), Place{});
    } else if (::fstat(dir->fd(), &st) != 0) {
      err = fn(root, nullptr, support::PathError("stat", root, errno), Place{});
    } else {
      FileInfo self = infoOf(root, st);
      err = walkDir(*dir, root, self, Place{&*dir, ".", nullptr}, fn);
    }
  }
  if (support::Is(err, SkipDir())) return {};
  return err;
}

Error DefaultFs::WalkAt(const Place& at, const std::string& path, const WalkFunc& fn) {
  if (!at.Self) return Error::New("walk " + path + ": it is no directory the walk entered");
  auto again = safefs::OpenBelow(*at.Self, "");
  struct stat st {};
  Error err;
  if (!again) {
    err = fn(path, nullptr, again.error(), at);
  } else if (::fstat(again->fd(), &st) != 0) {
    err = fn(path, nullptr, support::PathError("stat", path, errno), at);
  } else {
    err = walkDir(*again, path, infoOf(path, st), Place{at.Parent, at.Name, nullptr}, fn);
  }
  if (support::Is(err, SkipDir())) return {};
  return err;
}

Error TarCollector::WriteFile(const std::string& fpath, const FileInfo& fi, const std::string& linkName,
                              support::Reader* f) {
  if (!TarWriter) return Error::New("tar collector without a tar writer");
  TarHeader h;
  h.Name = CleanPath(DstDir.empty() ? fpath : DstDir + "/" + fpath);
  h.Mode = fi.Perm();
  h.ModTime = fi.ModTime;
  h.Uid = UID;
  h.Gid = GID;
  if (fi.IsSymlink()) {
    h.Type = TarType::Symlink;
    h.Linkname = linkName;
  } else if (fi.IsDir()) {
    h.Type = TarType::Directory;
  } else {
    h.Type = TarType::Regular;
    h.Size = fi.Size;
  }
  if (Error e = TarWriter->WriteHeader(h)) return e;
  if (!f) return {};
  std::vector<char> buf(64 * 1024);
  while (true) {
    auto n = f->Read(buf.data(), buf.size());
    if (!n) return n.error();
    if (*n == 0) return {};
    if (Error e = TarWriter->Write(std::string_view(buf.data(), *n))) return e;
  }
}

Error CopyCollector::WriteFile(const std::string& fpath, const FileInfo& fi, const std::string& linkName,
                               support::Reader* f) {
  std::string rel = CleanPath(fpath);
  if (!support::text::PathBelow(".", rel)) return Error::New("refusing to write " + fpath + " outside " + DstDir);
  std::vector<std::string> parts = SplitPath(rel);
  // Below the destination no link is followed, and nothing but a new or
  // regular file of one name is written: what a job left at a name (a
  // link, a FIFO, a socket, a second name of a file elsewhere) is replaced,
  // never written through, and no open waits for a FIFO's reader.
  auto dir = support::safefs::MakeRoot(DstDir, 0777);
  if (!dir) return dir.error();
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    auto next = support::safefs::MakeBelow(*dir, parts[i], 0777);
    if (!next) return Error::WithCause("refusing to write " + fpath + ": " + next.error().Message(), next.error());
    dir = std::move(next);
  }
  const std::string& name = parts.back();
  if (!f) {
    if (Error e = support::safefs::Symlink(*dir, name, linkName))
      return Error::WithCause("symlink " + linkName + " " + dir->Shown(name) + ": " + e.Message(), e);
    return {};
  }
  auto fd = support::safefs::OpenRegular(*dir, name, O_WRONLY | O_CREAT | O_TRUNC, fi.Perm());
  if (!fd && support::Is(fd.error(), support::safefs::NotOwn)) {
    auto st = support::safefs::Stat(*dir, name);
    if (st && !S_ISDIR(st->st_mode)) {
      if (Error e = support::safefs::Remove(*dir, name)) return e;
      fd = support::safefs::OpenRegular(*dir, name, O_WRONLY | O_CREAT | O_EXCL, fi.Perm());
    }
  }
  if (!fd) return fd.error();
  support::FdWriter out(fd->get());
  auto copied = support::Copy(out, *f, 64 * 1024);
  return copied ? Error() : copied.error();
}

namespace {

// Reads the whole of a small file the walk found; a larger one is no file
// of git's that is looked at here.
Result<std::string> readSmall(Fs& fs, const Place& at, const std::string& path, std::size_t most) {
  auto file = fs.Open(at, path);
  if (!file) return Fail(file.error());
  std::string text;
  char buf[4096];
  while (text.size() <= most) {
    auto n = (*file)->Read(buf, sizeof buf);
    if (!n) return Fail(n.error());
    if (*n == 0) return text;
    text.append(buf, *n);
  }
  return Fail(Error::New(path + " is larger than a git file of its kind is"));
}

std::string trimmed(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.remove_suffix(1);
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  return std::string(text);
}

// The git directory that the text of a ".git" file names ("gitdir: P", P
// taken from `dir`, the file's folder, when relative), and whether it was
// written relative; none when the text names none.
std::optional<std::pair<std::string, bool>> namedGitDir(std::string_view text, const std::string& dir) {
  constexpr std::string_view head = "gitdir: ";
  if (!text.starts_with(head)) return std::nullopt;
  std::string named = trimmed(text.substr(head.size()));
  if (named.empty() || named.find('\n') != std::string::npos) return std::nullopt;
  const bool relative = !named.starts_with('/');
  return std::make_pair(CleanPath(relative ? dir + "/" + named : named), relative);
}

// Whether the entry `rel` (its names below a git directory) is one that
// all the worktrees of a repository share, as git keeps them: everything
// under these names but the worktree's own refs, logs and sparse-checkout
// patterns.
bool sharedByWorktrees(const std::vector<std::string>& rel) {
  static const std::set<std::string, std::less<>> shared = {
      "branches", "common", "config", "hooks",   "info", "logs",    "lost-found", "objects",
      "refs",     "remotes", "rr-cache", "svn",  "shallow", "packed-refs", "worktrees"};
  if (rel.empty() || !shared.contains(rel[0])) return false;
  auto under = [&rel](std::initializer_list<std::string_view> names) {
    if (rel.size() < names.size()) return false;
    return std::equal(names.begin(), names.end(), rel.begin());
  };
  if (under({"info", "sparse-checkout"}) || under({"logs", "HEAD"})) return false;
  for (std::string_view kind : {"bisect", "rewritten", "worktree"}) {
    if (under({"refs", kind}) || under({"logs", "refs", kind})) return false;
  }
  return true;
}

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& ch : out) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return out;
}

// Whether a git configuration makes its repository bare or names its
// working tree (core.bare true, core.worktree).
bool namesAnotherWorkTree(std::string_view config) {
  std::string section;
  for (std::size_t at = 0; at < config.size();) {
    std::size_t end = config.find('\n', at);
    if (end == std::string_view::npos) end = config.size();
    std::string line = trimmed(config.substr(at, end - at));
    at = end + 1;
    while (!line.empty() && line.front() == '\t') line.erase(0, 1);
    if (line.empty() || line[0] == '#' || line[0] == ';') continue;
    if (line[0] == '[') {
      const std::size_t close = line.find_first_of("] \t\"", 1);
      section = lower(line.substr(1, close == std::string::npos ? std::string::npos : close - 1));
      continue;
    }
    if (section != "core") continue;
    const std::size_t eq = line.find('=');
    const std::string key = lower(trimmed(line.substr(0, eq)));
    std::string value = eq == std::string::npos ? "true" : lower(trimmed(line.substr(eq + 1)));
    if (const std::size_t comment = value.find_first_of("#;"); comment != std::string::npos)
      value = trimmed(value.substr(0, comment));
    if (key == "worktree") return true;
    if (key == "bare" && (value == "true" || value == "yes" || value == "on" || value == "1")) return true;
  }
  return false;
}

// Hands on the link or the regular file the walk found at `at` as `to`
// (any other entry goes nowhere); a file is closed when the walk's
// context ends while the handler reads it.
Error handOn(const FileCollector& fc, const Context& ctx, const Place& at, const std::string& path,
             const FileInfo& fi, const std::string& to) {
  if (fi.IsSymlink()) {
    auto target = fc.Fs->Readlink(at, path);
    if (!target)
      return Error::WithCause("unable to readlink '" + path + "': " + target.error().Message(), target.error());
    return fc.Handler->WriteFile(to, fi, *target, nullptr);
  }
  if (!fi.IsRegular()) return {};
  auto file = fc.Fs->Open(at, path);
  if (!file) return file.error();
  ReadCloser* raw = file->get();
  support::CancelRegistration watch = ctx.OnCancel([raw] { raw->Close(); });
  return fc.Handler->WriteFile(to, fi, "", raw);
}

// The largest ".git" file or git configuration looked at.
constexpr std::size_t kMostGitFile = 1 << 20;

// Hands on the git directory `gitDir` as the directory `dest` (a handler
// path): of a linked worktree's (its common directory `commonDir` another
// one), the shared part from the common directory and the rest from its
// own; of any other, all of it. The other worktrees are left out.
Error handOnGitDir(const FileCollector& fc, const Context& ctx, const std::string& dest, const std::string& gitDir,
                   const std::string& commonDir) {
  const bool linked = gitDir != commonDir;
  auto part = [&](const std::string& top, bool common) -> Error {
    return fc.Fs->Walk(top + "/.", [&](const std::string& path, const FileInfo* fi, const Error& err,
                                const Place& at) -> Error {
      if (err) return err;
      if (ctx.Done()) return Error::New("copy cancelled");
      if (!fi) return {};
      const std::string clean = CleanPath(path);
      if (clean == top) return {};
      const std::vector<std::string> rel = SplitPath(clean.substr(top == "/" ? 1 : top.size() + 1));
      bool take = rel[0] != "worktrees";
      if (take && linked) {
        take = common ? sharedByWorktrees(rel)
                      : !sharedByWorktrees(rel) &&
                            !(rel.size() == 1 && (rel[0] == "commondir" || rel[0] == "gitdir" || rel[0] == "locked"));
      }
      if (fi->IsDir()) {
        // A shared folder may hold a worktree's own below it (refs/bisect),
        // so the worktree's own directory is walked whole.
        return take || !common ? Error() : SkipDir();
      }
      if (!take) return {};
      const std::string to = dest + "/" + joinComponents(rel, 0);
      if (fi->IsRegular() && rel.size() == 1 && rel[0] == "config") {
        auto text = readSmall(*fc.Fs, at, path, kMostGitFile);
        if (!text) return text.error();
        // The copy is a repository with its working tree around it.
        if (namesAnotherWorkTree(*text)) *text += "\n[core]\n\tbare = false\n\tworktree = ..\n";
        FileInfo info = *fi;
        info.Size = static_cast<int64_t>(text->size());
        support::StringReader in(std::move(*text));
        return fc.Handler->WriteFile(to, info, "", &in);
      }
      return handOn(fc, ctx, at, path, *fi, to);
    });
  };
  if (Error e = part(commonDir, true)) return e;
  return linked ? part(gitDir, false) : Error();
}

// The git directory that the ".git" file at `at` names when it lies
// outside the walked tree `root` (or is named by an absolute path), with
// its common directory; none when the file is to be handed on as it is.
Result<std::optional<std::pair<std::string, std::string>>> outsideGitDir(Fs& fs, const Place& at,
                                                                         const std::string& path,
                                                                         const std::string& root) {
  using found = std::optional<std::pair<std::string, std::string>>;
  auto text = readSmall(fs, at, path, kMostGitFile);
  if (!text) return Fail(text.error());
  auto named = namedGitDir(*text, DirPath(CleanPath(path)));
  if (!named || (named->second && support::text::PathWithin(root, named->first))) return found();
  const std::string& gitDir = named->first;
  std::string commonDir = gitDir;
  // A file that names no git directory there is (a worktree removed since)
  // reaches nothing: it goes as it is.
  auto dir = safefs::OpenRoot(gitDir);
  if (!dir) return found();
  // Nothing but a git directory is taken for one.
  if (auto head = safefs::Stat(*dir, "HEAD"); !head || !S_ISREG(head->st_mode)) return found();
  {
    if (auto fd = safefs::OpenRegular(*dir, "commondir", O_RDONLY)) {
      std::string common;
      char buf[4096];
      for (ssize_t n; (n = ::read(fd->get(), buf, sizeof buf)) > 0 && common.size() < kMostGitFile;)
        common.append(buf, static_cast<std::size_t>(n));
      common = trimmed(common);
      if (!common.empty()) commonDir = CleanPath(common.starts_with('/') ? common : gitDir + "/" + common);
    }
  }
  return found(std::make_pair(gitDir, commonDir));
}

}  // namespace

WalkFunc FileCollector::CollectFiles(const Context& ctx, std::vector<std::string> submodulePath) const {
  std::shared_ptr<const GitIndex> index;
  std::string repoDir = SrcPath;
  if (!submodulePath.empty()) repoDir += "/" + joinComponents(submodulePath, 0);
  if (auto i = Fs->OpenGitIndex(repoDir)) index = *i;
  std::string root = CleanPath(SrcPath);
  return [fc = *this, ctx, sub = std::move(submodulePath), index, root](
             const std::string& path, const FileInfo* fi, const Error& err, const Place& at) -> Error {
    if (err) return err;
    if (ctx.Done()) return Error::New("copy cancelled");
    if (!fi) return {};
    std::string rel = path.starts_with(fc.SrcPrefix) ? path.substr(fc.SrcPrefix.size()) : path;
    std::vector<std::string> handlerParts = SplitPath(rel);
    if (fi->IsDir() && handlerParts.back() == ".") return {};

    // Index keys and ignore rules go by the path below the source itself.
    std::string clean = CleanPath(path);
    std::vector<std::string> c;
    if (clean != root) {
      std::string prefix = root == "/" ? "/" : root + "/";
      c = SplitPath(clean.starts_with(prefix) ? std::string_view(clean).substr(prefix.size())
                                              : std::string_view(clean));
    }
    if (c.empty()) return {};
    std::string key = joinComponents(c, sub.size());
    const IndexEntry* entry = index ? index->Find(key) : nullptr;
    // Git never applies ignore rules to a repository's own .git (a
    // directory, or a file in a submodule), nor to what lies in it.
    const bool inGitDir = std::find(c.begin(), c.end(), ".git") != c.end();
    if (!entry && !inGitDir &&
        ((fc.Ignorer && fc.Ignorer->Match(c, fi->IsDir())) || (fc.LeaveOut && fc.LeaveOut(c, fi->IsDir())))) {
      if (!fi->IsDir()) return {};
      if (!index || !index->HasEntryUnder(key)) return SkipDir();
    }
    if (entry && entry->Mode == kGitlinkMode && fi->IsDir()) {
      if (Error e = fc.Fs->WalkAt(at, path, fc.CollectFiles(ctx, c))) return e;
      return SkipDir();
    }
    std::string fpath = joinComponents(handlerParts, 0);
    // Only the ".git" of the repository walked (the top one, or a
    // submodule's) names its git directory: one anywhere else is a file.
    if (fi->IsRegular() && c.size() == sub.size() + 1 && c.back() == ".git") {
      auto gitDir = outsideGitDir(*fc.Fs, at, path, root);
      if (!gitDir) return gitDir.error();
      if (*gitDir) return handOnGitDir(fc, ctx, fpath, (*gitDir)->first, (*gitDir)->second);
    }
    return handOn(fc, ctx, at, path, *fi, fpath);
  };
}

Error FileCollector::Collect(const Context& ctx) const { return Fs->Walk(SrcPath, CollectFiles(ctx, {})); }

FileCollector NewCopyDirCollector(const std::string& srcPath, bool useGitIgnore, filecollector::Handler* handler,
                                  const std::function<void(const std::string&)>& debug) {
  FileCollector fc;
  fc.SrcPath = srcPath;
  fc.SrcPrefix = DirPath(srcPath);
  if (!fc.SrcPrefix.ends_with('/')) fc.SrcPrefix += '/';
  if (debug) debug("Stripping prefix:" + fc.SrcPrefix + " src:" + srcPath);
  fc.Fs = std::make_shared<DefaultFs>();
  fc.Handler = handler;
  if (useGitIgnore) {
    std::vector<support::glob::IgnorePattern> patterns;
    if (Error e = support::glob::ReadIgnoreFiles(srcPath, patterns); e && debug)
      debug("Error loading .gitignore: " + e.Message());
    fc.Ignorer = std::make_shared<support::glob::IgnoreMatcher>(std::move(patterns));
  }
  return fc;
}

}  // namespace vellicor::filecollector
