// Clones in the action cache directory: tokens, the per-directory
// reader/writer locks, and cloning into place.
#include "engine/pkg/runner/action_clone.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <system_error>

#include "engine/pkg/common/context_values.h"
#include "engine/pkg/common/git/git.h"
#include "engine/pkg/filecollector/tar.h"
#include "engine/pkg/runner/run_context.h"
#include "support/gofmt/gofmt.h"
#include "support/safefs/safefs.h"
#include "support/text/path.h"
#include "support/text/percent.h"

namespace vellicor::runner {

namespace fs = std::filesystem;
using common::Executor;
using support::gofmt::Errorf;

namespace {

// A reader/writer lock whose waits end with the waiter's context. Writers
// waiting keep new readers out, so a fetch is not starved by copies.
class dirLock {
 public:
  Error lockShared(const Context& ctx) {
    return wait(
        ctx, [this] { return !writer_ && waitingWriters_ == 0; }, [this] { ++readers_; });
  }
  void unlockShared() {
    release([this] { --readers_; });
  }
  Error lock(const Context& ctx) {
    {
      std::lock_guard guard(mu_);
      ++waitingWriters_;
    }
    Error err = wait(
        ctx, [this] { return !writer_ && readers_ == 0; }, [this] { writer_ = true; });
    release([this] { --waitingWriters_; });
    return err;
  }
  void unlock() {
    release([this] { writer_ = false; });
  }

 private:
  template <class Ready, class Take>
  Error wait(const Context& ctx, Ready ready, Take take) {
    // Registered before taking mu_: the callback takes mu_ itself and runs
    // at once when the context has already ended.
    auto wake = ctx.OnCancel([this] {
      std::lock_guard guard(mu_);
      cv_.notify_all();
    });
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return ready() || ctx.Done(); });
    if (!ready()) return ctx.Err();
    take();
    return {};
  }
  template <class Change>
  void release(Change change) {
    {
      std::lock_guard guard(mu_);
      change();
    }
    cv_.notify_all();
  }

  std::mutex mu_;
  std::condition_variable cv_;
  int readers_ = 0;         // guarded by mu_
  bool writer_ = false;     // guarded by mu_
  int waitingWriters_ = 0;  // guarded by mu_
};

// A clone directory's normalised absolute path.
std::string normalDir(const std::string& dir) {
  std::error_code ec;
  fs::path abs = fs::absolute(dir, ec);
  return (ec ? fs::path(dir) : abs).lexically_normal().string();
}

// One lock per clone directory of the process, by its normalised absolute
// path; the entries stay (one small record per directory ever used).
std::shared_ptr<dirLock> dirLockFor(const std::string& dir) {
  static std::mutex mu;
  static std::map<std::string, std::shared_ptr<dirLock>> locks;
  std::lock_guard guard(mu);
  auto& lock = locks[normalDir(dir)];
  if (!lock) lock = std::make_shared<dirLock>();
  return lock;
}

// How often a wait for another process's hold on a clone looks again.
constexpr auto kCloneLockPoll = std::chrono::milliseconds(20);

// The hold of this process on a clone directory against other processes
// (other runs of `exec`, a daemon) that share the action cache: flock of
// the file "<clone>.lock" beside it, shared by readers and held alone by
// the one who makes, fetches or replaces the clone. Taken after the
// process's own lock of the directory, so that the threads of one process
// queue there and not here. A wait ends with the waiter's context.
class processHold {
 public:
  static Result<processHold> Take(const Context& ctx, const std::string& dir, bool exclusive) {
    namespace safefs = support::safefs;
    const std::string clean = normalDir(dir);
    const std::string parentPath = support::text::DirPath(clean);
    const std::string name = fs::path(clean).filename().string() + ".lock";
    auto parent = safefs::MakeRoot(parentPath, 0777);
    if (!parent) return support::Fail(parent.error());
    auto stop = [&ctx] { return ctx.Done(); };
    auto fd = safefs::TakeLock(*parent, name, exclusive, kCloneLockPoll, stop);
    if (!fd && support::Is(fd.error(), safefs::NotOwn)) {
      // Something else at the lock's name (a job may write into the cache)
      // goes as it is, and a lock file takes its place.
      if (Error err = safefs::Remove(*parent, name)) return support::Fail(err);
      fd = safefs::TakeLock(*parent, name, exclusive, kCloneLockPoll, stop);
    }
    if (!fd && support::Is(fd.error(), safefs::LockHeld)) return support::Fail(ctx.Err());
    if (!fd) return support::Fail(Errorf("lock the clone %s: %w", dir, fd.error()));
    return processHold(std::move(*fd));
  }

