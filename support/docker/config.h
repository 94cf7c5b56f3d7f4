// The Docker client configuration (config.json under DOCKER_CONFIG or
// ~/.docker) and its credential stores: the file's own "auths", a
// credentials store ("credsStore") and per-registry credential helpers
// ("credHelpers"), both programs named docker-credential-<name>.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "support/context/context.h"
#include "support/errors/errors.h"

namespace vellicor::support::docker {

// Registry credentials as the engine takes them.
struct AuthConfig {
  std::string Username{};
  std::string Password{};
  std::string Auth{};
  std::string Email{};
  std::string ServerAddress{};
  std::string IdentityToken{};
  std::string RegistryToken{};
  friend bool operator==(const AuthConfig&, const AuthConfig&) = default;
};

// The JSON object with keys "username", "password", "auth", "email",
// "serveraddress", "identitytoken", "registrytoken", empty ones left out.
std::string AuthConfigJSON(const AuthConfig& auth);
// That JSON in base64url with padding: the X-Registry-Auth value.
std::string EncodeAuthConfig(const AuthConfig& auth);
// A map registry -> credentials, encoded the same way: X-Registry-Config.
std::string EncodeAuthConfigs(const std::map<std::string, AuthConfig>& auths);

std::string Base64Encode(std::string_view data, bool urlSafe = false);
// Accepts both alphabets, with or without padding.
Result<std::string> Base64Decode(std::string_view text);

class ConfigFile {
 public:
  // Reads <dir>/config.json; an empty dir means DOCKER_CONFIG, else
  // $HOME/.docker. A missing file gives an empty configuration.
  static Result<ConfigFile> Load(const std::string& dir = "");
  // The directory Load reads by default.
  static std::string Dir();

  std::string Filename{};
  std::map<std::string, AuthConfig> AuthConfigs{};         // "auths", decoded
  std::string CredentialsStore{};                          // "credsStore"
  std::map<std::string, std::string> CredentialHelpers{};  // "credHelpers"

  // Whether the file names a store, helpers or holds credentials.
  bool ContainsAuth() const;

  // The credentials for a registry key, from the store that serves it.
  // Missing credentials give an empty record (with ServerAddress set).
  Result<AuthConfig> GetAuthConfig(const Context& ctx, const std::string& registryHostname) const;
  // Every credential the configuration and its stores hold, by key.
  Result<std::map<std::string, AuthConfig>> GetAllCredentials(const Context& ctx) const;
};

// The platform's default credentials store: "pass" when the pass program
// is in PATH, else "secretservice"; empty unless its helper program
// docker-credential-<name> is in PATH as well.
std::string DetectDefaultStore();

}  // namespace vellicor::support::docker
