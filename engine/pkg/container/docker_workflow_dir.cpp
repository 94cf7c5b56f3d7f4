// The runner directory that a job container shares at
// "<engine dir>/workflow" when the engine runs on this machine: made before
// the container, checked from inside it once it runs, removed with it; the
// directories of jobs whose runner died go when a new one is made, and when
// a runner starts. Nothing is removed through a link.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <utility>

#include "engine/pkg/common/context_values.h"
#include "engine/pkg/container/docker_run.h"
#include "engine/pkg/container/nodev_mount.h"
#include "support/errors/errors.h"
#include "support/gofmt/gofmt.h"
#include "support/io/io.h"
#include "support/safefs/safefs.h"
#include "support/text/hex.h"

namespace vellicor::container {

namespace fs = std::filesystem;
namespace safefs = support::safefs;
using support::Context;
using support::Error;

namespace {

constexpr const char* kProbeName = ".probe";

}  // namespace

// A process that lives holds the lock of its directory's parent, which the
// kernel lets go when it ends, however it ends. A parent not yet locked has
// no directory inside yet and stays; so does this process's own, whose
// lock another open of it cannot take. A link in a parent's place, or
// another user's folder, is no runner's and is left; nothing is followed.
void RemoveDeadWorkflowDirs(const Context& ctx, const std::string& base, std::size_t nameDigits,
                            const std::string& leaf) {
  auto root = safefs::OpenRoot(base);
  if (!root) return;
  auto names = safefs::Names(*root);
  if (!names) return;
  for (const std::string& name : *names) {
    if (!support::text::IsLowerHex(name, nameDigits)) continue;
    auto other = safefs::OpenOwn(*root, name);
    if (!other) {
      // A link, a file, or another user's: no directory of the runner's.
      if (support::Is(other.error(), safefs::NotOwn)) common::Logger(ctx).Debugf("%v", other.error());
      continue;
    }
    struct stat st {};
    if (::flock(other->fd(), LOCK_EX | LOCK_NB) != 0 ||
        ::fstatat(other->fd(), leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
      continue;
    // A runner that was killed leaves the directory's nodev mount too.
    UnbindNodev(other->Shown(leaf));
    if (Error rm = safefs::RemoveAll(*root, name)) {
      common::Logger(ctx).Debugf("%v", rm);
    } else {
      common::Logger(ctx).Debugf("Removed %s, left by a job that ended without cleaning up", other->path());
    }
  }
}

Error containerReference::makeWorkflowDir(const Context& ctx) {
  const std::string& dir = input->LocalWorkflowDir;
  if (dir.empty() || madeWorkflowDir_) return {};
  const fs::path parent = fs::path(dir).parent_path();
  const std::string parentName = parent.filename().string(), leaf = fs::path(dir).filename().string();
  auto base = safefs::MakeRoot(parent.parent_path().string(), 0777);
  if (!base) return base.error();
  // A fresh parent of the runner's own, so that nobody else reaches the
  // open directory inside.
  auto locked = safefs::MakeNew(*base, parentName, 0700);
  if (!locked) return locked.error();
  madeWorkflowDir_ = true;
  // Held until the directory is removed: the step scripts inside hold
  // secrets, and a later start removes the directory of a runner that died.
  if (::flock(locked->fd(), LOCK_EX) != 0) return support::PathError("lock", parent.string(), errno);
  workflowDirLock_ = std::move(*locked);
  RemoveDeadWorkflowDirs(ctx, parent.parent_path().string(), parentName.size(), leaf);
  auto made = safefs::MakeNew(workflowDirLock_, leaf, 0777);
  if (!made) return made.error();
  if (::fchmod(made->fd(), 0777) != 0) return support::PathError("chmod", dir, errno);
  // Where the runner may not mount, a device node the job makes is still
  // never opened: step files are opened only once seen to be regular files.
  if (Error e = BindNodev(dir)) common::Logger(ctx).Debugf("%v", e);
  return {};
}

void containerReference::checkWorkflowDir(const Context& ctx) {
  if (!madeWorkflowDir_ || !workflowDirLock_ || !sharedWorkflowDir_.empty()) return;
  auto logger = common::Logger(ctx);
  const std::string& dir = input->LocalWorkflowDir;
  auto random = support::RandomHex(16);
  if (!random) return;  // no probe: the copy path stays
  const std::string& text = *random;
  // The container may write into the directory: nothing in it is followed.
  auto shared = safefs::OpenBelow(workflowDirLock_, fs::path(dir).filename().string());
  if (!shared) {
    logger.Debugf("%v", shared.error());
    return;
  }
  auto fd = safefs::OpenRegular(*shared, kProbeName, O_WRONLY | O_CREAT | O_EXCL, 0644);
  if (!fd) {
    logger.Debugf("%v", fd.error());
    return;
  }
  bool written = ::write(fd->get(), text.data(), text.size()) == static_cast<ssize_t>(text.size());
  // Owned as the step scripts are: the container user's where the runner
  // may give it away.
  if (written && ::geteuid() == 0) (void)::fchown(fd->get(), static_cast<uid_t>(UID), static_cast<gid_t>(GID));
  *fd = safefs::Fd();
  std::string seen;
  // Read by the container's own processes, as the steps read their
  // scripts: where a security module (SELinux, AppArmor) keeps them from
  // the bind, the engine itself may still read it.
  if (written) seen = execOutput(ctx, {"cat", GetOxaPath() + "/workflow/" + kProbeName}).value_or("");
  (void)safefs::Remove(*shared, kProbeName);  // a probe left behind goes with the directory
  if (seen == text) {
    sharedWorkflowDir_ = dir;
    logger.Debugf("The container shares %s", dir);
  } else {
    logger.Debugf("The container does not share %s: its files travel through the engine", dir);
  }
}

void containerReference::removeWorkflowDir(const Context& ctx) {
  if (!madeWorkflowDir_) return;
  madeWorkflowDir_ = false;
  sharedWorkflowDir_.clear();
  const fs::path parent = fs::path(input->LocalWorkflowDir).parent_path();
  UnbindNodev(input->LocalWorkflowDir);
  if (Error err = safefs::RemoveAllPath(parent.string())) common::Logger(ctx).Debugf("%v", err);
  workflowDirLock_ = safefs::Dir();
}

}  // namespace vellicor::container
