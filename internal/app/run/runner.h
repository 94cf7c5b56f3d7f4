// The task runner: turns one task of the instance into one run of the
// workflow engine, with the task's reporter as the log hook of every job
// logger, and declares the runner to the instance.
// One Runner serves the whole daemon: Run and Declare may be called from
// any thread at the same time; what NewRunner built is only read after it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "internal/pkg/config/config.h"
#include "internal/pkg/config/registration.h"
#include "internal/pkg/labels/labels.h"
#include "support/context/context.h"
#include "support/errors/errors.h"

namespace runner::v1 {
class Task;
class DeclareResponse;
}  // namespace runner::v1

namespace vellicor::client {
class Client;
}
namespace vellicor::report {
class Reporter;
struct Options;
}  // namespace vellicor::report
namespace vellicor::support::http {
class TokenSet;
}
namespace vellicor::artifactcache {
class Handler;
}

namespace vellicor::run {

// The kind of the error Run returns when its context ended before the
// task's job did: the job was cut short. A job that had ended by itself
// while its final report was still being sent was not.
extern const support::ErrorKind JobCutShort;

class Runner {
 public:
  // Use NewRunner.
  Runner(std::shared_ptr<const config::Config> cfg, const config::Registration& reg,
         std::shared_ptr<const client::Client> client);
  ~Runner();
  Runner(const Runner&) = delete;
  Runner& operator=(const Runner&) = delete;

  // Runs the task to its end and closes its reporter before it returns.
  // Fails when a task of the same id is running already, and with an error
  // of kind JobCutShort when ctx ended before the task's job did.
  support::Error Run(const support::Context& ctx, ::runner::v1::Task task);
  // Sends the runner's version and these labels to the instance.
  support::Result<::runner::v1::DeclareResponse> Declare(const support::Context& ctx,
                                                         const std::vector<std::string>& labels) const;

 private:
  friend struct RunnerTesting;
  support::Error run(const support::Context& ctx, ::runner::v1::Task& task,
                     const std::shared_ptr<report::Reporter>& reporter);
  support::Error runSteps(const support::Context& ctx, ::runner::v1::Task& task,
                          const std::shared_ptr<report::Reporter>& reporter);
  std::string getDefaultActionsURL(const ::runner::v1::Task& task) const;
  void startCacheServer();
  // The reporter's settings of a task under the jobs context.
  report::Options reportOptions(const support::Context& jobs) const;
  // Finds where the log rows of tasks may wait on disk, and says so.
  void findLogSpool();

  // The scale of the final report's waits and of its calls' bound for
  // every Runner of the process (0 or less: the reporter's own). Only tests
  // set it (RunnerTesting), before tasks run; the program's environment
  // cannot reach it.
  static std::atomic<double> reportWaitScale;

  std::string name;
  std::shared_ptr<const config::Config> cfg;
  std::shared_ptr<const client::Client> client;
  labels::Labels labels;
  std::map<std::string, std::string> envs;
  // Where the rows of a task's log that the instance has not taken wait on
  // disk, in the order tried, and the most bytes of them for each task.
  std::vector<std::string> logSpoolDirs;
  std::size_t logSpoolShare = 0;

  std::mutex runningMu;
  std::set<int64_t> runningTasks;  // guarded by runningMu

  // The step cache server of the daemon, which answers only the tokens of
  // running tasks; null when the cache is disabled, external or failed.
  std::shared_ptr<artifactcache::Handler> cacheServer;
  std::shared_ptr<support::http::TokenSet> cacheTokens;
};

std::shared_ptr<Runner> NewRunner(std::shared_ptr<const config::Config> cfg, const config::Registration& reg,
                                  std::shared_ptr<const client::Client> client);

// Each task holds a lock in this directory below host.workdir_parent while
// it runs (container::RunLock), and its id labels what it makes on the
// Docker engine.
inline constexpr const char* kTaskRunsDir = "task-runs";

// Removes what the tasks of a daemon that died left: their containers,
// networks and volumes, the directories their job containers shared, and
// the private directories of their host jobs with what still runs in each
// one's control group.
// Called at the daemon's start; tasks of a daemon still alive keep theirs.
void RemoveLeftoversOfDeadTasks(const support::Context& ctx, const config::Config& cfg);

// The user's state directory for the runner: $XDG_STATE_HOME, else
// $HOME/.local/state, joined with "vellicor_runner"; empty when neither is
// known (or not absolute). It need not exist yet.
std::string StateDir();

}  // namespace vellicor::run
