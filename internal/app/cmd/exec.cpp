#include "internal/app/cmd/exec.h"

namespace vellicor::cmd {

std::unique_ptr<Command> loadExecCmd(const support::Context& ctx) {
  auto c = std::make_unique<Command>("exec", "Run workflow locally.");
  auto& a = c->Own<executeArgs>();
  c->MaxArgs = 20;
  c->RunE = [ctx, &a](Command&, const std::vector<std::string>&) { return runExec(ctx, a); };

  c->BoolFlag("list", 'l', &a.runList, false, "list workflows");
  c->StringFlag("job", 'j', &a.job, "", "run a specific job ID");
  c->StringFlag("event", 'E', &a.event, "", "run a event name");
  c->StringFlag("workflows", 'W', &a.workflowsPath, "./.tuvel/workflows/", "path to workflow file(s)");
  c->StringFlag("directory", 'C', &a.workdir, ".", "working directory");
  c->BoolFlag("no-recurse", 0, &a.noWorkflowRecurse, false,
              "Flag to disable running workflows from subdirectories of specified path in '--workflows'/'-W' flag");
  c->BoolFlag("detect-event", 0, &a.autodetectEvent, false,
              "Use first event type from workflow as event that triggered the workflow");
  c->BoolFlag("pull", 'p', &a.forcePull, false, "pull docker image(s) even if already present");
  c->BoolFlag("rebuild", 0, &a.forceRebuild, false, "rebuild local action docker image(s) even if already present");
  c->BoolFlag("json", 0, &a.jsonLogger, false, "Output logs in json format");
  c->StringArrayFlag("env", 0, &a.envs,
                     "env to make available to actions with optional value (e.g. --env myenv=foo or --env myenv)");
  c->StringFlag("env-file", 0, &a.envfile, ".env", "environment file to read and use as env in the containers");
  c->StringArrayFlag("secret", 's', &a.secrets,
                     "secret to make available to actions with optional value (e.g. -s mysecret=foo or -s mysecret)");
  c->StringArrayFlag("var", 0, &a.vars,
                     "variable to make available to actions with optional value (e.g. --var myvar=foo or --var myvar)");
  c->BoolFlag("insecure-secrets", 0, &a.insecureSecrets, false,
              "NOT RECOMMENDED! Doesn't hide secrets while printing logs.");
  c->BoolFlag("privileged", 0, &a.privileged, false, "use privileged mode");
  c->StringFlag("userns", 0, &a.usernsMode, "", "user namespace to use");
  c->StringFlag("container-architecture", 0, &a.containerArchitecture, "",
                "Architecture which should be used to run containers, e.g.: linux/amd64. If not specified, will use "
                "host default architecture. Requires Docker server API Version 1.41+. Ignored on earlier Docker "
                "server platforms.");
  c->StringFlag("container-daemon-socket", 0, &a.containerDaemonSocket, "/var/run/docker.sock",
                "Path to Docker daemon socket which will be mounted to containers");
  c->BoolFlag("use-gitignore", 0, &a.useGitIgnore, true,
              "Controls whether paths specified in .gitignore should be copied into container");
  c->StringArrayFlag("container-cap-add", 0, &a.containerCapAdd,
                     "kernel capabilities to add to the workflow containers (e.g. --container-cap-add SYS_PTRACE)");
  c->StringArrayFlag("container-cap-drop", 0, &a.containerCapDrop,
                     "kernel capabilities to remove from the workflow containers (e.g. --container-cap-drop "
                     "SYS_PTRACE)");
  c->StringFlag("container-opts", 0, &a.containerOptions, "", "container options");
  c->StringFlag("artifact-server-path", 0, &a.artifactServerPath, ".",
                "Defines the path where the artifact server stores uploads and retrieves downloads from. If not "
                "specified the artifact server will not start.");
  c->StringFlag("artifact-server-addr", 0, &a.artifactServerAddr, "",
                "Defines the address where the artifact server listens");
  c->StringFlag("artifact-server-port", 0, &a.artifactServerPort, "34567",
                "Defines the port where the artifact server listens (will only bind to localhost).");
  c->StringFlag("default-actions-url", 0, &a.defaultActionsURL, "https://github.com",
                "Defines the default url of action instance.");
  c->BoolFlag("no-skip-checkout", 0, &a.noSkipCheckout, false, "Do not skip actions/checkout");
  c->BoolFlag("debug", 'd', &a.debug, false, "enable debug log");
  c->BoolFlag("dryrun", 'n', &a.dryrun, false, "dryrun mode");
  c->StringFlag("image", 'i', &a.image, "pondweld/runner-images:ubuntu-latest",
                "Docker image to use. Use \"-self-hosted\" to run directly on the host.");
  c->StringFlag("network", 0, &a.network, "", "Specify the network to which the container will connect");
  c->StringFlag("vellicor-instance", 0, &a.githubInstance, "", "Vellicor instance to use.");
  return c;
}

}  // namespace vellicor::cmd
