/*
 * Starts the runner daemon. It loads the configuration and the registration, works out the labels,
 * and, when a label or the configuration asks for it, finds the Docker engine and checks it,
 * waiting up to a time-out. It then sweeps what dead tasks left behind, saves changed labels,
 * declares the runner to the server, and polls on a thread until the context ends or a one-job
 * runner finishes. The configuration is shared by pointer with the runner and poller, so
 * ensureDocker's rewrite of its Docker host must come before they are made.
 */
#include "internal/app/cmd/daemon.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <system_error>
#include <thread>

#include "internal/app/cmd/cmd.h"
#include "internal/app/cmd/logging.h"
#include "internal/app/poll/poll.h"
#include "internal/app/run/runner.h"
#include "internal/pkg/client/client.h"
#include "internal/pkg/config/config.h"
#include "internal/pkg/config/registration.h"
#include "internal/pkg/envcheck/envcheck.h"
#include "internal/pkg/labels/labels.h"
#include "internal/pkg/ver/ver.h"
#include "protocol/connect/connect.h"
#include "protocol/runner/v1/messages.pb.h"
#include "support/gofmt/gofmt.h"
#include "support/log/log.h"
#include "support/process/process.h"
#include "support/text/ascii.h"

namespace vellicor::cmd {

using support::Error;
namespace log = support::log;

namespace {

// The places a Docker engine's socket is looked for, in order (this
// runner builds no Windows named pipe).
constexpr const char* commonSocketPaths[] = {
    "/var/run/docker.sock",
    "/run/podman/podman.sock",
    "$HOME/.colima/docker.sock",
    "$XDG_RUNTIME_DIR/docker.sock",
    "$XDG_RUNTIME_DIR/podman/podman.sock",
    "$HOME/.docker/run/docker.sock",
};

// Replaces each $NAME with that environment variable's value, where NAME is the longest run of
// letters, digits and underscores; an unset variable expands to nothing. With HOME=/home/u,
// "$HOME/.colima/docker.sock" becomes "/home/u/.colima/docker.sock", and with XDG_RUNTIME_DIR
// unset, "$XDG_RUNTIME_DIR/docker.sock" becomes "/docker.sock".
std::string expandEnv(std::string_view path) {
  std::string out;
  for (std::size_t i = 0; i < path.size();) {
    if (path[i] != '$') {
      out += path[i++];
      continue;
    }
    std::size_t j = i + 1;
    while (j < path.size() && (std::isalnum(static_cast<unsigned char>(path[j])) || path[j] == '_')) ++j;
    std::string name(path.substr(i + 1, j - i - 1));
    if (const char* v = std::getenv(name.c_str())) out += v;
    i = j;
  }
  return out;
}

// Only text with a dot is trimmed, so "100" keeps its zeros while "1.500" becomes "1.5" and
// "2.000" becomes "2".
std::string trimFraction(std::string s) {
  if (s.find('.') == std::string::npos) return s;
  while (s.ends_with('0')) s.pop_back();
  if (s.ends_with('.')) s.pop_back();
  return s;
}

}  // namespace

// Below 1µs the value is printed in whole ns, below 1ms in µs to three decimals, and below 1s in
// ms to six decimals. Otherwise it is printed as hours, minutes and seconds with up to nine
// fraction digits. Example: 3,723,500,000,000ns gives h=1, m=62%60=2 and a remainder of 3.5e9ns,
// so "1h2m3.5s".
std::string durationText(std::chrono::nanoseconds d) {
  int64_t n = d.count();
  if (n == 0) return "0s";
  std::string sign = n < 0 ? "-" : "";
  uint64_t u = n < 0 ? static_cast<uint64_t>(-n) : static_cast<uint64_t>(n);
  if (u < 1000) return sign + std::to_string(u) + "ns";
  if (u < 1000'000) return sign + trimFraction(support::gofmt::Sprintf("%.3f", u / 1e3)) + "µs";
  if (u < 1000'000'000) return sign + trimFraction(support::gofmt::Sprintf("%.6f", u / 1e6)) + "ms";
  const uint64_t h = u / 3600'000'000'000ULL;
  const uint64_t m = u / 60'000'000'000ULL % 60;
  const uint64_t ns = u % 60'000'000'000ULL;
  std::string secs = std::to_string(ns / 1000'000'000);
  if (uint64_t frac = ns % 1000'000'000) {
    std::string f = std::to_string(frac);
    // The fraction is left-padded to nine digits: frac 5,000,000 becomes "0.005000000" and then
    // "0.005".
    secs += "." + std::string(9 - f.size(), '0') + f;
    secs = trimFraction(secs);
  }
  std::string out = sign;
  if (h > 0) out += std::to_string(h) + "h";
  // Minutes are printed whenever hours are, so the result is "1h0m5s" and not "1h5s".
  if (h > 0 || m > 0) out += std::to_string(m) + "m";
  return out + secs + "s";
}

support::Result<std::string> getDockerSocketPath(const std::string& configDockerHost) {
  if (!configDockerHost.empty() && configDockerHost != "-") return configDockerHost;
  if (const char* host = std::getenv("DOCKER_HOST")) return std::string(host);
  for (const char* p : commonSocketPaths) {
    std::string path = expandEnv(p);
    struct stat st {};
    // lstat only asks that the path exists: a link counts even if it dangles, and the file is not
    // checked to be a socket.
    if (::lstat(path.c_str(), &st) == 0) return "unix://" + path;
  }
  return std::unexpected(Error::New("daemon Docker Engine socket not found and docker_host config was invalid"));
}

namespace {

// The configuration's runner.labels win; the registered labels are used only when the
// configuration lists none. A label that fails to parse is logged and dropped, and an empty result
// is only warned about.
labels::Labels effectiveLabels(const config::Config& cfg, const config::Registration& reg) {
  std::vector<std::string> texts = cfg.Runner.Labels;
  if (texts.empty() && reg.Labels) texts = *reg.Labels;
  labels::Labels out;
  for (const auto& text : texts) {
    auto l = labels::Parse(text);
    if (!l) {
      log::Std().WithField("error", l.error()).Warnf("ignored invalid label %q", text);
      continue;
    }
    out.push_back(*l);
  }
  if (out.empty()) log::Std().Warn("no labels configured, runner may not be able to pick up jobs");
  return out;
}

// Retries once a second until the engine answers or the time-out ends. A missing socket path or a
// failed check just leads to another try. The wait never fails on its own: ensureDocker makes the
// deciding check afterwards.
void waitForDocker(const support::Context& ctx, const config::Config& cfg) {
  const auto timeout = cfg.Container.DockerTimeout;
  auto [waitCtx, cancel] = support::WithTimeout(ctx, timeout);
  const std::string timeoutText = durationText(timeout);
  for (;;) {
    auto address = getDockerSocketPath(cfg.Container.DockerHost);
    if (!address) {
      log::Std().Errorf("Failed to get socket path: %s", address.error().Message());
    } else if (Error err = envcheck::CheckIfDockerRunning(waitCtx, *address)) {
      if (support::Is(err, support::Canceled)) {
        log::Std().Infof("Docker wait timeout of %s expired", timeoutText);
        break;
      }
      log::Std().Errorf("Docker connection failed: %s", err.Message());
    } else {
      log::Std().Info("Docker is ready");
      break;
    }
    if (waitCtx.WaitFor(std::chrono::seconds(1))) {
      log::Std().Infof("Docker wait timeout of %s expired", timeoutText);
      break;
    }
  }
  cancel();
}

// Only a positive DockerTimeout makes it wait. The final check uses the caller's context, and a
// failure ends the daemon's start.
Error ensureDocker(const support::Context& ctx, config::Config& cfg) {
  if (cfg.Container.DockerTimeout > std::chrono::nanoseconds::zero()) waitForDocker(ctx, cfg);
  auto address = getDockerSocketPath(cfg.Container.DockerHost);
  if (!address) return address.error();
  if (Error err = envcheck::CheckIfDockerRunning(ctx, *address)) return err;
  ::setenv("DOCKER_HOST", address->c_str(), 1);
  std::string& host = cfg.Container.DockerHost;
  if (host.empty()) host = *address;
  if (auto pos = host.find("://"); pos != std::string::npos) {
    std::string scheme = support::text::ToLowerASCII(host.substr(0, pos));
    if (scheme != "npipe" && scheme != "unix") host = "-";
  }
  return Error();
}

// The file is rewritten only when the label texts differ in content or order, or when none were
// registered.
Error updateLabels(config::Registration& reg, const labels::Labels& effective, const std::string& file) {
  std::vector<std::string> texts = effective.ToStrings();
  if (reg.Labels && *reg.Labels == texts) return Error();
  // Labels that were registered and are now replaced (by runner.labels of
  // the configuration, say an example configuration copied as it is) change
  // which jobs the runner takes: say so loudly.
  if (reg.Labels && !reg.Labels->empty())
    log::Std().Warnf("the labels registered in %s, %v, are replaced by %v from the configuration", file, *reg.Labels,
                     texts);
  reg.Labels = texts;
  if (Error err = config::SaveRegistration(file, reg))
    return support::gofmt::Errorf("failed to save runner config: %w", err);
  log::Std().Infof("labels updated to: %v", texts);
  return Error();
}

// Sends only the label names. The name the server returns is kept for the shutdown messages. An
// Unimplemented reply adds an upgrade hint; every failure is returned and stops the start.
Error declare(const support::Context& ctx, run::Runner& runner, const labels::Labels& effective,
              std::string& declaredName) {
  auto resp = runner.Declare(ctx, effective.Names());
  if (!resp) {
    if (connect::CodeOf(resp.error()) == connect::Code::Unimplemented) {
      log::Std().Error("Your Vellicor version is too old to support runner declare, please upgrade to v1.21 or later");
      return resp.error();
    }
    log::Std().WithError(resp.error()).Error("fail to invoke Declare");
    return resp.error();
  }
  const auto& r = resp->runner();
  declaredName = r.name();
  std::vector<std::string> declaredLabels(r.labels().begin(), r.labels().end());
  log::Std().Infof("runner: %s, with version: %s, with labels: %v, declare successfully", r.name(), r.version(),
                   declaredLabels);
  return Error();
}

// Polls until the root context ends, or for a one-job runner until its
// job is done, then shuts the poller down within the shutdown time-out.
// Polling that cannot start its threads ends the daemon with that error.
Error pollAndShutdown(const support::Context& ctx, poll::Poller& poller, const config::Config& cfg, bool once,
                      const std::string& name) {
  // doneCtx ends either when the root context ends or when the polling thread calls markDone, so
  // the wait below wakes in both cases.
  auto [doneCtx, markDone] = support::WithCancel(ctx);
  Error pollErr;
  std::thread polling;
  try {
    // The thread writes pollErr before calling markDone; it is read only after join, so the read
    // sees that write.
    polling = std::thread([&poller, &pollErr, once, markDone = markDone] {
      if (once) {
        poller.PollOnce();
      } else {
        pollErr = poller.Poll();
      }
      markDone();
    });
  } catch (const std::system_error& ex) {
    return support::gofmt::Errorf("cannot start polling: %s", std::string(ex.what()));
  }
  // Poll returns before the root context ends only when it failed.
  doneCtx.Wait();
  log::Std().Infof("runner: %s shutdown initiated, waiting %s for running jobs to complete before shutting down", name,
                   durationText(cfg.Runner.ShutdownTimeout));
  // The shutdown time-out starts from a fresh background context because ctx may already be over.
  auto [shutdownCtx, cancel] = support::WithTimeout(support::Context::Background(), cfg.Runner.ShutdownTimeout);
  if (poller.Shutdown(shutdownCtx)) log::Std().Warnf("runner: %s cancelled in progress jobs during shutdown", name);
  cancel();
  // The thread refers to poller and pollErr, so it must be joined before returning; a joinable
  // std::thread that is destroyed calls std::terminate.
  polling.join();
  return pollErr;
}

}  // namespace

Error runDaemon(const support::Context& ctx, daemonArgs& args, const std::string& configFile) {
  auto loaded = config::LoadDefault(configFile);
  if (!loaded) return support::gofmt::Errorf("invalid configuration: %w", loaded.error());
  auto cfg = std::make_shared<config::Config>(std::move(*loaded));
  initLogging(*cfg);
  log::Std().Info("Starting runner daemon");
  // Its servers keep serving while the machine has descriptors; the jobs'
  // processes get the limit they would have had.
  support::process::RaiseDescriptorLimit();

  auto loadedReg = config::LoadRegistration(cfg->Runner.File);
  if (!loadedReg) {
    if (support::Is(loadedReg.error(), config::NotExist)) {
      log::Std().Error("registration file not found, please register the runner first");
      return loadedReg.error();
    }
    return support::gofmt::Errorf("failed to load registration file: %w", loadedReg.error());
  }
  config::Registration reg = std::move(*loadedReg);
  labels::Labels effective = effectiveLabels(*cfg, reg);
  // Docker is found and checked only when a label or the configuration needs it.
  if (effective.RequireDocker() || cfg->Container.RequireDocker) {
    if (Error err = ensureDocker(ctx, *cfg)) return err;
  }
  // The sweep runs before the runner is declared, so no job of this daemon exists yet to be
  // mistaken for a dead one.
  run::RemoveLeftoversOfDeadTasks(ctx, *cfg);
  if (Error err = updateLabels(reg, effective, cfg->Runner.File)) return err;

  auto cli = client::New(reg.Address, cfg->Runner.Insecure, reg.UUID, reg.Token, ver::Version());
  auto runner = run::NewRunner(cfg, reg, cli);
  std::string declaredName;
  if (Error err = declare(ctx, *runner, effective, declaredName)) return err;
  auto poller = poll::New(cfg, cli, runner);
  // An ephemeral registration also makes the runner take a single job.
  return pollAndShutdown(ctx, *poller, *cfg, args.Once || reg.Ephemeral, declaredName);
}

}  // namespace vellicor::cmd
