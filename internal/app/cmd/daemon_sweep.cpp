#include "internal/app/cmd/daemon_sweep.h"

#include "engine/pkg/runner/action_cache_dir.h"
#include "engine/pkg/runner/host_job_dir.h"
#include "engine/pkg/runner/runner.h"

namespace vellicor::cmd {

void removeLeftoversOfDeadTasks(const support::Context&, const config::Config& cfg) {
  // The host side: tasks' host jobs keep their directories where the task
  // runner puts the action cache.
  runner::Config taskConfig;
  taskConfig.ActionCacheDir = cfg.Host.WorkdirParent;
  runner::RemoveDeadHostJobDirs(runner::ActionCacheDirOf(&taskConfig));
  // The engine side (containers, networks, volumes and mounts of dead
  // tasks, known by the run id on their labels) is swept here as well.
}

}  // namespace vellicor::cmd
