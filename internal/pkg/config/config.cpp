/*
 * Builds the runner configuration in a fixed order: the YAML file if one is named, then legacy
 * environment variables, then the env file named by runner.env_file, and last the defaults and
 * checks. The file is decoded section by section into Config. Each decode helper hands a mapping
 * to Decoder::Fields with a callback that dispatches on the key and returns no error for keys it
 * doesn't know. Absent or null keys leave a field at its zero value, so LoadDefault can fill in
 * the default later. Errors are wrapped with the file name, and exceptions become a "load config"
 * error.
 */
#include "internal/pkg/config/config.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "embedded/config_example.h"
#include "internal/pkg/config/envfile.h"
#include "support/flags/flags.h"
#include "support/gofmt/gofmt.h"
#include "support/io/io.h"
#include "support/log/log.h"
#include "support/yaml/decode.h"

namespace vellicor::config {

namespace {

using support::Error;
using support::yaml::Decoder;
using support::yaml::Node;
using namespace std::chrono_literals;

// A duration is written as a duration text: "1h30m", "5s", "0" ... . A bare
// number such as 5 is refused rather than read as nanoseconds: nobody means
// a five-nanosecond time-out. The error names the key (`section.key`) and
// shows the form to write.
Error decodeDuration(const Decoder& d, std::string_view key, const Node& in, std::chrono::nanoseconds& out) {
  const Node& n = in.Resolve();
  // Null keeps the zero duration, which LoadDefault later replaces with its default where it has
  // one.
  if (n.IsNull()) return {};
  if (n.kind() != support::yaml::Kind::Scalar) return d.Mismatch(n, "time.Duration");
  auto parsed = support::flags::ParseDuration(n.Value());
  if (!parsed) {
    // A bad value under runner.timeout reads as "runner.timeout: <parser message>; write a
    // duration text such as "5s"".
    return d.Fail(n, std::string(key) + ": " + parsed.error().Message() + "; write a duration text such as \"5s\"");
  }
  out = std::chrono::nanoseconds(*parsed);
  return {};
}

// A size is a number of bytes or a size text: "512MiB", "1g", "1 GiB".
Error decodeSize(const Decoder& d, std::string_view key, const Node& in, int64_t& out) {
  const Node& n = in.Resolve();
  if (n.IsNull()) return {};
  if (n.kind() != support::yaml::Kind::Scalar) return d.Mismatch(n, "size");
  // Both plain numbers and size texts go through RAMInBytes, e.g. "512MiB" gives 536870912.
  auto parsed = support::flags::RAMInBytes(n.Value());
  if (!parsed) {
    return d.Fail(n, std::string(key) + ": " + parsed.error().Message() + "; write a size such as \"512MiB\"");
  }
  out = *parsed;
  return {};
}

Error decodePort(const Decoder& d, const Node& in, uint16_t& out) {
  const Node& n = in.Resolve();
  if (n.IsNull()) return {};
  int64_t v = 0;
  // d.Int returns an error for a non-integer; that error and a value outside 0..65535 both report
  // a uint16 mismatch, so 70000 is refused rather than wrapped.
  if (d.Int(n, v) || v < 0 || v > 65535) return d.Mismatch(n, "uint16");
  out = static_cast<uint16_t>(v);
  return {};
}

Error decodeLog(const Decoder& d, const Node& n, Log& out) {
  return d.Fields(n, "config.Log", [&](std::string_view key, const Node& v) -> Error {
    if (key == "level") return d.Text(v, out.Level);
    return {};
  });
}

Error decodeRunner(const Decoder& d, const Node& n, Runner& out) {
  return d.Fields(n, "config.Runner", [&](std::string_view key, const Node& v) -> Error {
    if (key == "file") return d.Text(v, out.File);
    if (key == "capacity") return d.Int(v, out.Capacity);
    if (key == "envs") return d.TextMap(v, out.Envs);
    if (key == "env_file") return d.Text(v, out.EnvFile);
    if (key == "timeout") return decodeDuration(d, "runner.timeout", v, out.Timeout);
    if (key == "shutdown_timeout") return decodeDuration(d, "runner.shutdown_timeout", v, out.ShutdownTimeout);
    if (key == "insecure") return d.Bool(v, out.Insecure);
    if (key == "fetch_timeout") return decodeDuration(d, "runner.fetch_timeout", v, out.FetchTimeout);
    if (key == "fetch_interval") return decodeDuration(d, "runner.fetch_interval", v, out.FetchInterval);
    if (key == "labels") return d.Texts(v, out.Labels);
    if (key == "github_mirror") return d.Text(v, out.GithubMirror);
    if (key == "log_spool_dir") return d.Text(v, out.LogSpoolDir);
    if (key == "log_spool_size") return decodeSize(d, "runner.log_spool_size", v, out.LogSpoolSize);
    return {};
  });
}

Error decodeCache(const Decoder& d, const Node& n, Cache& out) {
  return d.Fields(n, "config.Cache", [&](std::string_view key, const Node& v) -> Error {
    if (key == "enabled") {
      // Null is skipped so Enabled stays unset and later defaults to true; only an explicit false
      // turns the cache off.
      if (v.Resolve().IsNull()) return {};
      bool b = false;
      if (Error e = d.Bool(v, b)) return e;
      out.Enabled = b;
      return {};
    }
    if (key == "dir") return d.Text(v, out.Dir);
    if (key == "host") return d.Text(v, out.Host);
    if (key == "port") return decodePort(d, v, out.Port);
    if (key == "external_server") return d.Text(v, out.ExternalServer);
    return {};
  });
}

Error decodeContainer(const Decoder& d, const Node& n, Container& out) {
  return d.Fields(n, "config.Container", [&](std::string_view key, const Node& v) -> Error {
    if (key == "network") return d.Text(v, out.Network);
    if (key == "network_mode") return d.Text(v, out.NetworkMode);
    if (key == "privileged") return d.Bool(v, out.Privileged);
    if (key == "options") return d.Text(v, out.Options);
    if (key == "workdir_parent") return d.Text(v, out.WorkdirParent);
    if (key == "valid_volumes") return d.Texts(v, out.ValidVolumes);
    if (key == "allowed_host_options") return d.Texts(v, out.AllowedHostOptions);
    if (key == "docker_host") return d.Text(v, out.DockerHost);
    if (key == "force_pull") return d.Bool(v, out.ForcePull);
    if (key == "force_rebuild") return d.Bool(v, out.ForceRebuild);
    if (key == "require_docker") return d.Bool(v, out.RequireDocker);
    if (key == "docker_timeout") return decodeDuration(d, "container.docker_timeout", v, out.DockerTimeout);
    return {};
  });
}

Error decodeHost(const Decoder& d, const Node& n, Host& out) {
  return d.Fields(n, "config.Host", [&](std::string_view key, const Node& v) -> Error {
    if (key == "workdir_parent") return d.Text(v, out.WorkdirParent);
    return {};
  });
}

Error decodeConfig(std::string_view text, Config& out) {
  auto doc = support::yaml::Parse(text);
  if (!doc) {
    // A file without any document (empty, or only comments) sets nothing.
    if (support::Is(doc.error(), support::yaml::EndOfInput)) return {};
    return doc.error();
  }
  Decoder d;
  // Top-level keys other than the five sections are accepted and ignored, as are unknown keys
  // inside each section.
  return d.Fields(doc->Resolve(), "config.Config", [&](std::string_view key, const Node& v) -> Error {
    if (key == "log") return decodeLog(d, v, out.Log);
    if (key == "runner") return decodeRunner(d, v, out.Runner);
    if (key == "cache") return decodeCache(d, v, out.Cache);
    if (key == "container") return decodeContainer(d, v, out.Container);
    if (key == "host") return decodeHost(d, v, out.Host);
    return {};
  });
}

// Go's strconv.ParseBool spellings; anything else is false.
bool truthy(std::string_view text) {
  auto b = support::flags::ParseBool(text);
  return b && *b;
}

// The deprecated environment variables, honoured only without a file.
void compatibleWithOldEnvs(bool fileUsed, Config& cfg) {
  auto log = support::log::Std();
  // Each variable is looked at only if set; with a config file it is reported and ignored, and
  // without one it is reported as deprecated and applied.
  auto handle = [&](const char* name, auto apply) {
    const char* value = std::getenv(name);
    if (value == nullptr) return;
    if (fileUsed) {
      log.Warnf("env %s has been ignored because config file is used", name);
      return;
    }
    log.Warnf("env %s will be deprecated, please use config file instead", name);
    apply(std::string_view(value));
  };
  handle("TUVEL_DEBUG", [&](std::string_view v) {
    if (truthy(v)) cfg.Log.Level = "debug";
  });
  // Applied after TUVEL_DEBUG, so with both true the level ends up trace.
  handle("TUVEL_TRACE", [&](std::string_view v) {
    if (truthy(v)) cfg.Log.Level = "trace";
  });
  handle("TUVEL_RUNNER_CAPACITY", [&](std::string_view v) {
    auto n = support::flags::ParseInt(v, 10, 64);
    // A value that doesn't parse or isn't positive is ignored, leaving the capacity for the later
    // default of 1.
    if (n && *n > 0) cfg.Runner.Capacity = *n;
  });
  handle("TUVEL_RUNNER_FILE", [&](std::string_view v) { cfg.Runner.File = std::string(v); });
  // Comma-separated key:value pairs are split at the first colon. A pair with no colon or an empty
  // key is skipped, and later keys overwrite earlier ones, so "A:1,B:x:y,:z,C" gives A=1 and
  // B=x:y.
  handle("TUVEL_RUNNER_ENVIRON", [&](std::string_view v) {
    while (true) {
      size_t comma = v.find(',');
      std::string_view pair = v.substr(0, comma);
      if (size_t colon = pair.find(':'); colon != std::string_view::npos && colon > 0)
        cfg.Runner.Envs.insert_or_assign(std::string(pair.substr(0, colon)), std::string(pair.substr(colon + 1)));
      if (comma == std::string_view::npos) break;
      v.remove_prefix(comma + 1);
    }
  });
  handle("TUVEL_RUNNER_ENV_FILE", [&](std::string_view v) { cfg.Runner.EnvFile = std::string(v); });
}

// The user's home directory: $HOME, else the password database; empty
// when neither knows it.
std::string homeDir() {
  if (const char* home = std::getenv("HOME"); home && *home) return home;
  struct passwd pw {};
  struct passwd* found = nullptr;
  char buf[4096];
  // Falls back to the user database when HOME is unset or empty; a failed lookup gives the empty
  // string.
  if (::getpwuid_r(::getuid(), &pw, buf, sizeof buf, &found) == 0 && found && found->pw_dir) return found->pw_dir;
  return {};
}

std::string underHome(std::string_view a, std::string_view b) {
  // With no home found the path is relative, e.g. ".cache/oxacache" under the working directory.
  return (std::filesystem::path(homeDir()) / a / b).string();
}

}  // namespace

support::Result<Config> LoadDefault(const std::string& file) {
  try {
    Config cfg;
    if (!file.empty()) {
      auto text = support::ReadFile(file);
      if (!text) return support::Fail(support::gofmt::Errorf("open config file %q: %w", file, text.error()));
      if (Error e = decodeConfig(*text, cfg))
        return support::Fail(support::gofmt::Errorf("parse config file %q: %w", file, e));
    }
    // Must follow the file so that fileUsed decides whether the variables count, and must precede
    // the env file and defaults, which build on what it sets.
    compatibleWithOldEnvs(!file.empty(), cfg);

    if (const std::string& envFile = cfg.Runner.EnvFile; !envFile.empty()) {
      struct stat st {};
      // A missing path or a directory is skipped without error; only a file that exists but can't
      // be read or parsed fails the load.
      if (::stat(envFile.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) {
        auto text = support::ReadFile(envFile);
        if (!text) return support::Fail(support::gofmt::Errorf("read env file %q: %w", envFile, text.error()));
        auto envs = ParseEnvFile(*text);
        if (!envs) return support::Fail(support::gofmt::Errorf("read env file %q: %w", envFile, envs.error()));
        // Env file entries overwrite same-named envs from the config file or TUVEL_RUNNER_ENVIRON.
        for (auto& [k, v] : *envs) cfg.Runner.Envs.insert_or_assign(k, std::move(v));
      }
    }

    if (cfg.Log.Level.empty()) cfg.Log.Level = "info";
    if (cfg.Runner.File.empty()) cfg.Runner.File = ".runner";
    // Defaulting comes before the limit check, so an unset capacity becomes 1 and never fails it.
    if (cfg.Runner.Capacity <= 0) cfg.Runner.Capacity = 1;
    if (cfg.Runner.Capacity > MaxCapacity) {
      return support::Fail(
          support::gofmt::Errorf("runner.capacity of %d is over the limit of %d", cfg.Runner.Capacity, MaxCapacity));
    }
    if (cfg.Runner.Timeout <= 0ns) cfg.Runner.Timeout = 3h;
    // Enabled is unset only when the key was absent or null, and then it becomes true; an explicit
    // false is kept, and no cache dir is defaulted for it.
    if (!cfg.Cache.Enabled) cfg.Cache.Enabled = true;
    if (*cfg.Cache.Enabled && cfg.Cache.Dir.empty()) cfg.Cache.Dir = underHome(".cache", "oxacache");
    if (cfg.Container.WorkdirParent.empty()) cfg.Container.WorkdirParent = "workspace";
    if (cfg.Host.WorkdirParent.empty()) cfg.Host.WorkdirParent = underHome(".cache", "oxa");
    if (cfg.Runner.FetchTimeout <= 0ns) cfg.Runner.FetchTimeout = 5s;
    if (cfg.Runner.FetchInterval <= 0ns) cfg.Runner.FetchInterval = 2s;
    if (cfg.Runner.LogSpoolSize <= 0) cfg.Runner.LogSpoolSize = DefaultLogSpoolSize;

    if (!cfg.Container.NetworkMode.empty() && cfg.Container.Network.empty()) {
      support::log::Std().Warnf(
          "You are trying to use deprecated configuration item of `container.network_mode`, please use "
          "`container.network` instead.");
      // Applied only when network itself is empty: "bridge" maps to an empty network and any other
      // mode is copied, e.g. "host" gives "host".
      cfg.Container.Network = cfg.Container.NetworkMode == "bridge" ? std::string() : cfg.Container.NetworkMode;
    }
    return cfg;
  } catch (const std::exception& ex) {
    // Any std::exception thrown while loading becomes a failed Result instead of escaping.
    return support::Fail(Error::New(std::string("load config: ") + ex.what()));
  }
}

std::string_view Example() {
  // A view over the embedded example bytes with their recorded size; nothing is copied.
  return {reinterpret_cast<const char*>(embedded::config_example_data), embedded::config_example_size};
}

}  // namespace vellicor::config
