#include "engine/pkg/container/docker_client.h"

#include "support/gofmt/gofmt.h"

namespace vellicor::container {

namespace docker = support::docker;
using support::Fail;

support::Result<std::shared_ptr<docker::Client>> GetDockerClient(const support::Context& ctx) {
  docker::ClientOptions options = docker::OptionsFromEnv();
  auto cli = docker::Client::New(options);
  if (!cli) {
    // An ssh:// address fails only when its tunnel cannot be set up; that
    // failure goes back unchanged.
    if (options.Host.starts_with("ssh://")) return Fail(cli.error());
    return Fail(support::gofmt::Errorf("failed to connect to docker daemon: %w", cli.error()));
  }
  (*cli)->NegotiateAPIVersion(ctx);
  return cli;
}

support::Result<docker::SystemInfo> GetHostInfo(const support::Context& ctx) {
  auto cli = GetDockerClient(ctx);
  if (!cli) return Fail(cli.error());
  auto info = (*cli)->Info(ctx);
  (*cli)->Close();
  return info;
}

std::string RunnerArchOf(const std::string& arch) {
  if (arch == "x86_64" || arch == "amd64") return "X64";
  if (arch == "386") return "X86";
  if (arch == "aarch64" || arch == "arm64") return "ARM64";
  return arch;
}

std::string RunnerArch(const support::Context& ctx) {
  auto info = GetHostInfo(ctx);
  if (!info) return "";
  return RunnerArchOf(info->Architecture);
}

}  // namespace vellicor::container
