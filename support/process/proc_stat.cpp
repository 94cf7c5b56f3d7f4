#include "support/process/proc_stat.h"

#include <dirent.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "support/io/io.h"

namespace vellicor::support::process::detail {

std::optional<ProcInfo> ReadStat(int pid) {
  auto stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return std::nullopt;
  // "pid (comm) state ppid pgrp ... starttime ...": the name may hold blanks
  // and parentheses; the fields after it are counted from its end.
  std::size_t close = stat->rfind(')');
  if (close == std::string::npos || close + 2 >= stat->size()) return std::nullopt;
  ProcInfo p;
  p.pid = pid;
  p.zombie = (*stat)[close + 2] == 'Z';
  const char* field = stat->c_str() + close + 2;  // the state, field 3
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

std::vector<ProcInfo> ListProcesses() {
  std::vector<ProcInfo> out;
  DIR* dir = ::opendir("/proc");
  if (!dir) return out;
  while (dirent* e = ::readdir(dir)) {
    char* end = nullptr;
    long pid = std::strtol(e->d_name, &end, 10);
    if (pid <= 0 || *end != '\0') continue;
    auto p = ReadStat(static_cast<int>(pid));
    if (!p) continue;  // it has ended meanwhile
    out.push_back(*p);
  }
  ::closedir(dir);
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
