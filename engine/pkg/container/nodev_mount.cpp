#include "engine/pkg/container/nodev_mount.h"

#include <sys/mount.h>
#include <sys/statvfs.h>

#include <cerrno>

namespace vellicor::container {

namespace {

// The mount flags of the mount `dir` lies on that a bind remount keeps
// only when they are given again.
support::Result<unsigned long> keptFlags(const std::string& dir) {
  struct statvfs st {};
  if (::statvfs(dir.c_str(), &st) != 0) return support::Fail(support::PathError("statvfs", dir, errno));
  constexpr std::pair<unsigned long, unsigned long> kFlags[] = {
      {ST_RDONLY, MS_RDONLY},   {ST_NOSUID, MS_NOSUID},         {ST_NOEXEC, MS_NOEXEC},
      {ST_NOATIME, MS_NOATIME}, {ST_NODIRATIME, MS_NODIRATIME}, {ST_RELATIME, MS_RELATIME},
  };
  unsigned long flags = 0;
  for (auto [st_flag, ms_flag] : kFlags) {
    if (st.f_flag & st_flag) flags |= ms_flag;
  }
  return flags;
}

}  // namespace

support::Error BindNodev(const std::string& dir) {
  auto kept = keptFlags(dir);
  if (!kept) return kept.error();
  if (::mount(dir.c_str(), dir.c_str(), nullptr, MS_BIND, nullptr) != 0)
    return support::PathError("bind mount", dir, errno);
  if (::mount(nullptr, dir.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_NODEV | *kept, nullptr) != 0) {
    int err = errno;
    UnbindNodev(dir);
    return support::PathError("remount nodev", dir, err);
  }
  return {};
}

void UnbindNodev(const std::string& dir) {
  // Not a mount of its own: EINVAL, and nothing changes.
  (void)::umount2(dir.c_str(), MNT_DETACH | UMOUNT_NOFOLLOW);
}

}  // namespace vellicor::container
