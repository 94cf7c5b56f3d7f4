/*
 * Runs an action whose directory lies in the job's own workspace. main finds the action directory
 * on the runner and inside the job environment, reads the metadata through the environment's
 * archive interface, stores the parsed action and passes it to runAction. pre only clears the
 * step's env and has no work; post is the shared action-step post path. Metadata reads follow
 * symlinks up to kMaxSymlinkDepth hops, and on a host environment each hop must stay inside the
 * action directory. The composite run context is made once and cached in compositeRunContext and
 * compositeSteps.
 */
#include "engine/pkg/runner/step_action_local.h"

#include <cerrno>

#include "engine/pkg/common/context_values.h"
#include "engine/pkg/container/host_environment.h"
#include "engine/pkg/filecollector/tar.h"
#include "engine/pkg/runner/action_composite.h"
#include "support/gofmt/gofmt.h"
#include "support/text/path.h"

namespace vellicor::runner {

using common::Executor;
using support::gofmt::Errorf;
using support::text::CleanPath;

namespace {

// The loop in environmentReader makes at most this many reads, so a chain of up to 9 links
// resolves; a 10th link still pointing onward ends in the depth error.
constexpr int kMaxSymlinkDepth = 10;

// The content of the first entry of a tar stream; owns the stream.
class tarEntryReader final : public support::Reader {
 public:
  // archive_ is declared before tar_, so it is built first and tar_ can bind to *archive_;
  // swapping the two fields would bind tar_ to an empty pointer.
  explicit tarEntryReader(std::unique_ptr<support::Reader> archive) : archive_(std::move(archive)), tar_(*archive_) {}
  filecollector::TarReader& tar() { return tar_; }
  // Reads come from the TarReader, so after tar().Next() has returned a header they yield that
  // entry's bytes.
  Result<size_t> Read(char* buf, size_t size) override { return tar_.Read(buf, size); }

