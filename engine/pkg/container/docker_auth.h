// Registry credentials from the Docker client configuration.
// Plain functions: any thread may call them.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "support/context/context.h"
#include "support/docker/config.h"
#include "support/errors/errors.h"

namespace vellicor::container {

// The registry key of an image reference: the registry of the normalised
// reference (the registry the pull contacts), the Docker Hub index for
// Docker Hub ("index.docker.io/..." and "docker.io/..." included), and ""
// (no credentials) when the text is no image reference.
std::string RegistryKeyOf(const std::string& image);

// The credentials for the image's registry. A configuration that cannot
// be loaded, or credentials that cannot be read, are logged as warnings
// and returned as errors with an empty record.
support::Result<support::docker::AuthConfig> LoadDockerAuthConfig(const support::Context& ctx,
                                                                  const std::string& image);

// Every credential of the configuration by registry key; nothing when the
// configuration cannot be loaded, an empty map when listing fails.
std::optional<std::map<std::string, support::docker::AuthConfig>> LoadDockerAuthConfigs(const support::Context& ctx);

}  // namespace vellicor::container
