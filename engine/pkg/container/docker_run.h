// The Docker container handle: the execution environment of a job
// container, a service container, or the container of a Docker action.
// It finds or creates its container by name, pulls its image, starts it
// (attached and waited for, or in the background), runs commands in it,
// moves files in and out as tar streams, and removes it again.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/pkg/container/environment.h"
#include "engine/pkg/container/linux_container_environment.h"
#include "support/docker/client.h"
#include "support/safefs/safefs.h"

namespace vellicor::container {

// The handle. Every acting operation returns an executor that does nothing
// in a dry run. The handle has no lock: drive it from one thread at a time.
class containerReference final : public ExecutionsEnvironment {
 public:
  explicit containerReference(std::shared_ptr<NewContainerInput> input);
  ~containerReference() override;

  // Finds the container named input.Name (any of its names), else creates
  // it; an existing container is used as it is. A new container, and the
  // volumes of input.OwnVolumes that its creation makes, carry
  // input.Labels, whatever labels the options give.
  common::Executor Create(std::vector<std::string> capAdd, std::vector<std::string> capDrop) override;
  // With attach: output goes to the writers of this moment, the container
  // is waited for, and a status other than 0 fails with
  // "exit with `FAILURE`: <status>". Afterwards the container user's ids
  // are read, and a non-root user is given the working directory. A
  // container that runs already is started without error.
  common::Executor Start(bool attach) override;
  // Fails with "exitcode '<n>': failure" (or the command-not-found text for
  // 127). A context that ends stops the wait at once with its error. An
  // output stream that was cut (reset, ended inside a frame) and a command
  // still running after its stream ended are failures, not exit code 0.
  common::Executor Exec(std::vector<std::string> command, EnvMap env, std::string user, std::string workdir) override;
  // Removes the container by force with its anonymous volumes; a failed
  // removal is logged, not returned. A container already gone, or one of
  // automatic removal whose removal is under way, is no failure.
  common::Executor Remove() override;
  common::Executor Close() override;
  common::Executor ConnectToNetwork(std::string name) override;
  common::Executor Pull(bool forcePull) override;
  std::pair<std::shared_ptr<support::Writer>, std::shared_ptr<support::Writer>> ReplaceLogWriter(
      std::shared_ptr<support::Writer> stdoutWriter, std::shared_ptr<support::Writer> stderrWriter) override;

  // Files are owned by the container user's ids (read by Start).
  common::Executor Copy(std::string destPath, std::vector<FileEntry> files) override;
  // destPath must be absolute.
  common::Executor CopyDir(std::string destPath, std::string srcPath, bool useGitIgnore,
                           CopyLeaveOut leaveOut = {}) override;
  support::Error CopyTarStream(const support::Context& ctx, std::string destPath, support::Reader& tarStream) override;
  support::Result<std::unique_ptr<support::Reader>> GetContainerArchive(const support::Context& ctx,
                                                                        std::string srcPath) override;
  // A missing file leaves the map as it is; other failures are returned.
  common::Executor UpdateFromEnv(std::string srcPath, EnvMap* env) override;
  // Adds the image's variables the map lacks; PATH is appended to.
  common::Executor UpdateFromImageEnv(EnvMap* env) override;

  std::string ToContainerPath(std::string path) override { return linux_.ToContainerPath(path); }
  std::string GetOxaPath() override { return linux_.GetOxaPath(); }
  std::string DefaultPathVariable() override { return linux_.DefaultPathVariable(); }
  std::string JoinPathVariable(const std::vector<std::string>& paths) override {
    return linux_.JoinPathVariable(paths);
  }
  // The Linux runner context, with "workspace" the parent of the job's
  // working directory.
  support::Value::Object GetRunnerContext(const support::Context& ctx) override;
  std::string GetPathVariableName() override { return linux_.GetPathVariableName(); }
  bool IsEnvironmentCaseInsensitive() override { return linux_.IsEnvironmentCaseInsensitive(); }

