// Binds and volumes of a job's containers, and registry credentials.
#include <cctype>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "engine/pkg/container/docker_client.h"
#include "engine/pkg/container/linux_container_environment.h"
#include "engine/pkg/runner/run_context.h"
#include "support/gofmt/gofmt.h"
#include "support/text/ascii.h"

namespace vellicor::runner {

namespace {

using support::gofmt::Errorf;
using support::gofmt::Sprintf;

// The path the daemon socket takes inside every container; it is also the default setting, and the
// host path used for an npipe address or one of another all-letter scheme.
constexpr const char* kDockerSocket = "/var/run/docker.sock";
constexpr const char* kToolCacheVolume = "oxa-toolcache";

// A volume entry without ":" or with an absolute source is a bind; any
// other is "<volume>:<target>" and mounts a named volume (a later entry for
// the same volume wins).
void addVolumeEntries(const std::vector<std::string>& volumes, std::vector<std::string>& binds, StringMap& mounts) {
  // Order matters for mounts: with "cache:/a" then "cache:/b" the volume mounts at "/b". An entry
  // with no colon at all, such as "data", is kept as a bind.
  for (const auto& v : volumes) {
    size_t colon = v.find(':');
    // A leading "/" wins over the colon test, so "/srv:/data" is a bind while "srv:/data" maps
    // volume "srv" to "/data".
    if (colon == std::string::npos || v.starts_with('/')) {
      binds.push_back(v);
    } else {
      mounts[v.substr(0, colon)] = v.substr(colon + 1);
    }
  }
}

// The socket bind every container gets unless the setting is "-".
std::vector<std::string> socketBinds(std::string& daemonSocket) {
  // daemonSocket is the job's own copy, so the default written here is seen by later calls and by
  // the valid-volume list.
  if (daemonSocket.empty()) daemonSocket = kDockerSocket;
  if (daemonSocket == "-") return {};
  return {Sprintf("%s:%s", getDockerDaemonSocketMountPath(daemonSocket), kDockerSocket)};
}

// Interpolates both keys of a credentials mapping with a fresh job-level
// evaluator; `what` names the mapping in the messages.
Result<std::pair<std::string, std::string>> interpolateCredentials(const Context& ctx, RunContext& rc,
                                                                   const StringMap& credentials,
                                                                   const std::string& what) {
  // Only the count is checked here; two keys other than username and password pass this test and
  // fail in the lookup below.
  if (credentials.size() != 2) return support::Fail(Error::New("invalid property count for key 'credentials:'"));
  auto ee = rc.NewExpressionEvaluator(ctx);
  // A value that does not evaluate fails with its cause; one that gives no
  // text fails too.
  auto interpolated = [&](const char* key) -> Result<std::string> {
    auto it = credentials.find(key);
    std::string name = what + "." + key;
    if (!ee || it == credentials.end()) return support::Fail(Error::New("failed to interpolate " + name));
    auto value = ee->Interpolate(ctx, it->second);
    if (!value) return support::Fail(Errorf("failed to interpolate %s: %w", name, value.error()));
    // A value that evaluates to empty text is treated like a failed evaluation, with no cause
    // attached.
    if (value->empty()) return support::Fail(Error::New("failed to interpolate " + name));
    return value;
  };
  // Username is evaluated first; if it fails, the password expression is never evaluated.
  auto username = interpolated("username");
  if (!username) return support::Fail(username.error());
  auto password = interpolated("password");
  if (!password) return support::Fail(password.error());
  return std::pair{*username, *password};
}

}  // namespace

std::string getDockerDaemonSocketMountPath(const std::string& daemonPath) {
  size_t sep = daemonPath.find("://");
  // An address without a scheme is taken as a host path, as it stands.
  if (sep == std::string::npos) return daemonPath;
  std::string_view scheme(daemonPath.data(), sep);
  if (support::text::EqualFoldASCII(scheme, "npipe")) return kDockerSocket;
  if (support::text::EqualFoldASCII(scheme, "unix")) return daemonPath.substr(sep + 3);
  for (unsigned char c : scheme) {
    // A scheme with any character that is not an ASCII letter, such as "a+b", keeps the whole
    // address; an all-letter one such as "tcp" falls through to the default socket path.
    if (!std::isalpha(c) || c > 127) return daemonPath;
  }
  return kDockerSocket;
}

std::string& RunContext::jobContainerDaemonSocket() {
  // With no Config the copy starts empty, and socketBinds then replaces it with the default.
  if (!containerDaemonSocket) containerDaemonSocket = Config ? Config->ContainerDaemonSocket : std::string();
  return *containerDaemonSocket;
}

std::vector<std::string>& RunContext::jobValidVolumes() {
  if (!validVolumes) validVolumes = Config ? Config->ValidVolumes : std::vector<std::string>{};
  return *validVolumes;
}

std::pair<std::vector<std::string>, StringMap> RunContext::GetBindsAndMounts() {
  const std::string name = jobContainerName();
  std::string& daemonSocket = jobContainerDaemonSocket();
  std::vector<std::string> binds = socketBinds(daemonSocket);
  StringMap mounts{{kToolCacheVolume, "/opt/hostedtoolcache"}, {name + "-env", "/var/run/oxa"}};

  if (auto job = this->job()) {
    // The workflow's container volumes come after the defaults, so an entry naming "oxa-toolcache"
    // or "<name>-env" replaces that default target.
    if (auto spec = job->Container()) addVolumeEntries(spec->Volumes, binds, mounts);
  }
  const std::string workdir = Config ? Config->Workdir : std::string();
  const std::string containerWorkdir = container::LinuxContainerEnvironmentExtensions{}.ToContainerPath(workdir);
  // With BindWorkdir the host workdir is bound; otherwise a volume named after the job container
  // holds the workspace, replacing any workflow entry of that name.
  if (Config && Config->BindWorkdir) {
    binds.push_back(Sprintf("%s:%s%s", workdir, containerWorkdir, ""));
  } else {
    mounts[name] = containerWorkdir;
  }

  auto& valid = jobValidVolumes();
  // Adding the defaults to the job's copy lets later volume checks accept them without the shared
  // Config being written.
  valid.insert(valid.end(), {kToolCacheVolume, name, name + "-env", getDockerDaemonSocketMountPath(daemonSocket)});
  // Read through jobRun so a composite run uses the job's shared directory.
  if (const std::string& shared = jobRun().localWorkflowDir; !shared.empty()) {
    binds.push_back(shared + ":" + container::LinuxContainerEnvironmentExtensions{}.GetOxaPath() + "/workflow");
    valid.push_back(shared);
  }
  return {binds, mounts};
}

std::set<std::string> RunContext::ownVolumes() const {
  const std::string name = jobContainerName();
  return {name, name + "-env"};
}

container::HostOptionRules RunContext::hostOptionRules(const Context& ctx, bool service) const {
  container::HostOptionRules rules;
  if (Config) {
    rules.Allowed = Config->AllowedHostOptions;
    // These come from the shared Config, not from the job's copy that GetBindsAndMounts extends.
    rules.ValidVolumes = Config->ValidVolumes;
  }
  // ctx is captured by value, so the question can still be asked after this function returns.
  rules.EngineElsewhere = [ctx] { return !container::EngineMayShareFiles(ctx); };
  if (service) {
    // Services may not name the job's own volumes or the shared tool cache.
    rules.RunnerVolumes = ownVolumes();
    rules.RunnerVolumes.insert(kToolCacheVolume);
  }
  return rules;
}

std::pair<std::vector<std::string>, StringMap> RunContext::GetServiceBindsAndMounts(
    const std::vector<std::string>& svcVolumes) {
  // Services get the same socket bind as the job container, from the same per-job setting.
  std::vector<std::string> binds = socketBinds(jobContainerDaemonSocket());
  StringMap mounts;
  addVolumeEntries(svcVolumes, binds, mounts);
  return {binds, mounts};
}

Result<std::pair<std::string, std::string>> RunContext::handleCredentials(const Context& ctx) {
  std::pair<std::string, std::string> fromSecrets;
  if (Config) {
    // These secrets apply only when the container lists no credentials; a missing secret leaves
    // its half empty.
    if (auto it = Config->Secrets.find("DOCKER_USERNAME"); it != Config->Secrets.end()) fromSecrets.first = it->second;
    if (auto it = Config->Secrets.find("DOCKER_PASSWORD"); it != Config->Secrets.end()) fromSecrets.second = it->second;
  }
  auto job = this->job();
  auto spec = job ? job->Container() : std::nullopt;
  if (!spec || spec->Credentials.empty()) return fromSecrets;
  auto got = interpolateCredentials(ctx, *this, spec->Credentials, "container.credentials");
  if (!got) return got;
  const StringMap& written = spec->Credentials;
  if (!written.contains("username") || written.at("username").empty() || !written.contains("password") ||
      written.at("password").empty()) {
    return support::Fail(Error::New("container.credentials cannot be empty"));
  }
  return got;
}

Result<std::pair<std::string, std::string>> RunContext::handleServiceCredentials(const Context& ctx,
                                                                                 const StringMap* credentials) {
  // A service without credentials gets an empty pair and no error.
  if (!credentials) return std::pair<std::string, std::string>{};
  return interpolateCredentials(ctx, *this, *credentials, "credentials");
}

}  // namespace vellicor::runner