 private:
  std::unique_ptr<support::Reader> archive_;
  filecollector::TarReader tar_;
};

// An archive with no entries is reported as an ENOENT error for "open", the same shape as a
// missing file on disk.
Error notExist(const std::string& path) { return support::PathError("open", path, ENOENT); }

}  // namespace

model::GithubContext stepActionLocal::getGithubContext(const Context& ctx) { return RunContext->getGithubContext(ctx); }

std::string stepActionLocal::getIfExpression(const Context&, stepStage stage) {
  if (stage == stepStageMain) return Step->If.Value();
  // The post condition comes from the action metadata, so it is empty until main has read the
  // action.
  if (stage == stepStagePost) return action ? action->Runs.PostIf : std::string();
  return {};
}

Executor stepActionLocal::pre() {
  // Clears any variables left from an earlier run of this step object; the local action has no pre
  // work, so the executor succeeds at once.
  env.clear();
  return Executor([](const Context&) -> Error { return {}; });
}

Executor stepActionLocal::main() {
  auto self = shared_from_this();
  return runStepExecutor(self, stepStageMain, Executor([self](const Context& ctx) -> Error {
                           // In a dry run nothing is read or run.
                           if (common::Dryrun(ctx)) return {};
                           auto dirs = self->actionDirs();
                           if (!dirs) return dirs.error();
                           auto& [actionDir, containerActionDir] = *dirs;
                           // A synthetic action's script goes into the action's folder in
                           // the working directory, which a job may write into.
                           const auto& config = self->RunContext->Config;
                           // Writes are rooted at the cleaned Workdir, or at "." when there is no
                           // config, and writeFileReplacing receives that root with each path.
                           fileWriter write = [root = CleanPath(config ? config->Workdir : std::string("."))](
                                                  const std::string& path, const std::string& bytes, uint32_t mode) {
                             return writeFileReplacing(root, path, bytes, mode);
                           };
                           auto read = self->readAction(ctx, *self->Step, actionDir, "",
                                                        self->environmentReader(ctx, containerActionDir), write);
                           if (!read) return read.error();
                           // Stored so that getActionModel, the post condition and the post stage
                           // see the parsed action.
                           self->action = *read;
                           // No remote action is passed, because a local action has no clone.
                           return self->runAction(self, actionDir, nullptr)(ctx);
                         }));
}

Executor stepActionLocal::post() {
  auto self = shared_from_this();
  // The post stage runs only when the action has a post step and its post condition holds.
  return runStepExecutor(self, stepStagePost, runPostStep(self)).If(hasPostStep(self)).If(shouldRunPostStep(self));
}

Result<std::pair<std::string, std::string>> stepActionLocal::actionDirs() {
  auto actionDir = localActionDir(*RunContext, *Step);
  if (!actionDir) return support::Fail(actionDir.error());
  std::string containerActionDir = getContainerActionPaths(*Step, *actionDir, *RunContext).containerActionDir;
  if (auto& env = RunContext->hostEnv) {
    // On the runner machine a link along the way must not lead out of the
    // workspace.
    std::string workspace = env->ToContainerPath(RunContext->Config ? RunContext->Config->Workdir : "");
    if (Error err = hostPathInside(workspace, containerActionDir)) return support::Fail(err);
  }
  return std::make_pair(*actionDir, containerActionDir);
}

actionYamlReader stepActionLocal::environmentReader(const Context& ctx, const std::string& containerActionDir) {
  auto env = RunContext->JobContainer;
  const bool host = RunContext->hostEnv != nullptr;
  return [ctx, env, host, containerActionDir](const std::string& filename) -> Result<std::unique_ptr<support::Reader>> {
    if (!env) return support::Fail(Error::New("the job has no environment to read the action from"));
    std::string path = CleanPath(containerActionDir + "/" + filename);
    for (int attempt = 0; attempt < kMaxSymlinkDepth; ++attempt) {
      if (host) {
        // On each hop the directory holding the current path, not the file itself, must lie inside
        // the action directory, so a link that points outside is refused before it is read.
        if (Error err = hostPathInside(containerActionDir, support::text::DirPath(path))) return support::Fail(err);
      }
      auto archive = env->GetContainerArchive(ctx, path);
      // Any failure other than a missing file is reported as it is.
      if (!archive) return support::Fail(archive.error());
      auto reader = std::make_unique<tarEntryReader>(std::move(*archive));
      auto header = reader->tar().Next();
      if (!header) return support::Fail(header.error());
      // A null header means the archive had no entry, reported as a missing file.
      if (!*header) return support::Fail(notExist(path));
      if ((*header)->Type != filecollector::TarType::Symlink)
        return std::unique_ptr<support::Reader>(std::move(reader));
      // The next path is derived from the link target and the current path, with the action
      // directory passed in as well.
      auto next = symlinkJoin(path, (*header)->Linkname, containerActionDir);
      if (!next) return support::Fail(next.error());
      path = *next;
    }
    return support::Fail(Errorf("max depth %d of symlinks exceeded while reading %s", kMaxSymlinkDepth, path));
  };
}

std::shared_ptr<runner::RunContext> stepActionLocal::getCompositeRunContext(const Context& ctx) {
  // A cached context is returned as it is; when steps exist without a context, the result is null
  // and nothing is rebuilt.
  if (compositeRunContext || compositeSteps) return compositeRunContext;
  auto dirs = actionDirs();
  // A failure of actionDirs is not returned here: it is wrapped in the Result and passed to
  // makeCompositeRunContext, which receives either the directory or the error.
  Result<std::string> containerActionDir =
      dirs ? Result<std::string>(dirs->second) : Result<std::string>(support::Fail(dirs.error()));
  return makeCompositeRunContext(ctx, RunContext, shared_from_this(), containerActionDir, compositeRunContext,
                                 compositeSteps);
}

}  // namespace vellicor::runner
