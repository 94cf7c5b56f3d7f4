// What a local run hands its jobs: paths, the environment, variables and
// secrets.
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "engine/pkg/artifactcache/handler.h"
#include "internal/app/cmd/exec.h"
#include "internal/app/cmd/exec_internal.h"
#include "internal/pkg/config/envfile.h"
#include "internal/pkg/ver/ver.h"
#include "support/log/log.h"
#include "support/text/ascii.h"

namespace vellicor::cmd {

namespace fs = std::filesystem;
using support::Error;

[[noreturn]] void exitAfterFatal(const std::string& message) {
  support::log::Std().Fatalf("%s", message);
  std::fflush(nullptr);
  std::exit(1);
}

namespace {

// "NAME=value" sets NAME to value, a bare NAME sets it to "".
std::pair<std::string, std::string> splitEntry(const std::string& entry) {
  // Splits at the first '=' only, so "A=b=c" gives name "A" and value "b=c", and "=x" gives an
  // empty name.
  size_t eq = entry.find('=');
  if (eq == std::string::npos) return {entry, ""};
  return {entry.substr(0, eq), entry.substr(eq + 1)};
}

// One line of standard input without its line end. On a terminal the
// typed text is not echoed; the terminal's settings are put back however
// the reading ends. An interrupt (the context ending) stops the wait.
support::Result<std::string> readHiddenLine(const support::Context& ctx) {
  constexpr int fd = STDIN_FILENO;
  termios saved{};
  // Settings are changed and later restored only when standard input is a terminal whose settings
  // could be read; otherwise input is read as it comes.
  const bool tty = ::isatty(fd) && ::tcgetattr(fd, &saved) == 0;
  if (tty) {
    termios hidden = saved;
    // Only echo is turned off; canonical mode and signal keys stay on, so input still arrives a
    // line at a time and Ctrl-C still raises its signal.
    hidden.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    hidden.c_lflag |= ICANON | ISIG;
    (void)::tcsetattr(fd, TCSAFLUSH, &hidden);  // a terminal that refuses still gets read
  }
  std::string line;
  Error err;
  for (;;) {
    if (ctx.Done()) {
      err = ctx.Err();
      break;
    }
    pollfd p{fd, POLLIN, 0};
    // The 100 ms timeout means an ended context is noticed within about 100 ms even when nothing
    // is typed.
    int ready = ::poll(&p, 1, 100);
    if (ready < 0 && errno != EINTR) {
      err = Error::New(support::ErrnoText(errno, support::ErrnoCase::System));
      break;
    }
    // A timeout, or a poll interrupted by a signal, loops back to check the context again.
    if (ready <= 0) continue;
    char c;
    // One byte at a time, so nothing past the newline is taken from standard input.
    ssize_t n = ::read(fd, &c, 1);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      err = Error::New(support::ErrnoText(errno, support::ErrnoCase::System));
      break;
    }
    // At end of input, text already read is returned as the line; with nothing read, the result is
    // an "EOF" error.
    if (n == 0) {
      if (line.empty()) err = Error::New("EOF");
      break;
    }
    // Only '\n' ends the line, so a '\r' before it stays in the result.
    if (c == '\n') break;
    line += c;
  }
  // Every break out of the loop passes here, so the saved settings are put back on success, error
  // and context end alike.
  if (tty) (void)::tcsetattr(fd, TCSAFLUSH, &saved);  // nothing more can be done when this fails
  if (err) return support::Fail(err);
  return line;
}

}  // namespace

std::string executeArgs::resolve(const std::string& path) const {
  std::error_code ec;
  // The working directory is made absolute before the early return, so a bad working directory
  // ends the process even for empty or absolute paths.
  fs::path base = fs::absolute(workdir, ec);
  if (ec) exitAfterFatal(workdir + ": " + ec.message());
  if (path.empty() || fs::path(path).is_absolute()) return path;
  // Example: with cwd /home/u, workdir "proj" and path "./wf/../.github/", this gives
  // "/home/u/proj/.github/", and the loop below trims it to "/home/u/proj/.github"; a lone "/" is
  // kept.
  std::string joined = (base / path).lexically_normal().string();
  while (joined.size() > 1 && joined.back() == '/') joined.pop_back();
  return joined;
}

bool readEnvs(const std::string& path, StringMap& env) {
  std::error_code ec;
  // An error while checking existence is treated like a missing file.
  if (!fs::exists(path, ec) || ec) return false;
  if (fs::is_directory(path, ec)) exitAfterFatal("Error loading from " + path + ": read " + path + ": is a directory");
  std::ifstream in(path, std::ios::binary);
  if (!in.is_open()) {
    exitAfterFatal("Error loading from " + path + ": open " + path + ": " +
                   support::ErrnoText(errno, support::ErrnoCase::System));
  }
  std::ostringstream text;
  text << in.rdbuf();
  auto parsed = config::ParseEnvFile(text.str());
  if (!parsed) exitAfterFatal("Error loading from " + path + ": " + parsed.error().Message());
  // The file's entries replace keys already in env.
  for (auto& [k, v] : *parsed) env[k] = v;
  return true;
}

// Later sources win: a repeated `env` name keeps its last value, the environment file overrides
// the flags, and the run's own variables override both.
StringMap executeArgs::LoadEnvs() const {
  StringMap env;
  for (const auto& entry : envs) {
    auto [name, value] = splitEntry(entry);
    env[name] = value;
  }
  (void)readEnvs(Envfile(), env);  // a missing file adds nothing
  if (cacheHandler) {
    // The cache URL always ends in '/'.
    env["ACTIONS_CACHE_URL"] = cacheHandler->ExternalURL() + "/";
    env["ACTIONS_RUNTIME_TOKEN"] = runtimeToken;
  }
  env["VELLICOR_ACTIONS"] = "true";
  env["VELLICOR_ACTIONS_RUNNER_VERSION"] = ver::Version();
  return env;
}

StringMap executeArgs::LoadVars() const {
  StringMap out;
  for (const auto& entry : vars) {
    auto [name, value] = splitEntry(entry);
    out[name] = value;
  }
  return out;
}

StringMap executeArgs::LoadSecrets(const support::Context& ctx, support::Writer& out) const {
  StringMap result;
  for (const auto& entry : secrets) {
    auto [rawName, value] = splitEntry(entry);
    const std::string name = support::text::ToUpperASCII(rawName);
    // A repeat is only logged; the later entry replaces the earlier value.
    if (result.contains(name)) {
      support::log::Std().Errorf("Secret %s is already defined (secrets are case insensitive)", name);
    }
    // The test is on the entry, not the value, so "NAME=" sets an empty secret instead of
    // prompting.
    if (entry.find('=') != std::string::npos) {
      result[name] = value;
      continue;
    }
    // The upper-cased name is looked up, and an empty environment value counts as unset, so it
    // leads to a prompt.
    if (const char* fromEnv = std::getenv(name.c_str()); fromEnv && *fromEnv) {
      result[name] = fromEnv;
      continue;
    }
    (void)out.Write("Provide value for '" + name + "': ");  // a prompt that cannot be shown is still answered
    auto typed = readHiddenLine(ctx);
    (void)out.Write("\n");  // as above
    if (!typed) {
      support::log::Std().Errorf("failed to read input: %v", typed.error());
      std::fflush(nullptr);
      std::exit(1);
    }
    result[name] = *typed;
  }
  return result;
}

}  // namespace vellicor::cmd
