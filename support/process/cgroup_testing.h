// Test hooks of Cgroup: the frozen way of ending a group's processes,
// which kernels with cgroup.kill never take on their own.
#pragma once

#include "support/process/cgroup.h"

namespace vellicor::support::process {

class CgroupTesting {
 public:
  static Error KillFrozen(Cgroup& group) { return group.killFrozen(); }
};

}  // namespace vellicor::support::process