  // The container's id (empty before find or create, and after Remove).
  const std::string& ID() const { return id; }

  // input.LocalWorkflowDir once the started container has been seen to
  // share it, else empty: files there may then be written and read in place.
  const std::string& SharedWorkflowDir() const { return sharedWorkflowDir_; }

  // The container user's ids; 0 until Start reads them.
  int64_t UID = 0;
  int64_t GID = 0;

 private:
  support::Error connect(const support::Context& ctx);
  support::Error find(const support::Context& ctx);
  support::Error create(const support::Context& ctx, const std::vector<std::string>& capAdd,
                        const std::vector<std::string>& capDrop);
  support::Error start(const support::Context& ctx, bool attach);
  support::Error exec(const support::Context& ctx, std::vector<std::string> command, const EnvMap& env,
                      const std::string& user, const std::string& workdir);
  void remove(const support::Context& ctx);
  // Ends every process in the container whose environment holds `marker`
  // (what a command cut short started), as `user`, under a context of its
  // own; an error when some could not be ended.
  support::Error endMarkedProcesses(const support::Context& ctx, const std::string& marker, const std::string& user);
  // The standard output of the command run in the container as its own
  // user; none when it could not be run or its output not read.
  std::optional<std::string> execOutput(const support::Context& ctx, std::vector<std::string> command);
  // Reads UID and GID with one `id`; a failure leaves them as they are.
  void readIDs(const support::Context& ctx);
  // Gives a non-root container user the path; the result is not looked at.
  void fixOwnership(const support::Context& ctx, const std::string& path);
  support::Error copyContent(const support::Context& ctx, const std::string& destPath,
                             const std::vector<FileEntry>& files);
  support::Error copyDir(const support::Context& ctx, const std::string& destPath, const std::string& srcPath,
                         bool useGitIgnore, const CopyLeaveOut& leaveOut);
  support::Error updateFromEnv(const support::Context& ctx, const std::string& srcPath, EnvMap* env);
  support::Error updateFromImageEnv(const support::Context& ctx, EnvMap* env);
  // The three steps of input.LocalWorkflowDir's life.
  // Also removes the directories of jobs whose runner died.
  support::Error makeWorkflowDir(const support::Context& ctx);
  void checkWorkflowDir(const support::Context& ctx);
  void removeWorkflowDir(const support::Context& ctx);
  // Connect and find.
  support::Error ready(const support::Context& ctx);
  // Connect and find, for the file operations: no container is an error.
  support::Error needContainer(const support::Context& ctx);

  std::shared_ptr<support::docker::Client> cli;
  std::string id;
  std::shared_ptr<NewContainerInput> input;
  LinuxContainerEnvironmentExtensions linux_;
  bool madeWorkflowDir_ = false;
  // The folders of binds handed to the engine as descriptors
  // (bindPlacement): open from the creation until the container is removed,
  // so that a start, or a start again, mounts what was checked.
  std::vector<support::safefs::Fd> heldBinds_;
  support::safefs::Dir workflowDirLock_;  // the locked parent of input.LocalWorkflowDir while it exists
  std::string sharedWorkflowDir_;
};

// A handle on `input`, which it keeps and whose writers ReplaceLogWriter
// replaces. Contacts nothing.
std::unique_ptr<containerReference> NewContainer(std::shared_ptr<NewContainerInput> input);

// Removes the directories "<base>/<name>/<leaf>" that job containers shared
// with a runner that is gone (<name>: `nameDigits` lower-case hexadecimal
// digits), nodev mount and all; those of live runners stay.
void RemoveDeadWorkflowDirs(const support::Context& ctx, const std::string& base, std::size_t nameDigits,
                            const std::string& leaf);

// Whether a network mode names a user-defined network: anything but
// "default", "bridge", "host", "none", "container:<id>" and the empty mode.
bool isUserDefinedNetwork(const std::string& mode);

// Whether container output is a terminal stream: standard output is a
// terminal and NORAW is unset or empty.
bool useTerminal();

}  // namespace vellicor::container
