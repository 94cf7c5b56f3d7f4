/*
 * Reads the Docker client configuration and looks up registry credentials in it, and encodes
 * credentials for the engine's auth headers. Load parses config.json into the file's own decoded
 * "auths", a store name and per-registry helper names. GetAuthConfig and GetAllCredentials then
 * pick the source for each registry: a helper or store program run through Helper, else the file's
 * entries matched by fileAuth. The base64 pair serves both sides: decoding the file's "auth"
 * values and producing the url-safe header encodings.
 */
#include "support/docker/config.h"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "support/process/process.h"

namespace vellicor::support::docker {

using nlohmann::json;

namespace {

// Only non-empty fields become keys; the json object keeps its keys sorted, so the dump is in
// alphabetical key order.
json authJSON(const AuthConfig& a) {
  json j = json::object();
  auto put = [&](const char* k, const std::string& v) {
    if (!v.empty()) j[k] = v;
  };
  put("username", a.Username);
  put("password", a.Password);
  put("auth", a.Auth);
  put("email", a.Email);
  put("serveraddress", a.ServerAddress);
  put("identitytoken", a.IdentityToken);
  put("registrytoken", a.RegistryToken);
  return j;
}

// A missing key or a non-string value gives an empty string.
std::string str(const json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// All-whitespace input gives "".
std::string trim(std::string s) {
  auto b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return "";
  auto e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

// "https://host/v1/" -> "host".
std::string convertToHostname(std::string url) {
  // Without a scheme only the path is cut: "reg:5000/x" gives "reg:5000".
  if (url.starts_with("http://")) url = url.substr(7);
  else if (url.starts_with("https://")) url = url.substr(8);
  return url.substr(0, url.find('/'));
}

// An empty PATH entry means the current directory; a file counts only if it is executable.
bool inPath(const std::string& program) {
  const char* path = std::getenv("PATH");
  if (!path) return false;
  std::stringstream ss(path);
  std::string dir;
  while (std::getline(ss, dir, ':')) {
    if (dir.empty()) dir = ".";
    if (::access((dir + "/" + program).c_str(), X_OK) == 0) return true;
  }
  return false;
}

// The exact text helpers print for an unknown server. After trimming, it means "no credentials"
// rather than a failure.
constexpr std::string_view kNotFound = "credentials not found in native keychain";

// One credential helper program.
class Helper {
 public:
  explicit Helper(std::string name) : name_(std::move(name)) {}

  // Runs docker-credential-<name> with the action as its argument and the input on stdin. A
  // failure becomes the context's error if it ended, and otherwise passes through unless it is an
  // exit status. An exit status is judged by the helper's output: stdout, or stderr when stdout is
  // empty.
  Result<std::string> run(const Context& ctx, const std::string& action, const std::string& input) const {
    // The name comes from a configuration file: it selects a program in
    // PATH and must not reach anywhere else.
    if (name_.empty() || name_.find('/') != std::string::npos)
      return Fail(Error::New("invalid credential helper name \"" + name_ + "\""));
    process::Command cmd;
    cmd.Path = "docker-credential-" + name_;
    cmd.SearchPath = true;
    cmd.Args = {cmd.Path, action};
    cmd.Stdin = input;
    auto r = process::Capture(ctx, cmd);
    if (r.Err) {
      if (ctx.Done()) return Fail(ctx.Err());
      const auto* status = As<process::ExitStatus>(r.Err);
      if (!status) return Fail(r.Err);
      std::string out = trim(r.Stdout.empty() ? r.Stderr : r.Stdout);
      if (out == kNotFound) return Fail(Error::New(std::string(kNotFound)));
      return Fail(Error::New("error getting credentials - err: " + r.Err.Message() + ", out: `" + out + "`"));
    }
    return r.Stdout;
  }

  // Not-found answers an empty record that holds the server. The "<token>" user marks the secret
  // as an identity token.
  Result<AuthConfig> get(const Context& ctx, const std::string& server) const {
    AuthConfig a;
    a.ServerAddress = server;
    auto out = run(ctx, "get", server);
    if (!out) {
      if (out.error().Message() == kNotFound) return a;
      return Fail(out.error());
    }
    // Parsing without exceptions gives a discarded value on bad JSON, which fails the object
    // check.
    json j = json::parse(*out, nullptr, false);
    if (!j.is_object()) return Fail(Error::New("error reading credentials from docker-credential-" + name_));
    std::string user = str(j, "Username"), secret = str(j, "Secret");
    if (user == "<token>") {
      a.IdentityToken = secret;
    } else {
      a.Username = user;
      a.Password = secret;
    }
    return a;
  }

  // Maps each server to its user; values that are not strings are dropped.
  Result<std::map<std::string, std::string>> list(const Context& ctx) const {
    auto out = run(ctx, "list", "");
    if (!out) return Fail(out.error());
    json j = json::parse(*out, nullptr, false);
    std::map<std::string, std::string> m;
    if (!j.is_object()) return Fail(Error::New("error listing credentials from docker-credential-" + name_));
    for (auto& [k, v] : j.items())
      if (v.is_string()) m[k] = v.get<std::string>();
    return m;
  }

 private:
  std::string name_;
};

}  // namespace

// Each 3 bytes become 4 characters. A remainder of 1 byte gives 2 characters and "==", and 2 bytes
// give 3 characters and "=", as with "ab" giving "YWI=".
std::string Base64Encode(std::string_view data, bool urlSafe) {
  const char* alphabet = urlSafe ? "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"
                                 : "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  for (; i + 2 < data.size(); i += 3) {
    unsigned v = (static_cast<unsigned char>(data[i]) << 16) | (static_cast<unsigned char>(data[i + 1]) << 8) |
                 static_cast<unsigned char>(data[i + 2]);
    out += alphabet[v >> 18];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    out += alphabet[v & 63];
  }
  if (i < data.size()) {
    unsigned v = static_cast<unsigned char>(data[i]) << 16;
    if (i + 1 < data.size()) v |= static_cast<unsigned char>(data[i + 1]) << 8;
    out += alphabet[v >> 18];
    out += alphabet[(v >> 12) & 63];
    out += i + 1 < data.size() ? alphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

// Trailing '=' and newlines are stripped first; any other stray character, including an inner '=',
// fails. Each character adds 6 bits and a byte is emitted whenever 8 are ready, so leftover bits
// at the end are dropped.
Result<std::string> Base64Decode(std::string_view text) {
  auto val = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+' || c == '-') return 62;
    if (c == '/' || c == '_') return 63;
    return -1;
  };
  while (!text.empty() && (text.back() == '=' || text.back() == '\n')) text.remove_suffix(1);
  std::string out;
  unsigned acc = 0;
  int bits = 0;
  for (char c : text) {
    int v = val(c);
    if (v < 0) return Fail(Error::New("illegal base64 data"));
    acc = (acc << 6) | static_cast<unsigned>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xff);
    }
  }
  return out;
}

std::string AuthConfigJSON(const AuthConfig& auth) {
  // Compact dump; invalid UTF-8 is replaced instead of throwing.
  return authJSON(auth).dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string EncodeAuthConfig(const AuthConfig& auth) { return Base64Encode(AuthConfigJSON(auth), true); }

// The same encoding applied to an object keyed by registry.
std::string EncodeAuthConfigs(const std::map<std::string, AuthConfig>& auths) {
  json j = json::object();
  for (const auto& [k, v] : auths) j[k] = authJSON(v);
  return Base64Encode(j.dump(-1, ' ', false, json::error_handler_t::replace), true);
}

std::string ConfigFile::Dir() {
  // DOCKER_CONFIG wins only when it is set and non-empty; without HOME the result is "/.docker".
  if (const char* d = std::getenv("DOCKER_CONFIG"); d && *d) return d;
  const char* home = std::getenv("HOME");
  return std::string(home ? home : "") + "/.docker";
}

// A missing file or whitespace-only text gives an empty configuration with Filename set. Any other
// open failure is reported as permission denied.
Result<ConfigFile> ConfigFile::Load(const std::string& dir) {
  ConfigFile cf;
  cf.Filename = (dir.empty() ? Dir() : dir) + "/config.json";
  std::ifstream in(cf.Filename, std::ios::binary);
  if (!in) {
    if (::access(cf.Filename.c_str(), F_OK) != 0) return cf;
    return Fail(Error::New("open " + cf.Filename + ": permission denied"));
  }
  std::stringstream ss;
  ss << in.rdbuf();
  std::string text = ss.str();
  if (trim(text).empty()) return cf;
  json j = json::parse(text, nullptr, false);
  if (!j.is_object()) return Fail(Error::New("loading config file " + cf.Filename + ": invalid JSON"));
  cf.CredentialsStore = str(j, "credsStore");
  if (auto it = j.find("credHelpers"); it != j.end() && it->is_object()) {
    for (auto& [k, v] : it->items())
      if (v.is_string()) cf.CredentialHelpers[k] = v.get<std::string>();
  }
  if (auto it = j.find("auths"); it != j.end() && it->is_object()) {
    for (auto& [k, v] : it->items()) {
      if (!v.is_object()) continue;
      AuthConfig a;
      a.Username = str(v, "username");
      a.Password = str(v, "password");
      a.Email = str(v, "email");
      a.IdentityToken = str(v, "identitytoken");
      a.RegistryToken = str(v, "registrytoken");
      a.ServerAddress = k;
      // A present "auth" overrides username and password: it is split at the first colon and the
      // password is trimmed. Text without a colon fails the whole load.
      if (std::string enc = str(v, "auth"); !enc.empty()) {
        auto dec = Base64Decode(enc);
        auto colon = dec ? dec->find(':') : std::string::npos;
        if (!dec || colon == std::string::npos)
          return Fail(Error::New("loading config file " + cf.Filename + ": invalid auth configuration file"));
        a.Username = dec->substr(0, colon);
        a.Password = trim(dec->substr(colon + 1));
      }
      cf.AuthConfigs[k] = a;
    }
  }
  return cf;
}

bool ConfigFile::ContainsAuth() const {
  return !CredentialsStore.empty() || !CredentialHelpers.empty() || !AuthConfigs.empty();
}

namespace {

// Looks for the exact key first, then the first key, in map order, whose host form matches.
// Otherwise it returns an empty record that holds the key.
AuthConfig fileAuth(const ConfigFile& cf, const std::string& key) {
  if (auto it = cf.AuthConfigs.find(key); it != cf.AuthConfigs.end()) return it->second;
  for (const auto& [k, v] : cf.AuthConfigs)
    if (convertToHostname(k) == key) return v;
  AuthConfig a;
  a.ServerAddress = key;
  return a;
}

}  // namespace

// A per-registry helper wins over the store, and with neither the file's entries answer. A
// helper's answer takes its email from the file when it has none.
Result<AuthConfig> ConfigFile::GetAuthConfig(const Context& ctx, const std::string& registryHostname) const {
  std::string helper;
  if (auto it = CredentialHelpers.find(registryHostname); it != CredentialHelpers.end()) helper = it->second;
  else helper = CredentialsStore;
  if (helper.empty()) return fileAuth(*this, registryHostname);
  auto a = Helper(helper).get(ctx, registryHostname);
  if (!a) return Fail(a.error());
  if (a->Email.empty()) a->Email = fileAuth(*this, registryHostname).Email;
  return a;
}

// Starts from the file's entries, then lets store entries and then helper answers overwrite them
// by key. Any failing lookup fails the whole call.
Result<std::map<std::string, AuthConfig>> ConfigFile::GetAllCredentials(const Context& ctx) const {
  std::map<std::string, AuthConfig> all = AuthConfigs;
  if (!CredentialsStore.empty()) {
    Helper store(CredentialsStore);
    auto servers = store.list(ctx);
    if (!servers) return Fail(servers.error());
    for (const auto& [server, user] : *servers) {
      (void)user;
      auto a = store.get(ctx, server);
      if (!a) return Fail(a.error());
      all[server] = *a;
    }
  }
  for (const auto& [registry, name] : CredentialHelpers) {
    (void)name;
    auto a = GetAuthConfig(ctx, registry);
    if (!a) return Fail(a.error());
    all[registry] = *a;
  }
  return all;
}

std::string DetectDefaultStore() {
  // The helper check applies to the chosen name only, so a missing pass helper gives "" even if a
  // secretservice helper exists.
  std::string store = inPath("pass") ? "pass" : "secretservice";
  return inPath("docker-credential-" + store) ? store : "";
}

}  // namespace vellicor::support::docker
