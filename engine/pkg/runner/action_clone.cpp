// Clones in the action cache directory: tokens, the per-directory
// reader/writer locks, and cloning into place.
#include "engine/pkg/runner/action_clone.h"

#include <stdlib.h>

#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <system_error>

#include "engine/pkg/common/context_values.h"
#include "engine/pkg/common/git/git.h"
#include "engine/pkg/runner/run_context.h"
#include "support/gofmt/gofmt.h"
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

// One lock per clone directory of the process, by its normalised absolute
// path; the entries stay (one small record per directory ever used).
std::shared_ptr<dirLock> dirLockFor(const std::string& dir) {
  static std::mutex mu;
  static std::map<std::string, std::shared_ptr<dirLock>> locks;
  std::error_code ec;
  fs::path abs = fs::absolute(dir, ec);
  std::string key = (ec ? fs::path(dir) : abs).lexically_normal().string();
  std::lock_guard guard(mu);
  auto& lock = locks[key];
  if (!lock) lock = std::make_shared<dirLock>();
  return lock;
}

git::NewGitCloneExecutorInput gitInput(const actionCloneInput& in, std::string dir) {
  return {in.URL, in.Ref, std::move(dir), in.Token, in.OfflineMode, in.InsecureSkipTLS};
}

// Clones into a fresh temporary sibling of input.Dir and, once the ref is
// checked out, puts it in the place of input.Dir (replacing what is there).
Error cloneIntoPlace(const Context& ctx, const actionCloneInput& in) {
  fs::path target(in.Dir);
  std::error_code ec;
  fs::create_directories(target.parent_path(), ec);
  if (ec) return Errorf("create %s: %s", target.parent_path().string(), ec.message());
  std::string tmpl = in.Dir + ".tmp-XXXXXX";
  if (!::mkdtemp(tmpl.data())) return Errorf("create a directory beside %s: %s", in.Dir, support::ErrnoText(errno));
  const std::string tmp = tmpl;
  auto discard = [&tmp] {
    std::error_code rmErr;
    fs::remove_all(tmp, rmErr);  // a left-over temporary directory is never used again
  };
  if (Error err = git::NewGitCloneExecutor(gitInput(in, tmp))(ctx)) {
    discard();
    return err;
  }
  std::string old;
  if (fs::exists(fs::symlink_status(target, ec))) {
    std::string oldTmpl = in.Dir + ".old-XXXXXX";
    if (!::mkdtemp(oldTmpl.data())) {
      discard();
      return Errorf("create a directory beside %s: %s", in.Dir, support::ErrnoText(errno));
    }
    old = oldTmpl;
    fs::rename(target, old, ec);
    if (ec) {
      discard();
      fs::remove(old, ec);  // empty; harmless when it stays
      return Errorf("move %s aside: %s", in.Dir, ec.message());
    }
  }
  fs::rename(tmp, target, ec);
  if (ec) {
    discard();
    // Another process put its clone there first: use that one.
    if (ec == std::errc::directory_not_empty || ec == std::errc::file_exists) return {};
    return Errorf("rename %s to %s: %s", tmp, in.Dir, ec.message());
  }
  if (!old.empty()) fs::remove_all(old, ec);  // the replaced clone; nothing reads it any more
  return {};
}

// Updates an existing clone, or replaces it when it cannot be updated.
Error updateClone(const Context& ctx, const actionCloneInput& in) {
  auto logger = common::Logger(ctx);
  std::error_code ec;
  if (!fs::exists(fs::path(in.Dir) / ".git", ec)) {
    logger.Infof("%s is no clone; cloning it afresh", in.Dir);
    return cloneIntoPlace(ctx, in);
  }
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

}  // namespace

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
    std::error_code ec;
    bool exists = fs::exists(fs::symlink_status(in.Dir, ec));
    if (!exists) return cloneIntoPlace(ctx, in);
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
    return reader ? reader(ctx) : Error();
  });
}

std::string cloneDirName(const std::string& cloneURL, const std::string& ref) {
  // "@" is escaped in both halves, so the name splits back in one way only;
  // limitName keeps very long names unique through their digest.
  return limitName(escapeName(git::RedactURL(cloneURL)) + "@" + escapeName(ref));
}

}  // namespace vellicor::runner
