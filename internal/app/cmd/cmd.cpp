/*
 * Builds the runner's command tree and runs it. newRootCommand creates the root with its version
 * and the persistent config flag. It then adds each command with a flag record owned by that
 * command and an action that calls the matching run function. Run executes a fresh tree with
 * writers supplied by the caller and maps the result to an exit status, while Execute uses the
 * process arguments and standard streams and ends the process on failure.
 */
#include "internal/app/cmd/cmd.h"

#include <cstdio>
#include <cstdlib>

#include "internal/app/cmd/exec.h"
#include "internal/pkg/config/config.h"
#include "internal/pkg/ver/ver.h"

namespace vellicor::cmd {

using support::Error;

std::unique_ptr<Command> newRootCommand(const support::Context& ctx) {
  auto root = std::make_unique<Command>(
      "vellicor_runner [event name to run]\nIf no event name passed, will default to \"on: push\"",
      "Run GitHub actions locally by specifying the event name (e.g. `push`) or an action name directly.");
  root->Version = ver::Version();
  // The root has no action, so Command::run prints its help before this limit is ever checked;
  // words such as "frobnicate more words" therefore print the root help with status 0.
  root->MaxArgs = 1;
  // Owned by the root, which also owns every subcommand, so the reference each subcommand's action
  // captures stays valid for as long as the tree exists.
  auto& configFile = root->Own<std::string>();
  root->PersistentStringFlag("config", 'c', &configFile, "", "Config file path");

  auto registerCmd = std::make_unique<Command>("register", "Register a runner to the server");
  auto& regArgs = registerCmd->Own<registerArgs>();
  registerCmd->MaxArgs = 0;
  // The owned records are captured by reference and are filled by flag parsing before the action
  // runs; ctx is copied into the closure.
  registerCmd->RunE = [ctx, &regArgs, &configFile](Command&, const std::vector<std::string>&) {
    return runRegister(ctx, regArgs, configFile);
  };
  registerCmd->BoolFlag("no-interactive", 0, &regArgs.NoInteractive, false, "Disable interactive mode");
  registerCmd->StringFlag("endpoint-url", 0, &regArgs.InstanceAddr, "", "Vellicor instance address");
  registerCmd->StringFlag("token", 0, &regArgs.Token, "", "Runner token");
  registerCmd->StringFlag("name", 0, &regArgs.RunnerName, "", "Runner name");
  registerCmd->StringFlag("labels", 0, &regArgs.Labels, "", "Runner tags, comma separated");
  registerCmd->BoolFlag("ephemeral", 0, &regArgs.Ephemeral, false,
                        "Configure the runner to be ephemeral and only ever be able to pick a single job (stricter "
                        "than --once)");
  root->AddCommand(std::move(registerCmd));

  auto daemonCmd = std::make_unique<Command>("daemon", "Run as a runner daemon");
  auto& dArgs = daemonCmd->Own<daemonArgs>();
  daemonCmd->MaxArgs = 0;
  daemonCmd->RunE = [ctx, &dArgs, &configFile](Command&, const std::vector<std::string>&) {
    return runDaemon(ctx, dArgs, configFile);
  };
  daemonCmd->BoolFlag("once", 0, &dArgs.Once, false, "Run one job then exit");
  root->AddCommand(std::move(daemonCmd));

  root->AddCommand(loadExecCmd(ctx));

  auto generateConfigCmd = std::make_unique<Command>("generate-config", "Generate an example config file");
  generateConfigCmd->MaxArgs = 0;
  // The result of the write is discarded, so this command succeeds whenever its argument count
  // passes.
  generateConfigCmd->RunE = [](Command& self, const std::vector<std::string>&) -> Error {
    (void)self.Out().Write(config::Example());
    return {};
  };
  root->AddCommand(std::move(generateConfigCmd));

  auto cacheCmd = std::make_unique<Command>("cache-server", "Start a cache server for the cache action");
  auto& cArgs = cacheCmd->Own<cacheServerArgs>();
  cacheCmd->MaxArgs = 0;
  cacheCmd->RunE = [&cArgs, &configFile](Command&, const std::vector<std::string>&) {
    return runCacheServer(configFile, cArgs);
  };
  cacheCmd->StringFlag("dir", 'd', &cArgs.Dir, "", "Cache directory");
  cacheCmd->StringFlag(
      "host", 's', &cArgs.Host, "",
      "Host of the cache server (it checks no credentials: whoever reaches it reads and writes every cache entry)");
  cacheCmd->Uint16Flag("port", 'p', &cArgs.Port, 0, "Port of the cache server");
  root->AddCommand(std::move(cacheCmd));

  // The completion command is still added and can be run; it is only left out of the help listing.
  root->HideCompletionCommand = true;
  return root;
}

int Run(const support::Context& ctx, const std::vector<std::string>& args, support::Writer& out, support::Writer& err) {
  auto root = newRootCommand(ctx);
  root->SetOut(&out);
  root->SetErr(&err);
  // Execute has already printed the error on err; a non-empty error gives status 1, an empty one
  // 0.
  return root->Execute(args) ? 1 : 0;
}

void Execute(const support::Context& ctx, int argc, char** argv) {
  std::vector<std::string> args;
  // Skips argv[0], the program name, which the tree does not expect.
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  // No writers are set, so Out() and Err() fall back to file descriptors 1 and 2.
  auto root = newRootCommand(ctx);
  if (root->Execute(args)) {
    // Flushes every open C output stream before the process ends with status 1; on success the
    // function just returns.
    std::fflush(nullptr);
    std::exit(1);
  }
}

}  // namespace vellicor::cmd
