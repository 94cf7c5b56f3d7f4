#include "engine/pkg/runner/host_job_dir.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string_view>

#include "engine/pkg/container/run_lock.h"
#include "support/io/io.h"
#include "support/log/log.h"
#include "support/safefs/safefs.h"
#include "support/text/hex.h"

namespace vellicor::runner {

namespace fs = std::filesystem;
namespace safefs = support::safefs;
using support::Error;

namespace {

constexpr std::size_t kIDBytes = 8;
// The group below which host jobs' groups are made.
constexpr const char* kGroupsDir = "/vellicor-runner";
constexpr const char* kLockName = ".lock";
// A directory is made under this name and takes the job's name once it is
// locked, so that no start ever sees a job's directory unlocked.
constexpr const char* kNewPrefix = ".new-";
// How long the processes of a job's control group may take to end once
// killed.
constexpr std::chrono::seconds kKillWait{10};
// A directory left half made by a runner killed while it made it: old
// enough, it belongs to no live start.
constexpr std::chrono::minutes kHalfMadeAge{1};

bool isJobID(std::string_view name) { return support::text::IsLowerHex(std::string(name), 2 * kIDBytes); }

// Opens the lock file of the job directory `dir` and takes it; -1 when the
// directory has none, or a live job holds it, or another start has removed
// the directory meanwhile.
int takeFreeLock(const safefs::Dir& dir) { return container::TakeFreeLockFileAt(dir.fd(), kLockName); }

// Removes the directory `name` of the cache directory `root` with all it
// holds; nothing is followed, a link is removed as a link.
void removeTree(const safefs::Dir& root, const std::string& name) {
  if (Error err = safefs::RemoveAll(root, name)) support::log::Std().Warnf("%v", err);
}

// Ends what runs in the control group of the job `id` and removes it.
void removeJobGroup(const std::string& id) {
  auto parent = HostJobGroupsParent();
  if (!parent) return;
  auto group = support::process::Cgroup::Open(*parent + "/" + id);
  if (!group) return;  // none was made, or it is gone
  if (Error e = (*group)->Kill(kKillWait)) support::log::Std().Warnf("end the processes of a dead host job: %v", e);
  if (Error e = (*group)->Remove()) support::log::Std().Warnf("%v", e);
}

// The job's control group, where the machine allows one.
std::shared_ptr<support::process::Cgroup> makeJobGroup(const std::string& id) {
  auto parent = HostJobGroupsParent();
  if (!parent) return nullptr;
  auto made = support::process::Cgroup::Make(*parent);
  if (made) made = support::process::Cgroup::Make(*parent + "/" + id);
  if (!made) {
    support::log::Std().Debugf("No control group for the host job (its processes are tracked without one): %v",
                               made.error());
    return nullptr;
  }
  return std::shared_ptr<support::process::Cgroup>(std::move(*made));
}

bool oldEnough(const safefs::Dir& dir) {
  struct stat st {};
  if (::fstat(dir.fd(), &st) != 0) return false;
  return std::chrono::system_clock::now() - std::chrono::system_clock::from_time_t(st.st_mtime) > kHalfMadeAge;
}

}  // namespace

std::optional<std::string> HostJobGroupsParent() {
  if (const char* hook = std::getenv("VELLICOR_TESTING_CGROUPS"); hook && std::string_view(hook) == "off")
    return std::nullopt;
  auto root = support::process::UnifiedHierarchy();
  if (!root) return std::nullopt;
  // A runner that a host job started runs its own jobs inside that job's
  // group, so that the end of the outer job ends them too.
  if (auto own = support::process::OwnCgroup(); own && own->find(kGroupsDir + std::string("/")) != std::string::npos)
    return *root + (*own == "/" ? "" : *own);
  return *root + kGroupsDir;
}

support::Result<std::shared_ptr<HostJobDir>> HostJobDir::Claim(const std::string& cacheDir) {
  auto root = safefs::MakeRoot(cacheDir, 0777);
  if (!root) return support::Fail(root.error());
  for (int attempt = 0; attempt < 16; ++attempt) {
    auto id = support::RandomHex(kIDBytes);
    if (!id) return support::Fail(id.error());
    const std::string fresh = kNewPrefix + *id;
    if (::mkdirat(root->fd(), fresh.c_str(), 0700) != 0) {
      if (errno == EEXIST) continue;
      return support::Fail(support::PathError("mkdir", root->Shown(fresh), errno));
    }
    auto lock = safefs::OpenFile(*root, fresh + "/" + kLockName, O_RDWR | O_CREAT | O_EXCL, 0600);
    if (!lock) {
      removeTree(*root, fresh);
      return support::Fail(lock.error());
    }
    (void)::flock(lock->get(), LOCK_EX);  // a new file of its own: nobody else can hold it
    if (Error err = safefs::Rename(*root, fresh, *root, *id, RENAME_NOREPLACE)) {
      lock = safefs::Fd();
      removeTree(*root, fresh);
      if (const auto* code = support::As<support::Errno>(err); code && code->value == EEXIST) continue;
      return support::Fail(err);
    }
    std::shared_ptr<HostJobDir> dir(new HostJobDir());
    dir->path_ = root->Shown(*id);
    dir->lock_ = lock->release();
    dir->group_ = makeJobGroup(*id);
    return dir;
  }
  return support::Fail(Error::New("mkdir " + cacheDir + ": no free name for a job's directory"));
}

void HostJobDir::removeGroup() {
  if (!group_) return;
  if (Error e = group_->Kill(kKillWait)) support::log::Std().Warnf("end the host job's processes: %v", e);
  if (Error e = group_->Remove()) support::log::Std().Warnf("%v", e);
  group_.reset();
}

void HostJobDir::Remove() {
  removeGroup();
  if (Error err = safefs::RemoveAllPath(path_)) support::log::Std().Warnf("%v", err);
}

HostJobDir::~HostJobDir() {
  removeGroup();
  if (lock_ >= 0) ::close(lock_);
}

void RemoveDeadHostJobDirs(const std::string& cacheDir) {
  auto root = safefs::OpenRoot(cacheDir);
  if (!root) return;
  auto names = safefs::Names(*root);
  if (!names) return;
  for (const std::string& name : *names) {
    const bool job = isJobID(name);
    const bool halfMade =
        !job && name.starts_with(kNewPrefix) && isJobID(std::string_view(name).substr(std::strlen(kNewPrefix)));
    if (!job && !halfMade) continue;
    // Only a directory of the runner's user is a job's: a link or another
    // user's folder under a job's name is left as it is.
    auto dir = safefs::OpenOwn(*root, name);
    if (!dir) {
      if (support::Is(dir.error(), safefs::NotOwn))
        support::log::Std().Warnf("Not removing %s as a dead host job's directory: %v", root->Shown(name), dir.error());
      continue;
    }
    if (job) {
      int lock = takeFreeLock(*dir);
      if (lock < 0) continue;
      support::log::Std().Infof("Removing %s, left by a host job whose runner ended without cleaning up", dir->path());
      removeJobGroup(name);
      removeTree(*root, name);
      ::close(lock);
    } else if (oldEnough(*dir)) {
      // Killed before it was locked, or while it was: nothing ran in it yet.
      int lock = takeFreeLock(*dir);
      struct stat st {};
      if (lock < 0 && ::fstatat(dir->fd(), kLockName, &st, AT_SYMLINK_NOFOLLOW) == 0) continue;
      removeTree(*root, name);
      if (lock >= 0) ::close(lock);
    }
  }
}

}  // namespace vellicor::runner