 private:
  explicit processHold(support::safefs::Fd fd) : fd_(std::move(fd)) {}
  support::safefs::Fd fd_;  // the lock goes with it
};

git::NewGitCloneExecutorInput gitInput(const actionCloneInput& in, std::string dir) {
  return {in.URL, in.Ref, std::move(dir), in.Token, in.OfflineMode, in.InsecureSkipTLS, /*NoCheckout=*/true};
}

// Clones into a fresh temporary sibling of input.Dir and, once the ref is
// resolved, puts it in the place of input.Dir (replacing what is there).
// Nothing on the way below the action cache directory is followed.
Error cloneIntoPlace(const Context& ctx, const actionCloneInput& in) {
  namespace safefs = support::safefs;
  const std::string target = normalDir(in.Dir);
  const std::string name = fs::path(target).filename().string();
  auto parent = safefs::MakeRoot(support::text::DirPath(target), 0777);
  if (!parent) return parent.error();
  auto tmpName = safefs::MakeFresh(*parent, name + ".tmp-", 0777);
  if (!tmpName) return Errorf("create a directory beside %s: %w", in.Dir, tmpName.error());
  auto discard = [&] {
    (void)safefs::RemoveAll(*parent, *tmpName);  // a left-over temporary directory is never used again
  };
  if (Error err = git::NewGitCloneExecutor(gitInput(in, parent->Shown(*tmpName)))(ctx)) {
    discard();
    return err;
  }
  std::string old;
  auto status = safefs::Stat(*parent, name);
  if (status && !S_ISDIR(status->st_mode)) {
    // A link or a file in the clone's place goes as it is: a link is never
    // followed.
    if (Error err = safefs::Remove(*parent, name)) {
      discard();
      return err;
    }
  } else if (status) {
    // Moved aside whole (no reader holds it: the caller holds the clone's
    // locks), then removed.
    auto oldName = safefs::MakeFresh(*parent, name + ".old-", 0700);
    if (!oldName) {
      discard();
      return Errorf("create a directory beside %s: %w", in.Dir, oldName.error());
    }
    old = *oldName;
    if (Error err = safefs::Rename(*parent, name, *parent, old, RENAME_EXCHANGE)) {
      discard();
      (void)safefs::Remove(*parent, old);  // empty; harmless when it stays
      return Errorf("move %s aside: %w", in.Dir, err);
    }
  }
  if (Error err = safefs::Rename(*parent, *tmpName, *parent, name, old.empty() ? RENAME_NOREPLACE : 0)) {
    discard();
    return Errorf("rename %s to %s: %w", parent->Shown(*tmpName), in.Dir, err);
  }
  if (!old.empty()) (void)safefs::RemoveAll(*parent, old);  // the replaced clone; nothing reads it any more
  return {};
}

// Whether `dir` and its ".git" are folders, not links.
bool isCloneDir(const std::string& dir) {
  std::error_code ec;
  return fs::is_directory(fs::symlink_status(dir, ec)) &&
         fs::is_directory(fs::symlink_status(fs::path(dir) / ".git", ec));
}

// Updates an existing clone, or replaces it when it cannot be updated.
Error updateClone(const Context& ctx, const actionCloneInput& in) {
  auto logger = common::Logger(ctx);
  auto origin = git::findGitRemoteURL(ctx, in.Dir, "origin");
  if (!origin || *origin != in.URL) {
    logger.Infof("%s was cloned from another address; cloning it afresh", in.Dir);
    return cloneIntoPlace(ctx, in);
  }
  Error err = git::NewGitCloneExecutor(gitInput(in, in.Dir))(ctx);
  if (err && support::Is(err, git::NonFastForwardUpdate)) {
    logger.Infof("Non-terminating error while running 'git clone': %v; cloning it afresh", err);
    return cloneIntoPlace(ctx, in);
  }
  return err;
}

