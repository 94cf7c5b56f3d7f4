#include "internal/app/cmd/exec_runs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <utility>
#include <vector>

#include "engine/pkg/container/docker_client.h"
#include "support/io/io.h"
#include "support/log/log.h"
#include "support/text/hex.h"

namespace vellicor::cmd {

namespace fs = std::filesystem;
using support::Error;

namespace {

constexpr std::size_t kIDBytes = 4;
constexpr const char* kNewPrefix = ".new-";

bool isRunID(const std::string& name) { return support::text::IsLowerHex(name, 2 * kIDBytes); }

// Whether an engine object's name is one that the run `id` made: the run's
// part ends the "VELLICOR-ACTIONS-TASK-<event>-<id>" head of every name,
// which the job's own names follow with "_" and the service containers'
// (cleaned to one word) with "-".
bool madeByRun(std::string name, const std::string& id) {
  if (name.starts_with('/')) name.erase(0, 1);
  if (!name.starts_with("VELLICOR-ACTIONS-TASK-")) return false;
  return name.find("-" + id + "_") != std::string::npos || name.find("-" + id + "-WORKFLOW-") != std::string::npos;
}

// Removes the engine objects of the dead run `id`; false when the engine
// could not tell what there is.
bool removeRunObjects(const support::Context& ctx, support::docker::Client& cli, const std::string& id) {
  auto log = support::log::Std();
  const support::docker::Filters filter{{"name", {id}}};
  auto containers = cli.ContainerList(ctx, filter, true);
  if (!containers) {
    log.Debugf("list the containers of run %s: %v", id, containers.error());
    return false;
  }
  for (const auto& c : *containers) {
    bool mine = false;
    for (const auto& n : c.Names) mine = mine || madeByRun(n, id);
    if (!mine) continue;
    std::string shown = c.Names.empty() ? c.ID : c.Names[0];
    if (shown.starts_with('/')) shown.erase(0, 1);
    log.Infof("Removing container %s of a run that ended without cleaning up", shown);
    if (Error e = cli.ContainerRemove(ctx, c.ID, true, true)) log.Warnf("remove container %s: %v", c.ID, e);
  }
  auto networks = cli.NetworkList(ctx, filter);
  if (!networks) return false;
  for (const auto& n : *networks) {
    if (!madeByRun(n.Name, id)) continue;
    log.Infof("Removing network %s of a run that ended without cleaning up", n.Name);
    if (Error e = cli.NetworkRemove(ctx, n.ID)) log.Warnf("remove network %s: %v", n.Name, e);
  }
  auto volumes = cli.VolumeList(ctx, filter);
  if (!volumes) return false;
  for (const auto& v : *volumes) {
    if (!madeByRun(v.Name, id)) continue;
    log.Infof("Removing volume %s of a run that ended without cleaning up", v.Name);
    if (Error e = cli.VolumeRemove(ctx, v.Name, true)) log.Warnf("remove volume %s: %v", v.Name, e);
  }
  return true;
}

// A lock file taken by this process: none when another process holds it,
// or when it was removed before it could be taken.
struct takenLock {
  std::string name;
  std::string path;
  int fd = -1;
};

std::vector<takenLock> takeDeadLocks(const fs::path& dir) {
  std::vector<takenLock> dead;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return dead;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (!isRunID(name) && !name.starts_with(kNewPrefix)) continue;
    std::string path = (dir / name).string();
    int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) continue;
    struct stat st {};
    // Held: the run lives. Unlinked: another start has swept it already.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0 || ::fstat(fd, &st) != 0 || st.st_nlink == 0 || !S_ISREG(st.st_mode)) {
      ::close(fd);
      continue;
    }
    dead.push_back({name, path, fd});
  }
  ::closedir(d);
  return dead;
}

}  // namespace

support::Result<execRun> execRun::Claim(const std::string& cacheDir) {
  execRun run;
  const fs::path dir = fs::path(cacheDir) / kExecRunsDir;
  std::error_code ec;
  for (int attempt = 0; attempt < 16; ++attempt) {
    auto id = support::RandomHex(kIDBytes);
    if (!id) return support::Fail(id.error());
    run.id_ = *id;
    // Made again when a run that ended removed it, empty, meanwhile.
    fs::create_directories(dir, ec);
    if (ec) break;
    // Made under a name no sweep reads as a run's, locked, then given the
    // run's name: a start that sweeps never sees it unlocked.
    const std::string fresh = (dir / (kNewPrefix + *id)).string();
    const std::string path = (dir / *id).string();
    int fd = ::open(fresh.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
      ec.assign(errno, std::generic_category());
      if (errno == ENOENT || errno == EEXIST) continue;
      break;
    }
    (void)::flock(fd, LOCK_EX);  // a new file of its own: nobody else can hold it
    const bool linked = ::link(fresh.c_str(), path.c_str()) == 0;
    const int linkErr = errno;
    (void)::unlink(fresh.c_str());  // the run's name holds the file now, or the id is taken
    if (linked) {
      run.fd_ = fd;
      run.lockPath_ = path;
      return std::move(run);
    }
    ::close(fd);
    ec.assign(linkErr, std::generic_category());
    // EEXIST: the id is taken; ENOENT: a sweep took the fresh file for a
    // stale one, or the directory went.
    if (linkErr != EEXIST && linkErr != ENOENT) break;
  }
  support::log::Std().Warnf("No lock for this run under %s (%s): what it leaves if it is killed stays behind",
                            dir.string(), ec.message());
  return std::move(run);
}

execRun::execRun(execRun&& o) noexcept
    : id_(std::move(o.id_)), lockPath_(std::move(o.lockPath_)), fd_(std::exchange(o.fd_, -1)) {}

execRun::~execRun() {
  if (fd_ < 0) return;
  (void)::unlink(lockPath_.c_str());  // a file left would only cost a later start a look
  ::close(fd_);
  // The directory goes with the last run's lock; one still in use stays.
  (void)::rmdir(fs::path(lockPath_).parent_path().c_str());
}

void removeLeftoversOfDeadRuns(const support::Context& ctx, const std::string& cacheDir) {
  std::vector<takenLock> dead = takeDeadLocks(fs::path(cacheDir) / kExecRunsDir);
  if (dead.empty()) return;
  std::shared_ptr<support::docker::Client> cli;
  if (auto c = container::GetDockerClient(ctx)) {
    cli = *c;
  } else {
    support::log::Std().Debugf("No engine to remove what ended runs left: %v", c.error());
  }
  for (takenLock& lock : dead) {
    const bool stale = !isRunID(lock.name);  // a run killed while it took its lock
    if (stale || (cli && removeRunObjects(ctx, *cli, lock.name))) (void)::unlink(lock.path.c_str());
    ::close(lock.fd);
  }
}

}  // namespace vellicor::cmd
