/*
 * Finds registry credentials in the Docker client configuration. RegistryKeyOf maps an image to
 * the key its credentials are looked up under, and both loaders read the configuration through
 * loadConfig.
 */
#include "engine/pkg/container/docker_auth.h"

#include "engine/pkg/common/context_values.h"
#include "support/docker/reference.h"

namespace vellicor::container {

namespace docker = support::docker;
using support::Fail;

namespace {

support::Result<docker::ConfigFile> loadConfig(const support::Context& ctx) {
  auto cf = docker::ConfigFile::Load();
  if (!cf) {
    common::Logger(ctx).Warnf("Could not load docker config: %v", cf.error());
    return Fail(cf.error());
  }
  // A configuration without stored credentials falls back to the detected default credential
  // store, so credentials kept only there are still found.
  if (!cf->ContainsAuth()) cf->CredentialsStore = docker::DetectDefaultStore();
  return cf;
}

}  // namespace

std::string RegistryKeyOf(const std::string& image) {
  // The same reading of the reference as the pull's, so that the key names
  // the registry the engine contacts.
  auto ref = docker::ParseNormalizedNamed(image);
  if (!ref) return "";
  // Docker Hub images map to the index server key rather than to the bare domain.
  if (ref->Domain == docker::kDefaultDomain) return std::string(docker::kIndexServer);
  return ref->Domain;
}

support::Result<docker::AuthConfig> LoadDockerAuthConfig(const support::Context& ctx, const std::string& image) {
  std::string key = RegistryKeyOf(image);
  // An unparsable reference is not an error: it yields an empty record, and no configuration is
  // read.
  if (key.empty()) return docker::AuthConfig{};  // no registry, no credentials
  auto cf = loadConfig(ctx);
  if (!cf) return Fail(cf.error());
  auto auth = cf->GetAuthConfig(ctx, key);
  if (!auth) {
    common::Logger(ctx).Warnf("Could not get auth config from docker config: %v", auth.error());
    return Fail(auth.error());
  }
  return auth;
}

std::optional<std::map<std::string, docker::AuthConfig>> LoadDockerAuthConfigs(const support::Context& ctx) {
  auto cf = loadConfig(ctx);
  if (!cf) return std::nullopt;
  auto all = cf->GetAllCredentials(ctx);
  // Unlike a load failure, a listing failure is not logged and gives an empty map.
  if (!all) return std::map<std::string, docker::AuthConfig>{};
  return *all;
}

}  // namespace vellicor::container
