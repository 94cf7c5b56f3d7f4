// The `exec` command: runs workflows of a local directory without an
// instance. Everything here runs on the command's own thread; the servers
// and the engine's workers run beside it.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "internal/app/cmd/command.h"
#include "support/context/context.h"
#include "support/errors/errors.h"
#include "support/io/io.h"

namespace vellicor::artifactcache {
class Handler;
}
namespace vellicor::model {
struct Plan;
class WorkflowPlanner;
}  // namespace vellicor::model

namespace vellicor::cmd {

using StringMap = std::map<std::string, std::string>;

// Flags of `exec`, in the order they are declared, and the step cache
// server started for the run. Used by the command's own thread.
struct executeArgs {
  bool runList = false;
  std::string job;
  std::string event;
  std::string workdir;
  std::string workflowsPath;
  bool noWorkflowRecurse = false;
  bool autodetectEvent = false;
  bool forcePull = false;
  bool forceRebuild = false;
  bool jsonLogger = false;
  std::vector<std::string> envs;
  std::string envfile;
  std::vector<std::string> secrets;
  std::vector<std::string> vars;
  std::string defaultActionsURL;
  bool insecureSecrets = false;
  bool privileged = false;
  std::string usernsMode;
  std::string containerArchitecture;
  std::string containerDaemonSocket;
  bool useGitIgnore = true;
  std::vector<std::string> containerCapAdd;
  std::vector<std::string> containerCapDrop;
  std::string containerOptions;
  std::string artifactServerPath;
  std::string artifactServerAddr;
  std::string artifactServerPort;
  // Whether the command line gave the port (a taken default is replaced by
  // a free port, a taken port that was asked for is an error).
  bool artifactServerPortGiven = false;
  bool noSkipCheckout = false;
  bool debug = false;
  bool dryrun = false;
  std::string image;
  std::string network;
  std::string githubInstance;
  std::shared_ptr<artifactcache::Handler> cacheHandler;
  // The run's token: both servers answer only requests that carry it, and
  // every job gets it as ACTIONS_RUNTIME_TOKEN.
  std::string runtimeToken;

  // The path made absolute against the working directory (the `directory`
  // flag made absolute; a failure there ends the process). Empty and
  // absolute paths stay as they are.
  std::string resolve(const std::string& path) const;
  std::string Workdir() const { return resolve("."); }
  std::string WorkflowsPath() const { return resolve(workflowsPath); }
  std::string Envfile() const { return resolve(envfile); }
  // The `env` entries, then the environment file, then the variables of
  // the run (the cache server's address, VELLICOR_ACTIONS and the
  // version). An unreadable environment file ends the process.
  StringMap LoadEnvs() const;
  StringMap LoadVars() const;
  // Names upper-cased; a bare name takes the process environment's value
  // or asks for it on the terminal (a failed read ends the process).
  StringMap LoadSecrets(const support::Context& ctx, support::Writer& out) const;
};

// The `exec` command with its flags; its action runs under ctx.
std::unique_ptr<Command> loadExecCmd(const support::Context& ctx);

// The action of `exec` (the positional arguments are not used); the job
// list and the secret prompts go to out.
support::Error runExec(const support::Context& ctx, executeArgs& args, support::Writer& out);
support::Error runExecList(const support::Context& ctx, model::WorkflowPlanner& planner, const executeArgs& args,
                           support::Writer& out);
// The table of the plan's jobs.
void printList(const model::Plan& plan, support::Writer& out);

// Merges the dotenv file at path into env; false when the path does not
// exist. An unreadable or malformed file ends the process.
bool readEnvs(const std::string& path, StringMap& env);

}  // namespace vellicor::cmd
