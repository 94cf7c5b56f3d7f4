// The execution environment that runs a job's steps directly on the runner
// machine: lifecycle operations do nothing, files go to the machine's own
// file system, and commands run as child processes with exactly the step's
// environment.
// An environment belongs to one job: its executors run on the job's threads,
// one operation at a time, except that the context may be cancelled from any
// thread.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "engine/pkg/container/environment.h"
#include "support/process/cgroup.h"
#include "support/process/process.h"

namespace vellicor::container {

class HostEnvironment final : public ExecutionsEnvironment {
 public:
  std::string Path;       // working root; commands run here unless told otherwise
  std::string TmpDir;     // the runner context's temp
  std::string ToolCache;  // the runner context's tool_cache
  std::string Workdir;    // the job's source tree on the runner machine
  std::string OxaPath;    // the engine's own directory for this job
  // Run by Remove, after the job's control group is gone; may be empty.
  // Dropped by Close, with whatever it holds.
  std::function<void()> CleanUp;
  std::shared_ptr<support::Writer> StdOut;  // output of every command; null: the process's standard output
  // The job's own control group, owned here from the job's start to its
  // end (Remove removes it, Close lets it go): every command starts in it,
  // thawed first, and everything in it is ended when the job ends. Null:
  // the job's processes are tracked by TrackingID and their process groups.
  std::unique_ptr<support::process::Cgroup> JobGroup;
  // The job's own id among the runner's descendants: every command gets it
  // as OXA_TRACKING_ID, and the processes that carry it, or descend from
  // one that does, are ended when the job ends. Empty: commands are not
  // marked.
  std::string TrackingID;

  common::Executor Close() override;
  common::Executor ConnectToNetwork(std::string name) override;
  common::Executor Copy(std::string destPath, std::vector<FileEntry> files) override;
  common::Executor CopyDir(std::string destPath, std::string srcPath, bool useGitIgnore,
                           CopyLeaveOut leaveOut = {}) override;
  // Replaces destPath with the content of the stream. Entries never land
  // outside destPath, also not through links that the stream made.
  support::Error CopyTarStream(const support::Context& ctx, std::string destPath, support::Reader& tarStream) override;
  common::Executor Create(std::vector<std::string> capAdd, std::vector<std::string> capDrop) override;
  common::Executor Exec(std::vector<std::string> command, EnvMap env, std::string user, std::string workdir) override;
  support::Result<std::unique_ptr<support::Reader>> GetContainerArchive(const support::Context& ctx,
                                                                        std::string srcPath) override;
  common::Executor Pull(bool forcePull) override;
  common::Executor Remove() override;
  // Returns the previous StdOut twice; the second writer is not used.
  std::pair<std::shared_ptr<support::Writer>, std::shared_ptr<support::Writer>> ReplaceLogWriter(
      std::shared_ptr<support::Writer> stdoutWriter, std::shared_ptr<support::Writer> stderrWriter) override;
  common::Executor Start(bool attach) override;
  common::Executor UpdateFromEnv(std::string srcPath, EnvMap* env) override;
  common::Executor UpdateFromImageEnv(EnvMap* env) override;

  // Workdir itself maps to Path; anything else keeps its own name.
  std::string ToContainerPath(std::string path) override;
  std::string GetOxaPath() override { return OxaPath; }
  // The runner process's own PATH.
  std::string DefaultPathVariable() override;
  std::string JoinPathVariable(const std::vector<std::string>& paths) override;
  support::Value::Object GetRunnerContext(const support::Context& ctx) override;
  std::string GetPathVariableName() override { return "PATH"; }
  bool IsEnvironmentCaseInsensitive() override { return false; }

  // Runs the command; an error of a command whose context has ended reads
  // "this step has been cancelled: ...". This platform has no raw command
  // lines: a non-empty cmdline is refused.
  common::Executor ExecWithCmdLine(std::vector<std::string> command, std::string cmdline, EnvMap env, std::string user,
                                   std::string workdir);
  // Runs the command now, as ExecWithCmdLine's executor does; `program`,
  // when not empty, is where the command's program was found already with
  // the search path of `env`.
  support::Error Run(const support::Context& ctx, const std::string& program, const std::vector<std::string>& command,
                     const EnvMap& env, const std::string& workdir);

  struct Leftovers {
    std::vector<int> Groups;     // process groups killed
    std::vector<int> Processes;  // processes that carried TrackingID, or were in JobGroup, and ended
    std::vector<int> Living;     // of those, the ones still there when it gave up on them
    support::Error Err;          // processes of JobGroup that did not end
    // A step moved the runner itself into JobGroup: where it was moved out
    // first, what to warn of; where it could not leave, the job's failure
    // (the group's processes are then left alone).
    std::string RunnerMovedOut;
    support::Error RunnerHeld;
  };
  // Ends what the steps left running in the background. With a JobGroup:
  // every process in it, SIGTERM first and SIGKILL after a grace time.
  // Without: kills what the commands run so far left in their process
  // groups (all that are in them, while one of the processes seen there
  // when each command ended still proves the group is the job's), then
  // every descendant of the runner that carries TrackingID and their own
  // descendants (also ones that left their group or session), SIGTERM first
  // and SIGKILL after the same grace time.
  // Call it from the job's threads.
  Leftovers EndLeftoverProcesses();

 private:
  // Makes Path (and its folder) again when a step removed it.
  void remakeWorkspace();
  // Ends what runs in the job's control group and removes it.
  support::Error removeJobGroup();
  // `program` empty: looked up here.
  support::Error exec(const support::Context& ctx, const std::vector<std::string>& command, const EnvMap& env,
                      const std::string& workdir, const std::string& program);

  std::mutex groupsMu_;
  // Guarded by groupsMu_: what the commands run so far left in their
  // process groups.
  std::vector<support::process::GroupLeftovers> groups_;
};

// Finds the program in env's PATH; when it is found nowhere, writes
// "Cannot find: <cmd> in PATH" and a line feed to `out` and returns that text
// as the error.
support::Result<std::string> lookupPathHost(const std::string& cmd, const EnvMap& env, support::Writer* out);

// "NAME=value" for every entry.
std::vector<std::string> getEnvListFromMap(const EnvMap& env);

}  // namespace vellicor::container
