// The runner's command line: the root command and its commands register,
// daemon, exec, generate-config and cache-server.
// Run is called once, from the main thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "internal/app/cmd/command.h"
#include "support/context/context.h"
#include "support/errors/errors.h"
#include "support/io/io.h"

namespace vellicor::cmd {

// Flags of `register`.
struct registerArgs {
  bool NoInteractive = false;
  std::string InstanceAddr;
  std::string Token;
  std::string RunnerName;
  std::string Labels;  // comma-separated, as typed
  bool Ephemeral = false;
};

// Flags of `daemon`.
struct daemonArgs {
  bool Once = false;
};

// Flags of `cache-server`.
struct cacheServerArgs {
  std::string Dir;
  std::string Host;
  uint16_t Port = 0;
};

// The actions of the commands. `configFile` is the value of the persistent
// flag config (empty: no file).
support::Error runRegister(const support::Context& ctx, registerArgs& args, const std::string& configFile);
support::Error runDaemon(const support::Context& ctx, daemonArgs& args, const std::string& configFile);
support::Error runCacheServer(const std::string& configFile, cacheServerArgs& args);

// The whole command tree; every action runs under ctx.
std::unique_ptr<Command> newRootCommand(const support::Context& ctx);

// Runs the command tree on args (without the program name), printing to out
// and err; returns the exit status: 1 when the command failed, else 0.
int Run(const support::Context& ctx, const std::vector<std::string>& args, support::Writer& out, support::Writer& err);

// Runs the command tree on the process arguments; a failed command ends the
// process with exit status 1 (after "Error: " and its message on standard
// error). Returns otherwise.
void Execute(const support::Context& ctx, int argc, char** argv);

}  // namespace vellicor::cmd
