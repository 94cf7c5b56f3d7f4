// Jobs that call a workflow: the parsed reference to a workflow of a
// repository, the executors that fetch it, plan it for "workflow_call",
// run it in a child engine and turn its jobs' results into the calling
// job's. The executors run on the calling job's thread; called workflows of
// parallel jobs run side by side, only their clone steps one at a time.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "engine/pkg/common/executor.h"
#include "engine/pkg/runner/run_context.h"
#include "engine/pkg/runner/runner.h"

namespace vellicor::runner {

// A workflow file of a repository on a server.
struct remoteReusableWorkflow {
  std::string URL;  // the server, with or without scheme
  std::string Org;
  std::string Repo;
  std::string Filename;  // below the workflows directory; may hold "/"
  std::string Ref;
  std::string GitPlatform;  // the hidden directory's name without its dot

  // "<URL>/<Org>/<Repo>", "https://" put in front of a URL without scheme.
  std::string CloneURL() const;
  // "./.<GitPlatform>/workflows/<Filename>".
  std::string FilePath() const;
};

// The short form "owner/repo/.platform/workflows/file@ref" on `server`.
std::optional<remoteReusableWorkflow> newRemoteReusableWorkflowWithPlat(const std::string& server,
                                                                        const std::string& uses);
// The absolute form "http(s)://server/owner/repo/.platform/workflows/file@ref".
std::optional<remoteReusableWorkflow> newRemoteReusableWorkflowFromAbsoluteURL(const std::string& uses);

// How deep called workflows may nest below the run's own workflow.
inline constexpr size_t kMaxCallDepth = 10;

// A workflow file of the workspace that a job calls: its path, and its
// identity (the path with links resolved).
struct localWorkflowFile {
  std::string path;
  std::string id;
};
// The workflow file `file` (relative to the repository `dir`), refused when
// it, or a link on the way, leads outside `dir`.
Result<localWorkflowFile> findLocalWorkflow(const std::string& dir, const std::string& file);
// The repository that a job's local `uses` is read from: the workspace;
// none when local workflows are fetched as the instance has them at the
// task's commit (Config::NoSkipCheckout).
std::optional<std::string> localWorkflowRoot(const Config* config);

// The workflow from the engine's external action cache (Config::ActionCache)
// under the cache key, on the server of the run's github context.
common::Executor newActionCacheReusableWorkflowExecutor(std::shared_ptr<RunContext> rc, std::string key,
                                                        remoteReusableWorkflow ref);
// Runs the executor under the process-wide lock of called-workflow clones.
common::Executor newMutexExecutor(common::Executor executor);
// Plans the workflow file `file` (relative to the repository `dir`) for
// "workflow_call" and runs it in a child engine, then settles the calling
// job's result: a called job that failed fails the calling job, and no
// error leaves it. The file must stay inside `dir`, links followed.
common::Executor newReusableWorkflowExecutor(std::shared_ptr<RunContext> rc, std::string dir, std::string file);
// The engine of a workflow called by the job of `rc`: the same Config and
// parts, a new caller record.
Result<std::shared_ptr<runnerImpl>> NewReusableWorkflowRunner(std::shared_ptr<RunContext> rc);
// The calling job's result from the called jobs' results.
common::Executor setReusedWorkflowCallerResult(std::shared_ptr<RunContext> rc, std::shared_ptr<runnerImpl> child);

}  // namespace vellicor::runner
