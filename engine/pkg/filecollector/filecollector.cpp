#include "engine/pkg/filecollector/filecollector.h"

#include <dirent.h>
#include <fcntl.h>
#include <git2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>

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

Error walk(const std::string& path, const FileInfo& info, const WalkFunc& fn) {
  if (!info.IsDir()) return fn(path, &info, {});
  std::vector<std::string> names;
  Error readErr;
  if (DIR* d = ::opendir(path.c_str())) {
    errno = 0;
    while (struct dirent* e = ::readdir(d)) {
      if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.emplace_back(e->d_name);
    }
    if (errno) readErr = support::PathError("readdirent", path, errno);
    ::closedir(d);
  } else {
    readErr = support::PathError("open", path, errno);
  }
  Error err = fn(path, &info, readErr);
  if (readErr || err) return err;
  std::sort(names.begin(), names.end());
  std::string base = CleanPath(path);
  if (base != "/") base += '/';
  for (const std::string& name : names) {
    std::string child = base + name;
    auto ci = Lstat(child);
    if (!ci) {
      Error e = fn(child, nullptr, ci.error());
      if (e && !support::Is(e, SkipDir())) return e;
      continue;
    }
    Error e = walk(child, *ci, fn);
    if (e && (!ci->IsDir() || !support::Is(e, SkipDir()))) return e;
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

Result<std::unique_ptr<ReadCloser>> DefaultFs::Open(const std::string& path) {
  namespace safefs = support::safefs;
  // The walk opens what it saw as a regular file; something put in its
  // place meanwhile (a link, a FIFO, a device node) is neither followed
  // nor opened.
  auto dir = safefs::OpenRoot(DirPath(path));
  if (!dir) return Fail(dir.error());
  auto fd = safefs::OpenRegular(*dir, BasePath(path), O_RDONLY);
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

Result<std::string> DefaultFs::Readlink(const std::string& path) {
  std::vector<char> buf(256);
  while (true) {
    ssize_t n = ::readlink(path.c_str(), buf.data(), buf.size());
    if (n < 0) return Fail(support::PathError("readlink", path, errno));
    if (static_cast<std::size_t>(n) < buf.size()) return std::string(buf.data(), static_cast<std::size_t>(n));
    buf.resize(buf.size() * 2);
  }
}

Error DefaultFs::Walk(const std::string& root, const WalkFunc& fn) {
  auto info = Lstat(root);
  Error err = info ? walk(root, *info, fn) : fn(root, nullptr, info.error());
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

WalkFunc FileCollector::CollectFiles(const Context& ctx, std::vector<std::string> submodulePath) const {
  std::shared_ptr<const GitIndex> index;
  std::string repoDir = SrcPath;
  if (!submodulePath.empty()) repoDir += "/" + joinComponents(submodulePath, 0);
  if (auto i = Fs->OpenGitIndex(repoDir)) index = *i;
  std::string root = CleanPath(SrcPath);
  return [fc = *this, ctx, sub = std::move(submodulePath), index, root](const std::string& path, const FileInfo* fi,
                                                                        const Error& err) -> Error {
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
      if (Error e = fc.Fs->Walk(path, fc.CollectFiles(ctx, c))) return e;
      return SkipDir();
    }
    std::string fpath = joinComponents(handlerParts, 0);
    if (fi->IsSymlink()) {
      auto target = fc.Fs->Readlink(path);
      if (!target)
        return Error::WithCause("unable to readlink '" + path + "': " + target.error().Message(), target.error());
      return fc.Handler->WriteFile(fpath, *fi, *target, nullptr);
    }
    if (!fi->IsRegular()) return {};
    auto file = fc.Fs->Open(path);
    if (!file) return file.error();
    ReadCloser* raw = file->get();
    support::CancelRegistration watch = ctx.OnCancel([raw] { raw->Close(); });
    return fc.Handler->WriteFile(fpath, *fi, "", raw);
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
