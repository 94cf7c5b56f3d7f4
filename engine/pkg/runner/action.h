// Running actions: reading an action's metadata from its directory, the
// main run by its runs.using kind (node, docker, composite, go), the pre and
// post stages with their conditions, the INPUT_ and STATE_ variables of the
// step's environment, and where the action's files lie inside the job's
// environment. Every operation runs on the thread of the job that owns the
// step.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "engine/pkg/common/executor.h"
#include "engine/pkg/model/action.h"
#include "engine/pkg/model/workflow.h"
#include "engine/pkg/runner/run_context.h"
#include "engine/pkg/runner/step.h"
#include "support/context/context.h"
#include "support/errors/errors.h"
#include "support/io/io.h"

namespace vellicor::runner {

// Opens a file of the action directory; destroying the reader closes it. A
// missing file is an error of the kind support::NotExist.
using actionYamlReader = std::function<Result<std::unique_ptr<support::Reader>>(const std::string& filename)>;
// Writes a whole file on the runner machine.
using fileWriter = std::function<Error(const std::string& path, const std::string& bytes, uint32_t mode)>;
using readAction = std::function<Result<std::shared_ptr<model::Action>>(
    const Context& ctx, const model::Step& step, const std::string& actionDir, const std::string& actionPath,
    const actionYamlReader& reader, const fileWriter& writer)>;
using runAction = std::function<common::Executor(std::shared_ptr<actionStep> step, const std::string& actionDir,
                                                 std::shared_ptr<remoteAction> remote)>;

// action.yml, else action.yaml, else a lone Dockerfile (a synthetic docker
// action), else, when `with` has "args", the trampoline written into the
// action directory (a synthetic node action that runs the command).
Result<std::shared_ptr<model::Action>> readActionImpl(const Context& ctx, const model::Step& step,
                                                      const std::string& actionDir, const std::string& actionPath,
                                                      const actionYamlReader& reader, const fileWriter& writer);
// The main stage of the action; all work happens when the executor runs.
common::Executor runActionImpl(std::shared_ptr<actionStep> step, const std::string& actionDir,
                               std::shared_ptr<remoteAction> remote);

// The whole file at `path`, below the folder `root`, through a temporary
// file in the same directory and a rename, so that a read-only file of an
// earlier step is replaced, never written into. No link below `root` is
// followed: one on the way is the error, one at the name is replaced.
Error writeFileReplacing(const std::string& root, const std::string& path, const std::string& bytes, uint32_t mode);

Error setupActionEnv(const Context& ctx, std::shared_ptr<actionStep> step, std::shared_ptr<remoteAction> remote);
void populateEnvsFromSavedState(StringMap& env, actionStep& step, RunContext& rc);
// Fails when a default does not interpolate.
Error populateEnvsFromInput(const Context& ctx, StringMap& env, const model::Action& action, RunContext& rc);
// "INPUT_" and the name upper-cased, characters outside [A-Z0-9-] as "_".
std::string inputEnvName(const std::string& inputName);

struct containerActionPaths {
  std::string actionName;
  std::string containerActionDir;
};
containerActionPaths getContainerActionPaths(const model::Step& step, const std::string& actionLocation,
                                             RunContext& rc);
// The text without the prefix, backslashes as "/", one leading "/" removed.
std::string getOsSafeRelativePath(std::string text, const std::string& prefix);
// Writes a remote action's files (its clone's commit, without the
// repository) into the job's environment once per job and commit.
Error maybeCopyToActionDir(const Context& ctx, actionStep& step, const std::string& actionDir,
                           const std::string& actionPath, std::string containerActionDir);

common::Conditional hasPreStep(std::shared_ptr<actionStep> step);
common::Conditional shouldRunPreStep(std::shared_ptr<actionStep> step);
common::Conditional hasPostStep(std::shared_ptr<actionStep> step);
common::Conditional shouldRunPostStep(std::shared_ptr<actionStep> step);
common::Executor runPreStep(std::shared_ptr<actionStep> step);
common::Executor runPostStep(std::shared_ptr<actionStep> step);

// The directory of a local action on the runner machine: the working
// directory joined with `uses`; an error when it leaves the working
// directory.
Result<std::string> localActionDir(const RunContext& rc, const model::Step& step);
// The directory an action's files (scripts, Dockerfile) may lie anywhere
// below: the clone of a remote action's repository, the workspace for a
// local action. `inEnvironment`: its path inside the job's environment,
// else on the runner machine.
std::string actionRootDir(actionStep& step, bool inEnvironment);
// An error when `path`, its links resolved, is not `base` or below it
// (both on the runner machine).
Error hostPathInside(const std::string& base, const std::string& path);

}  // namespace vellicor::runner
