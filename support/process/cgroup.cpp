#include "support/process/cgroup.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <string_view>
#include <thread>
#include <utility>

#include "support/io/io.h"
#include "support/process/proc_stat.h"

#ifndef CGROUP2_SUPER_MAGIC
#define CGROUP2_SUPER_MAGIC 0x63677270
#endif

namespace vellicor::support::process {

namespace {

using clock = std::chrono::steady_clock;

bool isUnified(int fd) {
  struct statfs fs {};
  return ::fstatfs(fd, &fs) == 0 && fs.f_type == CGROUP2_SUPER_MAGIC;
}

bool isUnified(const char* path) {
  struct statfs fs {};
  return ::statfs(path, &fs) == 0 && fs.f_type == CGROUP2_SUPER_MAGIC;
}

// Writes `text` to the control file `name` of the group open at `dir`.
Error writeControl(int dir, const std::string& path, const char* name, std::string_view text) {
  int fd = ::openat(dir, name, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return PathError("open", path + "/" + name, errno);
  ssize_t n;
  do {
    n = ::write(fd, text.data(), text.size());
  } while (n < 0 && errno == EINTR);
  const int err = errno;
  ::close(fd);
  if (n != static_cast<ssize_t>(text.size())) return PathError("write", path + "/" + name, n < 0 ? err : EIO);
  return {};
}

// The value of `key` in the flat-keyed control file `name` ("populated 1").
std::optional<std::string> readKey(const std::string& path, const char* name, std::string_view key) {
  auto text = ReadFile(path + "/" + name);
  if (!text) return std::nullopt;
  std::string_view rest = *text;
  while (!rest.empty()) {
    std::size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    if (line.size() > key.size() && line.starts_with(key) && line[key.size()] == ' ')
      return std::string(line.substr(key.size() + 1));
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  return std::nullopt;
}

// Whether the process `pid` is in the group whose path ends in the
// group's path within the hierarchy.
bool memberOf(int pid, const std::string& groupPath) {
  auto text = ReadFile("/proc/" + std::to_string(pid) + "/cgroup");
  if (!text) return false;
  std::string_view rest = *text;
  while (!rest.empty()) {
    std::size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    if (line.starts_with("0::/") && line.size() > 4) return std::string_view(groupPath).ends_with(line.substr(3));
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  return false;
}

// The group `path` and every group below it, each before those below it.
std::vector<std::string> subtree(const std::string& path) {
  std::vector<std::string> out{path};
  for (std::size_t i = 0; i < out.size(); ++i) {
    DIR* d = ::opendir(out[i].c_str());
    if (!d) continue;
    while (dirent* e = ::readdir(d)) {
      if (e->d_type == DT_DIR && std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
        out.push_back(out[i] + "/" + e->d_name);
    }
    ::closedir(d);
  }
  return out;
}

std::vector<int> processesOf(const std::string& path) {
  std::vector<int> out;
  auto text = ReadFile(path + "/cgroup.procs");
  if (!text) return out;
  const char* p = text->c_str();
  char* end = nullptr;
  for (long pid = std::strtol(p, &end, 10); end != p; pid = std::strtol(p, &end, 10)) {
    if (pid > 0) out.push_back(static_cast<int>(pid));
    p = end;
  }
  return out;
}

// Each process of the group and of the groups below it gets SIGTERM once,
// through a descriptor taken while it is a member.
void terminate(const std::string& path, std::set<std::pair<int, unsigned long long>>& signalled) {
  for (const std::string& group : subtree(path)) {
    for (int pid : processesOf(group)) {
      if (pid == static_cast<int>(::getpid())) continue;  // LeaveIfHeld failed to move it
      auto seen = detail::ReadStat(pid);
      if (!seen || seen->zombie || signalled.contains({pid, seen->start})) continue;
      int fd = detail::OpenPidfd(pid, seen->start);
      if (fd < 0) continue;
      // Still alive once its group was read, it was the one read.
      pollfd p{fd, POLLIN, 0};
      if (memberOf(pid, group) && ::poll(&p, 1, 0) == 0 &&
          ::syscall(SYS_pidfd_send_signal, fd, SIGTERM, nullptr, 0) == 0)
        signalled.emplace(pid, seen->start);
      ::close(fd);
    }
  }
}

}  // namespace

namespace {

// Enables for the groups below `path` each controller that it has itself,
// one by one: the kernel refuses one whose use there it does not allow
// (while the group holds processes of its own, say), and that leaves the
// others.
void enableControllers(const std::string& path) {
  auto have = ReadFile(path + "/cgroup.controllers");
  if (!have) return;
  int dir = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return;
  std::string_view rest = *have;
  while (!rest.empty()) {
    std::size_t end = rest.find_first_of(" \n");
    std::string_view name = rest.substr(0, end);
    if (!name.empty()) (void)writeControl(dir, path, "cgroup.subtree_control", "+" + std::string(name));
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  ::close(dir);
}

// Whether whoever made the group `path` handed it on to its processes to
// divide among groups of their own: the mark a service manager sets on the
// group of a service it delegates.
bool delegated(const std::string& path) {
  for (const char* name : {"trusted.delegate", "user.delegate"}) {
    char value[8];
    ssize_t n = ::getxattr(path.c_str(), name, value, sizeof value);
    if (n == 1 && value[0] == '1') return true;
  }
  return false;
}

// Moves this process, all its threads, into the group `path`.
Error moveSelf(const std::string& path) {
  int dir = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return PathError("open", path, errno);
  Error err = writeControl(dir, path, "cgroup.procs", "0");
  ::close(dir);
  return err;
}

// The group PrepareGroupsBelowOwn placed this process in; empty before.
std::mutex homeMu;
std::string homeGroup;  // guarded by homeMu

void setHome(const std::string& path) {
  std::lock_guard lock(homeMu);
  homeGroup = path;
}

std::string home() {
  std::lock_guard lock(homeMu);
  return homeGroup;
}

// Whether this process is in the group `path` or in one below it.
bool holdsSelf(const std::string& path) {
  const int self = static_cast<int>(::getpid());
  for (const std::string& group : subtree(path)) {
    if (memberOf(self, group)) return true;
  }
  return false;
}

}  // namespace

namespace detail {
int DirFd(const Cgroup& group) { return group.dir_.get(); }
}  // namespace detail

std::optional<std::string> UnifiedHierarchy() {
  for (const char* path : {"/sys/fs/cgroup", "/sys/fs/cgroup/unified"}) {
    if (isUnified(path)) return std::string(path);
  }
  return std::nullopt;
}

std::optional<std::string> OwnCgroup() {
  auto text = ReadFile("/proc/self/cgroup");
  if (!text) return std::nullopt;
  std::string_view rest = *text;
  while (!rest.empty()) {
    std::size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    if (line.starts_with("0::/")) return std::string(line.substr(3));
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  return std::nullopt;
}

Result<std::string> PrepareGroupsBelowOwn(const std::string& root, const std::string& rootDir,
                                          const std::string& leaf) {
  auto own = OwnCgroup();
  if (!own) return Fail(Error::New("this process's control group is not known"));
  if (*own == "/") {
    // The groups are the runner's alone there, and so is the group that
    // holds them: they get every controller the root hands on.
    const std::string parent = root + "/" + rootDir;
    if (::mkdir(parent.c_str(), 0755) != 0 && errno != EEXIST) return Fail(PathError("mkdir", parent, errno));
    enableControllers(parent);
    setHome(root);
    return parent;
  }
  const std::string group = root + *own;
  const std::string home = group + "/" + leaf;
  // Without the move the groups are still made below the own group, only
  // without controllers of their own: its limits hold for them all the same.
  setHome(group);
  if (::mkdir(home.c_str(), 0755) != 0 && errno != EEXIST) return group;
  if (Error e = moveSelf(home)) return group;
  setHome(home);
  // Controllers enabled in a group nobody handed on would make the kernel
  // refuse every process its owner starts in it later.
  if (delegated(group)) enableControllers(group);
  return group;
}

Result<std::unique_ptr<Cgroup>> Cgroup::Make(const std::string& path) {
  if (::mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) return Fail(PathError("mkdir", path, errno));
  return Open(path);
}

Result<std::unique_ptr<Cgroup>> Cgroup::Open(const std::string& path) {
  std::unique_ptr<Cgroup> g(new Cgroup());
  g->path_ = path;
  g->dir_.reset(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW));
  if (!g->dir_) return Fail(PathError("open", path, errno));
  if (!isUnified(g->dir_.get())) return Fail(Error::New(path + " is not a control group of the unified hierarchy"));
  return g;
}

Cgroup::~Cgroup() = default;

std::vector<int> Cgroup::Processes() const { return processesOf(path_); }

bool Cgroup::Populated() const {
  auto v = readKey(path_, "cgroup.events", "populated");
  return v && *v != "0";
}

bool Cgroup::Frozen() const {
  auto v = readKey(path_, "cgroup.events", "frozen");
  return v && *v != "0";
}

namespace {

// Thaws the group `path` (its directory `dir`) when it is frozen. Read
// first: a write takes the hierarchy's lock, which every start in a group
// and every move between groups on the machine also takes. A kernel
// without the freezer froze nothing.
Error thaw(int dir, const std::string& path) {
  int fd = ::openat(dir, "cgroup.freeze", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT ? Error() : PathError("open", path + "/cgroup.freeze", errno);
  char state = '0';
  const ssize_t n = ::read(fd, &state, 1);
  ::close(fd);
  if (n == 1 && state == '0') return {};
  return writeControl(dir, path, "cgroup.freeze", "0");
}

}  // namespace

Error Cgroup::Thaw() { return thaw(dir_.get(), path_); }

Result<bool> Cgroup::LeaveIfHeld() const {
  if (!holdsSelf(path_)) return false;
  std::vector<std::string> places;
  if (std::string back = home(); !back.empty()) places.push_back(back);
  if (auto root = UnifiedHierarchy()) places.push_back(*root);
  Error why = Error::New("no group to go back to");
  for (const std::string& place : places) {
    if (place == path_ || place.starts_with(path_ + "/")) continue;
    if (Error e = moveSelf(place)) {
      why = e;
      continue;
    }
    if (!holdsSelf(path_)) return true;
  }
  return Fail(Error::New(path_ + " holds the runner itself (pid " + std::to_string(::getpid()) +
                         "), which could not leave it (" + why.Message() + "): its processes were not ended"));
}

Error Cgroup::End(std::chrono::milliseconds grace, std::chrono::milliseconds limit) {
  if (auto left = LeaveIfHeld(); !left) return left.error();
  if (!Populated()) return {};
  for (const std::string& group : subtree(path_)) {
    int dir = ::open(group.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) continue;
    (void)thaw(dir, group);
    ::close(dir);
  }
  const auto killFrom = clock::now() + grace;
  std::set<std::pair<int, unsigned long long>> signalled;  // pid and start time
  while (true) {
    terminate(path_, signalled);
    if (!Populated()) return {};
    if (clock::now() >= killFrom) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return Kill(limit);
}

Error Cgroup::Kill(std::chrono::milliseconds limit) {
  // Never a group that holds this process: it would end itself.
  if (auto left = LeaveIfHeld(); !left) return left.error();
  if (!Populated()) return {};
  Error err = writeControl(dir_.get(), path_, "cgroup.kill", "1");
  // Kernels before 5.14 have no cgroup.kill.
  if (err && Is(err, NotExist)) err = killFrozen();
  if (err) return err;
  return waitEmpty(limit);
}

// A frozen group's processes neither start others nor leave: each one
// listed is killed through a descriptor taken while it is still a member.
Error Cgroup::killFrozen() {
  if (Error e = writeControl(dir_.get(), path_, "cgroup.freeze", "1")) return e;
  const auto giveUp = clock::now() + std::chrono::seconds(5);
  while (Populated() && clock::now() < giveUp) {
    // Freezing takes effect once each process leaves the kernel.
    while (!Frozen() && clock::now() < giveUp) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    for (const std::string& group : subtree(path_)) {
      for (int pid : processesOf(group)) {
        int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
        if (fd < 0) continue;
        if (memberOf(pid, group)) (void)::syscall(SYS_pidfd_send_signal, fd, SIGKILL, nullptr, 0);
        ::close(fd);
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return writeControl(dir_.get(), path_, "cgroup.freeze", "0");
}

Error Cgroup::waitEmpty(std::chrono::milliseconds limit) const {
  const auto until = clock::now() + limit;
  while (Populated()) {
    if (clock::now() >= until) return Error::New(path_ + ": processes are left after they were killed");
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return {};
}

Error Cgroup::Remove() {
  const std::vector<std::string> groups = subtree(path_);
  for (auto it = groups.rbegin(); it != groups.rend(); ++it) {
    if (::rmdir(it->c_str()) != 0 && errno != ENOENT) return PathError("remove", *it, errno);
  }
  return {};
}

Error Cgroup::Renew(std::chrono::milliseconds limit) {
  struct stat st {};
  if (::stat(path_.c_str(), &st) == 0) {
    if (auto left = LeaveIfHeld(); !left) return left.error();
    const auto until = clock::now() + limit;
    while (Populated()) {
      if (clock::now() >= until) return Error::New(path_ + " still holds processes");
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    if (Error e = Remove()) return e;
  }
  if (::mkdir(path_.c_str(), 0755) != 0 && errno != EEXIST) return PathError("mkdir", path_, errno);
  safefs::Fd fd(::open(path_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) return PathError("open", path_, errno);
  if (!isUnified(fd.get())) return Error::New(path_ + " is not a control group of the unified hierarchy");
  dir_ = std::move(fd);
  return {};
}

}  // namespace vellicor::support::process
