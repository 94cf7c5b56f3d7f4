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
#include <utility>

#include "engine/pkg/container/run_lock.h"
#include "support/io/io.h"
#include "support/log/log.h"
#include "support/safefs/safefs.h"
#include "support/text/hex.h"
#include "support/text/path.h"

namespace vellicor::runner {

namespace fs = std::filesystem;
namespace safefs = support::safefs;
using support::Error;

namespace {

constexpr std::size_t kIDBytes = 8;
// The group below which host jobs' groups are made by a runner in the
// hierarchy's root; elsewhere the runner's own leaf, beside them.
constexpr const char* kGroupsDir = "vellicor-runner";
constexpr const char* kRunnerLeaf = "runner";
constexpr const char* kGroupPrefix = "job-";
// The longest group path a lock records.
constexpr std::size_t kMaxRecord = 4096;
constexpr const char* kLockName = ".lock";
// A directory is made under a name of this prefix and takes the job's
// name once it is locked (safefs::Claim), so that no start ever sees a
// job's directory unlocked.
constexpr std::string_view kNewPrefix = safefs::kClaimingPrefix;
// How long the processes of a dead job's control group have to end on
// SIGTERM before SIGKILL, and may take to end once killed.
constexpr std::chrono::seconds kTermGrace{3};
constexpr std::chrono::seconds kKillWait{10};
// A directory left half made by a runner killed while it made it: old
// enough, it belongs to no live start.
constexpr std::chrono::minutes kHalfMadeAge{1};

bool isJobID(std::string_view name) { return support::text::IsLowerHex(std::string(name), 2 * kIDBytes); }

// Opens the lock file of the job directory `dir` and takes it; none when
// the directory has none, or a live job holds it, or another start has
// removed the directory meanwhile.
safefs::Fd takeFreeLock(const safefs::Dir& dir) { return container::TakeFreeLockFileAt(dir, kLockName); }

// Removes the directory `name` of the cache directory `root` with all it
// holds; nothing is followed, a link is removed as a link.
void removeTree(const safefs::Dir& root, const std::string& name) {
  if (Error err = safefs::RemoveAll(root, name)) support::log::Std().Warnf("%v", err);
}

// Whether `rel` names a group that the job `id` may have been given: a
// path below the hierarchy's root, of plain names, ending in the job's
// own. A job's steps could write the lock: they can point it at no other
// group than their own.
bool plausibleGroup(std::string_view rel, const std::string& id) {
  // A clean path has no empty, "." or ".." names.
  return rel.starts_with('/') && rel.ends_with("/" + std::string(kGroupPrefix) + id) &&
         rel == support::text::CleanPath(rel) && rel.find_first_of(std::string_view("\0\n", 2)) == rel.npos;
}

// The control group of the dead job `id`, as its lock recorded it; a lock
// of a release that recorded none names the place that release used.
std::optional<std::string> deadJobGroup(const std::string& id, int lock) {
  auto root = support::process::UnifiedHierarchy();
  if (!root) return std::nullopt;
  char buf[kMaxRecord];
  const ssize_t n = ::pread(lock, buf, sizeof buf, 0);
  if (n < 0) return std::nullopt;
  if (n == 0) return *root + "/" + kGroupsDir + "/" + id;
  const std::string_view rel(buf, static_cast<std::size_t>(n));
  if (static_cast<std::size_t>(n) == sizeof buf || !plausibleGroup(rel, id)) {
    support::log::Std().Warnf("The lock of dead host job %s names no control group of that job: left alone", id);
    return std::nullopt;
  }
  return *root + std::string(rel);
}

// Ends what runs in the control group of the dead job `id` and removes it.
void removeDeadJobGroup(const std::string& id, int lock) {
  auto path = deadJobGroup(id, lock);
  if (!path) return;
  auto group = support::process::Cgroup::Open(*path);
  if (!group) return;  // none was made, or it is gone
  if (Error e = (*group)->End(kTermGrace, kKillWait))
    support::log::Std().Warnf("end the processes of a dead host job: %v", e);
  if (Error e = (*group)->Remove()) support::log::Std().Warnf("%v", e);
}

// The job's control group, where the machine allows one, its path recorded
// in the job's lock first: a later start finds the group of a runner
// killed right after it made it.
std::unique_ptr<support::process::Cgroup> makeJobGroup(const std::string& id, int lock) {
  auto parent = HostJobGroupsParent();
  auto root = support::process::UnifiedHierarchy();
  if (!parent || !root || !parent->starts_with(*root + "/")) return nullptr;
  const std::string rel = parent->substr(root->size()) + "/" + kGroupPrefix + id;
  auto none = [](const Error& why) {
    support::log::Std().Debugf("No control group for the host job (its processes are tracked without one): %v", why);
    return nullptr;
  };
  if (::pwrite(lock, rel.data(), rel.size(), 0) != static_cast<ssize_t>(rel.size()))
    return none(support::PathError("write", kLockName, errno));
  auto made = support::process::Cgroup::Make(*root + rel);
  if (!made) return none(made.error());
  return std::move(*made);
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
  static const std::optional<std::string> parent = []() -> std::optional<std::string> {
    auto root = support::process::UnifiedHierarchy();
    if (!root) return std::nullopt;
    auto made = support::process::PrepareGroupsBelowOwn(*root, kGroupsDir, kRunnerLeaf);
    if (!made) {
      support::log::Std().Debugf("No control groups for host jobs: %v", made.error());
      return std::nullopt;
    }
    return *made;
  }();
  return parent;
}

support::Result<std::shared_ptr<HostJobDir>> HostJobDir::Claim(const std::string& cacheDir) {
  auto root = safefs::MakeRoot(cacheDir, 0777);
  if (!root) return support::Fail(root.error());
  auto claimed = safefs::Claim(
      *root, {.prefix = "", .hexDigits = 2 * kIDBytes, .folder = true, .lockFile = kLockName, .mode = 0700});
  if (!claimed) return support::Fail(claimed.error());
  std::shared_ptr<HostJobDir> dir(new HostJobDir());
  dir->path_ = root->Shown(claimed->name);
  dir->lock_ = std::move(claimed->lock);
  dir->group_ = makeJobGroup(claimed->name, dir->lock_.get());
  return dir;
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
  lock_.reset();
}

HostJobDir::~HostJobDir() {
  removeGroup();
  lock_.reset();  // only once the group is gone
}

void RemoveDeadHostJobDirs(const std::string& cacheDir) {
  auto root = safefs::OpenRoot(cacheDir);
  if (!root) return;
  auto names = safefs::Names(*root);
  if (!names) return;
  for (const std::string& name : *names) {
    const bool job = isJobID(name);
    const bool halfMade =
        !job && name.starts_with(kNewPrefix) && isJobID(std::string_view(name).substr(kNewPrefix.size()));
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
      safefs::Fd lock = takeFreeLock(*dir);
      if (!lock) continue;
      support::log::Std().Infof("Removing %s, left by a host job whose runner ended without cleaning up", dir->path());
      removeDeadJobGroup(name, lock.get());
      removeTree(*root, name);
    } else if (oldEnough(*dir)) {
      // Killed before it was locked, or while it was: nothing ran in it yet.
      safefs::Fd lock = takeFreeLock(*dir);
      struct stat st {};
      if (!lock && ::fstatat(dir->fd(), kLockName, &st, AT_SYMLINK_NOFOLLOW) == 0) continue;
      removeTree(*root, name);
    }
  }
}

}  // namespace vellicor::runner