// "%XX" for every byte outside letters, digits, ".", "_" and "-".
std::string escapeName(std::string_view text) { return support::text::PercentEscape(text, "._-"); }

// A tar stream made entry by entry as it is read: one file's blob in memory
// at a time.
class treeTarReader final : public support::Reader {
 public:
  treeTarReader(git::Tree tree, std::vector<git::TreeEntry> files, size_t cut)
      : tree_(std::move(tree)), files_(std::move(files)), cut_(cut) {}

  Result<size_t> Read(char* buf, size_t size) override {
    while (pos_ == buffer_.s.size() && !closed_) {
      buffer_.s.clear();
      pos_ = 0;
      if (Error err = next()) return support::Fail(err);
    }
    size_t n = std::min(size, buffer_.s.size() - pos_);
    std::copy_n(buffer_.s.data() + pos_, n, buf);
    pos_ += n;
    return n;
  }

 private:
  struct sink final : support::Writer {
    std::string s;
    Result<size_t> Write(std::string_view data) override {
      s.append(data);
      return data.size();
    }
  };

  Error next() {
    if (index_ == files_.size()) {
      closed_ = true;
      return tar_.Close();
    }
    const git::TreeEntry& file = files_[index_++];
    auto content = tree_.Read(file);
    if (!content) return content.error();
    filecollector::TarHeader h;
    h.Name = file.Path.substr(cut_);
    h.ModTime = tree_.CommitTime();
    if (file.IsLink()) {
      h.Type = filecollector::TarType::Symlink;
      h.Linkname = *content;
      h.Mode = 0777;
      return tar_.WriteHeader(h);
    }
    h.Mode = file.Mode & 0111 ? 0755 : 0644;
    h.Size = static_cast<int64_t>(content->size());
    if (Error err = tar_.WriteHeader(h)) return err;
    return tar_.Write(*content);
  }

  git::Tree tree_;
  std::vector<git::TreeEntry> files_;
  size_t cut_;
  size_t index_ = 0;
  sink buffer_;
  size_t pos_ = 0;
  bool closed_ = false;
  filecollector::TarWriter tar_{buffer_};
};

}  // namespace

Result<git::Tree> openCloneTree(const std::string& dir) {
  auto tree = git::Tree::AtHead(dir);
  if (!tree) return support::Fail(Errorf("read the clone %s: %w", dir, tree.error()));
  return tree;
}

Result<git::TreeResolved> resolveInClone(const git::Tree& tree, const std::string& dir, const std::string& path,
                                         const std::string& within) {
  auto resolved = tree.Resolve(path);
  if (!resolved) return resolved;
  std::string base = support::text::CleanPath(dir + "/" + within);
  std::string where =
      resolved->Path.starts_with('/') ? resolved->Path : support::text::CleanPath(dir + "/" + resolved->Path);
  if (!support::text::PathWithin(base, where)) {
    return support::Fail(Errorf("symlink tries to access file '%s' outside of '%s'", where, base));
  }
  return resolved;
}

Result<std::string> readCloneFile(const git::Tree& tree, const std::string& dir, const std::string& path,
                                  const std::string& within) {
  auto resolved = resolveInClone(tree, dir, path, within);
  if (!resolved) return support::Fail(resolved.error());
  std::string full = support::text::CleanPath(dir + "/" + path);
  if (!resolved->Entry) return support::Fail(support::PathError("open", full, resolved->IsDir ? EISDIR : ENOENT));
  return tree.Read(*resolved->Entry);
}

Result<std::unique_ptr<support::Reader>> cloneTarStream(const git::Tree& tree, const std::string& sub,
                                                        const std::function<bool(const std::string& name)>& keep) {
  std::string dir = support::text::CleanPath(sub);
  if (dir == ".") dir.clear();
  auto files = tree.Files(dir);
  if (!files) return support::Fail(files.error());
  size_t cut = dir.empty() ? 0 : dir.size() + 1;
  if (keep) std::erase_if(*files, [&](const git::TreeEntry& f) { return !keep(f.Path.substr(cut)); });
  return std::unique_ptr<support::Reader>(std::make_unique<treeTarReader>(tree, std::move(*files), cut));
}

