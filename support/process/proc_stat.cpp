#include "support/process/proc_stat.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

namespace vellicor::support::process::detail {

namespace {

// The entry of `pid` read relative to `dir` (an open /proc or AT_FDCWD),
// in one read: the kernel hands the whole line at once to a buffer that
// holds it, and scanning every process reads many of them.
std::optional<ProcInfo> readStatAt(int dir, const char* path, int pid) {
  int fd = ::openat(dir, path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  char buf[1024];
  ssize_t n;
  do {
    n = ::read(fd, buf, sizeof buf - 1);
  } while (n < 0 && errno == EINTR);
  ::close(fd);
  if (n <= 0) return std::nullopt;
  const std::string_view line(buf, static_cast<std::size_t>(n));
  // "pid (comm) state ppid pgrp ... starttime ...": the name may hold blanks
  // and parentheses; the fields after it are counted from its end.
  std::size_t close = line.rfind(')');
  if (close == std::string_view::npos || close + 2 >= line.size()) return std::nullopt;
  buf[n] = '\0';
  ProcInfo p;
  p.pid = pid;
  p.zombie = line[close + 2] == 'Z';
  const char* field = buf + close + 2;  // the state, field 3
  for (int n = 3; n <= 22; ++n) {
    if (n == 4) p.ppid = std::atoi(field);
    if (n == 5) p.pgrp = std::atoi(field);
    if (n == 22) {
      p.start = std::strtoull(field, nullptr, 10);
      return p;
    }
    const char* blank = std::strchr(field, ' ');
    if (!blank) return std::nullopt;
    field = blank + 1;
  }
  return std::nullopt;
}

}  // namespace

std::optional<ProcInfo> ReadStat(int pid) {
  const std::string path = "/proc/" + std::to_string(pid) + "/stat";
  return readStatAt(AT_FDCWD, path.c_str(), pid);
}

std::vector<ProcInfo> ListProcesses() {
  std::vector<ProcInfo> out;
  DIR* dir = ::opendir("/proc");
  if (!dir) return out;
  while (dirent* e = ::readdir(dir)) {
    char* end = nullptr;
    long pid = std::strtol(e->d_name, &end, 10);
    if (pid <= 0 || *end != '\0') continue;
    char path[32];
    std::snprintf(path, sizeof path, "%ld/stat", pid);
    auto p = readStatAt(::dirfd(dir), path, static_cast<int>(pid));
    if (!p) continue;  // it has ended meanwhile
    out.push_back(*p);
  }
  ::closedir(dir);
  return out;
}

namespace {

// Appends the children of each thread of the process whose task directory
// is `taskPath` (/proc/<pid>/task); false when they cannot be told: the
// kernel lists no children, or the threads cannot be read.
bool appendChildren(const char* taskPath, std::vector<int>& out) {
  DIR* threads = ::opendir(taskPath);
  if (!threads) return false;
  bool listed = true;
  while (dirent* e = ::readdir(threads)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    const std::string path = std::string(e->d_name) + "/children";
    int fd = ::openat(::dirfd(threads), path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      // A thread that ended meanwhile has no entry; a kernel without the
      // list has no entry for any.
      if (errno == ENOENT && ::faccessat(::dirfd(threads), e->d_name, F_OK, 0) == 0) listed = false;
      continue;
    }
    std::string text;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR)) {
      if (n > 0) text.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    const char* p = text.c_str();
    char* end = nullptr;
    for (long pid = std::strtol(p, &end, 10); end != p; pid = std::strtol(p, &end, 10)) {
      if (pid > 0) out.push_back(static_cast<int>(pid));
      p = end;
    }
  }
  ::closedir(threads);
  return listed;
}

}  // namespace

std::optional<std::vector<int>> ListChildren() {
  std::vector<int> out;
  if (!appendChildren("/proc/self/task", out)) return std::nullopt;
  return out;
}

std::optional<std::vector<ProcInfo>> ListDescendants(int zombie) {
  // Bounded by the number of processes one machine can hold.
  constexpr std::size_t kMaxProcesses = 1 << 22;
  std::vector<int> pending;
  if (!appendChildren("/proc/self/task", pending)) return std::nullopt;
  std::vector<ProcInfo> out;
  while (!pending.empty() && out.size() < kMaxProcesses) {
    const int pid = pending.back();
    pending.pop_back();
    if (pid == zombie) continue;  // it has no children, and is not wanted
    auto p = ReadStat(pid);
    if (!p) continue;  // it has ended meanwhile
    out.push_back(*p);
    if (p->zombie) continue;  // its children went to a reaper already
    char path[40];
    std::snprintf(path, sizeof path, "/proc/%d/task", pid);
    // A process that ended meanwhile has no threads left to read; one that
    // lives and cannot be read leaves the question open.
    if (!appendChildren(path, pending) && ReadStat(pid)) return std::nullopt;
  }
  return out;
}

int OpenPidfd(int pid, unsigned long long start, ProcInfo* now) {
  int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) return -1;
  // The descriptor is taken first and the process checked after: the one
  // it names is then the one seen, not one that took the pid meanwhile.
  auto seen = ReadStat(pid);
  if (!seen || seen->start != start) {
    ::close(fd);
    return -1;
  }
  if (now) *now = *seen;
  return fd;
}

}  // namespace vellicor::support::process::detail
