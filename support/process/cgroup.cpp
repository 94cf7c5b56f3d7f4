#include "support/process/cgroup.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <thread>

#include "support/io/io.h"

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

}  // namespace

namespace detail {
int EntryFd(const Cgroup& group) { return group.procs_; }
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

Result<std::unique_ptr<Cgroup>> Cgroup::Make(const std::string& path) {
  if (::mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) return Fail(PathError("mkdir", path, errno));
  return Open(path);
}

Result<std::unique_ptr<Cgroup>> Cgroup::Open(const std::string& path) {
  std::unique_ptr<Cgroup> g(new Cgroup());
  g->path_ = path;
  g->dir_ = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
  if (g->dir_ < 0) return Fail(PathError("open", path, errno));
  if (!isUnified(g->dir_)) return Fail(Error::New(path + " is not a control group of the unified hierarchy"));
  g->procs_ = ::openat(g->dir_, "cgroup.procs", O_WRONLY | O_CLOEXEC);
  if (g->procs_ < 0) return Fail(PathError("open", path + "/cgroup.procs", errno));
  return g;
}

Cgroup::~Cgroup() {
  if (procs_ >= 0) ::close(procs_);
  if (dir_ >= 0) ::close(dir_);
}

std::vector<int> Cgroup::Processes() const { return processesOf(path_); }

bool Cgroup::Populated() const {
  auto v = readKey(path_, "cgroup.events", "populated");
  return v && *v != "0";
}

Error Cgroup::Kill(std::chrono::milliseconds limit) {
  if (!Populated()) return {};
  Error err = writeControl(dir_, path_, "cgroup.kill", "1");
  // Kernels before 5.14 have no cgroup.kill.
  if (err && Is(err, NotExist)) err = killFrozen();
  if (err) return err;
  return waitEmpty(limit);
}

// A frozen group's processes neither start others nor leave: each one
// listed is killed through a descriptor taken while it is still a member.
Error Cgroup::killFrozen() {
  if (Error e = writeControl(dir_, path_, "cgroup.freeze", "1")) return e;
  const auto giveUp = clock::now() + std::chrono::seconds(5);
  while (Populated() && clock::now() < giveUp) {
    // Freezing takes effect once each process leaves the kernel.
    while (readKey(path_, "cgroup.events", "frozen") != "1" && clock::now() < giveUp)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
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
  return writeControl(dir_, path_, "cgroup.freeze", "0");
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

}  // namespace vellicor::support::process
