// Test hooks of Cgroup: the frozen way of ending a group's processes,
// which kernels with cgroup.kill never take on their own, and the start of
// a child that enters its group itself, which kernels that can start it in
// the group never take.
#pragma once

#include "support/process/cgroup.h"
#include "support/process/group_start.h"

namespace vellicor::support::process {

class CgroupTesting {
 public:
  static Error KillFrozen(Cgroup& group) { return group.killFrozen(); }
  // While it lives, children enter their group themselves.
  struct StartByMigration {
    StartByMigration() { detail::SetStartByMigration(true); }
    ~StartByMigration() { detail::SetStartByMigration(false); }
  };
};

}  // namespace vellicor::support::process
