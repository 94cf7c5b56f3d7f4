// The `exec` command: runs workflows of a local directory without an
// instance.
// Called from the main thread, through Run.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "internal/app/cmd/command.h"
#include "support/context/context.h"
#include "support/errors/errors.h"

namespace vellicor::cmd {

// Flags of `exec`, in the order they are declared.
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
  bool noSkipCheckout = false;
  bool debug = false;
  bool dryrun = false;
  std::string image;
  std::string network;
  std::string githubInstance;
};

// The `exec` command with its flags; its action runs under ctx.
std::unique_ptr<Command> loadExecCmd(const support::Context& ctx);

// The action of `exec` (the positional arguments are not used).
support::Error runExec(const support::Context& ctx, executeArgs& args);

}  // namespace vellicor::cmd