Error writeCloneFiles(const Context& ctx, const git::Tree& tree, const std::string& dest) {
  namespace safefs = support::safefs;
  std::string root = support::text::CleanPath(dest);
  if (Error err = safefs::RemoveAllPath(root)) return err;
  // The copy lies in a folder a job writes into: nothing below it is
  // followed, whatever a step left there.
  auto dir = safefs::MakeOwnPath(root, 0755);
  if (!dir) return dir.error();
  auto files = tree.Files("");
  if (!files) return files.error();
  std::set<std::string> made{""};
  for (const git::TreeEntry& file : *files) {
    if (ctx.Done()) return Error::Wrap(ctx.Err(), "writing the action's files");
    size_t slash = file.Path.rfind('/');
    std::string parent = slash == std::string::npos ? std::string() : file.Path.substr(0, slash);
    if (!made.contains(parent)) {
      if (auto sub = safefs::MakeOwn(*dir, parent, 0755); !sub) return sub.error();
      for (std::string d = parent; !d.empty() && made.insert(d).second;) {
        size_t up = d.rfind('/');
        d = up == std::string::npos ? std::string() : d.substr(0, up);
      }
    }
    auto content = tree.Read(file);
    if (!content) return content.error();
    if (file.IsLink()) {
      if (Error err = safefs::Symlink(*dir, file.Path, *content)) return err;
      continue;
    }
    mode_t mode = file.Mode & 0111 ? 0755 : 0644;
    auto fd = safefs::OpenRegular(*dir, file.Path, O_WRONLY | O_CREAT | O_EXCL, mode);
    if (!fd) return fd.error();
    std::string shown = dir->Shown(file.Path);
    support::FdWriter out(fd->get());
    auto written = out.Write(*content);
    int closed = ::close(fd->release());
    if (!written) return Errorf("%s: %w", shown, written.error());
    if (closed != 0) return support::PathError("close", shown, errno);
  }
  return {};
}

bool shouldCloneURLUseToken(const std::string& instanceURL, const std::string& cloneURL) {
  auto instance = git::ParseURLAuthority(instanceURL);
  auto clone = git::ParseURLAuthority(cloneURL);
  if (!instance || !clone || clone->userInfo) return false;
  return !clone->host.empty() && instance->host == clone->host;
}

std::string getGitCloneToken(const Config& config, const std::string& cloneURL) {
  if (!shouldCloneURLUseToken(config.GitHubInstance, cloneURL)) return {};
  return config.GetToken();
}

Executor newActionCloneExecutor(actionCloneInput input) {
  return Executor([in = std::move(input)](const Context& ctx) -> Error {
    auto lock = dirLockFor(in.Dir);
    if (Error err = lock->lock(ctx)) return err;
    struct Unlock {
      dirLock& l;
      ~Unlock() { l.unlock(); }
    } unlock{*lock};
    auto held = processHold::Take(ctx, in.Dir, true);
    if (!held) return held.error();
    // Anything but a clone's folder at its name (a link a job left in the
    // cache, say) is replaced by a clone, never followed.
    if (!isCloneDir(in.Dir)) {
      std::error_code ec;
      if (fs::exists(fs::symlink_status(in.Dir, ec))) {
        common::Logger(ctx).Infof("%s is no clone; cloning it afresh", in.Dir);
      }
      return cloneIntoPlace(ctx, in);
    }
    if (!in.Update) return {};
    return updateClone(ctx, in);
  });
}

Executor withCloneReadLock(std::string dir, Executor reader) {
  return Executor([dir = std::move(dir), reader = std::move(reader)](const Context& ctx) -> Error {
    auto lock = dirLockFor(dir);
    if (Error err = lock->lockShared(ctx)) return err;
    struct Unlock {
      dirLock& l;
      ~Unlock() { l.unlockShared(); }
    } unlock{*lock};
    auto held = processHold::Take(ctx, dir, false);
    if (!held) return held.error();
    return reader ? reader(ctx) : Error();
  });
}

std::string cloneDirName(const std::string& cloneURL, const std::string& ref) {
  // "@" is escaped in both halves, so the name splits back in one way only;
  // limitName keeps very long names unique through their digest.
  return limitName(escapeName(git::RedactURL(cloneURL)) + "@" + escapeName(ref));
}

}  // namespace vellicor::runner
