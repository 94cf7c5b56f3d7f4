#include "engine/pkg/container/run_lock.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <utility>
#include <vector>

#include "engine/pkg/container/docker_client.h"
#include "support/io/io.h"
#include "support/log/log.h"
#include "support/safefs/safefs.h"
#include "support/text/hex.h"
#include "support/text/path.h"

namespace vellicor::container {

namespace docker = support::docker;
namespace safefs = support::safefs;
using support::Error;

namespace {

constexpr std::size_t kIDBytes = 4;
constexpr std::string_view kNewPrefix = safefs::kClaimingPrefix;

bool isRunID(std::string_view name, std::string_view prefix) {
  return name.starts_with(prefix) && support::text::IsLowerHex(name.substr(prefix.size()), 2 * kIDBytes);
}

// Whether the engine's answer to a removal leaves the object gone: removed
// now, or not there (any more).
bool gone(const Error& err, const char* what, const std::string& name, const std::string& id) {
  if (err && !docker::IsErrNotFound(err)) {
    support::log::Std().Warnf("Could not remove %s %s of run %s, which ended without cleaning up: %v", what, name, id,
                              err);
    return false;
  }
  if (!err) support::log::Std().Infof("Removed %s %s of run %s, which ended without cleaning up", what, name, id);
  return true;
}

// Removes a container by force with its anonymous volumes. One of
// automatic removal that stopped meanwhile is being removed by the engine
// already (409): it counts once the engine is done with it.
Error removeContainer(const support::Context& ctx, docker::Client& cli, const std::string& id) {
  Error err = cli.ContainerRemove(ctx, id, true, true);
  if (!err || !support::Is(err, docker::Conflict)) return err;
  auto [waitCtx, cancel] = support::WithTimeout(ctx, std::chrono::seconds(30));
  (void)cli.ContainerWait(waitCtx, id, "removed");  // the inspection below tells what came of it
  cancel();
  auto inspected = cli.ContainerInspectWithRaw(ctx, id);
  if (!inspected && docker::IsErrNotFound(inspected.error())) return {};
  return err;
}

// Removes the engine objects of the dead run `id`, containers first so that
// its networks and volumes are free; true when none is left.
bool removeRunObjects(const support::Context& ctx, docker::Client& cli, const std::string& id) {
  auto log = support::log::Std();
  const docker::Filters mine{{"label", {std::string(kRunLabel) + "=" + id}}};
  bool all = true;
  auto containers = cli.ContainerList(ctx, mine, true);
  if (!containers) {
    // No engine here (a runner of host jobs alone): the lock waits for one.
    if (docker::IsErrConnectionFailed(containers.error())) {
      log.Debugf("List the containers of run %s: %v", id, containers.error());
    } else {
      log.Warnf("List the containers of run %s: %v", id, containers.error());
    }
    return false;
  }
  for (const auto& c : *containers) {
    std::string shown = c.Names.empty() ? c.ID : c.Names[0];
    if (shown.starts_with('/')) shown.erase(0, 1);
    all = gone(removeContainer(ctx, cli, c.ID), "container", shown, id) && all;
  }
  auto networks = cli.NetworkList(ctx, mine);
  if (!networks) {
    log.Warnf("List the networks of run %s: %v", id, networks.error());
    return false;
  }
  for (const auto& n : *networks) all = gone(cli.NetworkRemove(ctx, n.ID), "network", n.Name, id) && all;
  auto volumes = cli.VolumeList(ctx, mine);
  if (!volumes) {
    log.Warnf("List the volumes of run %s: %v", id, volumes.error());
    return false;
  }
  for (const auto& v : *volumes) all = gone(cli.VolumeRemove(ctx, v.Name, true), "volume", v.Name, id) && all;
  return all;
}

// A lock file taken by this process: none when another process holds it,
// or when it was removed before it could be taken.
struct takenLock {
  std::string name;
  safefs::Fd fd;
};

// The free locks in the runner's folder `dir`, each taken.
std::vector<takenLock> takeDeadLocks(const safefs::Dir& dir, const std::string& prefix) {
  std::vector<takenLock> dead;
  auto names = safefs::Names(dir);
  if (!names) return dead;
  for (const std::string& name : *names) {
    if (!isRunID(name, prefix) && !isRunID(name, std::string(kNewPrefix) + prefix)) continue;
    // Held: the run lives. Unlinked: another start has swept it already.
    safefs::Fd fd = TakeFreeLockFileAt(dir, name);
    if (!fd) continue;
    dead.push_back({name, std::move(fd)});
  }
  return dead;
}

}  // namespace

std::map<std::string, std::string> RunLabels(const std::string& id) { return {{kRunLabel, id}}; }

safefs::Fd TakeFreeLockFileAt(const safefs::Dir& dir, const std::string& name) {
  // Only a regular file is opened (safefs::OpenRegular): a FIFO, a socket
  // or a device node at the name never is. Read access is enough for the
  // lock, and leaves a file of two names, as a run killed while it took its
  // name leaves one, to be taken too.
  auto fd = safefs::OpenRegular(dir, name, O_RDONLY);
  struct stat held {};
  if (!fd || ::flock(fd->get(), LOCK_EX | LOCK_NB) != 0 || ::fstat(fd->get(), &held) != 0 || held.st_nlink == 0)
    return {};
  return std::move(*fd);
}

support::Result<RunLock> RunLock::Claim(const std::string& dirName, const std::string& prefix) {
  RunLock run;
  Error err;
  const std::string clean = support::text::CleanPath(dirName);
  const std::string leaf = clean.substr(clean.rfind('/') + 1);
  for (int attempt = 0; attempt < 3; ++attempt) {
    // Made again when a run that ended removed it, empty, meanwhile.
    auto parent = safefs::MakeRoot(support::text::DirPath(clean), 0777);
    if (!parent) {
      err = parent.error();
      break;
    }
    auto dir = safefs::MakeOwn(*parent, leaf, 0777);
    if (!dir) {
      err = dir.error();
      break;
    }
    // Made under a name no sweep reads as a run's, locked, then given the
    // run's name: a start that sweeps never sees it unlocked.
    auto claimed = safefs::Claim(*dir, {.prefix = prefix, .hexDigits = 2 * kIDBytes});
    if (claimed) {
      run.id_ = std::move(claimed->name);
      run.fd_ = std::move(claimed->lock);
      run.dir_ = std::move(*dir);
      run.parent_ = std::move(*parent);
      run.name_ = leaf;
      return run;
    }
    err = claimed.error();
    // ENOENT: the directory went meanwhile, with the last run that used it.
    const auto* code = support::As<support::Errno>(err);
    if (!code || code->value != ENOENT) break;
  }
  auto hex = support::RandomHex(kIDBytes);
  if (!hex) return support::Fail(hex.error());
  run.id_ = prefix + *hex;
  support::log::Std().Warnf("No lock for this run under %s (%v): what it leaves if it is killed stays behind", dirName,
                            err);
  return run;
}

RunLock::RunLock(RunLock&& o) noexcept
    : id_(std::move(o.id_)),
      parent_(std::move(o.parent_)),
      name_(std::move(o.name_)),
      dir_(std::move(o.dir_)),
      fd_(std::move(o.fd_)) {}

RunLock::~RunLock() {
  if (!fd_) return;
  (void)safefs::Remove(dir_, id_);  // a file left would only cost a later start a look
  fd_ = safefs::Fd();
  // The directory goes with the last run's lock (from the folder it was
  // made in); one still in use stays.
  (void)safefs::Remove(parent_, name_);
}

void RemoveLeftoversOfDeadRuns(const support::Context& ctx, const std::string& dirName, const std::string& prefix) {
  auto dir = safefs::OpenOwnPath(dirName);
  if (!dir) {
    if (!support::Is(dir.error(), support::NotExist))
      support::log::Std().Warnf("What ended runs left is not looked for: %v", dir.error());
    return;
  }
  std::vector<takenLock> dead = takeDeadLocks(*dir, prefix);
  if (dead.empty()) return;
  std::shared_ptr<docker::Client> cli;
  if (auto c = GetDockerClient(ctx)) {
    cli = *c;
  } else {
    support::log::Std().Debugf("No engine to remove what ended runs left: %v", c.error());
  }
  for (takenLock& lock : dead) {
    const bool stale = !isRunID(lock.name, prefix);  // a run killed while it took its lock
    if (stale || (cli && removeRunObjects(ctx, *cli, lock.name))) (void)::unlinkat(dir->fd(), lock.name.c_str(), 0);
    lock.fd = safefs::Fd();
  }
}

}  // namespace vellicor::container
