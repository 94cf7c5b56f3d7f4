// The register command: collects the instance address, the registration
// token, the runner's name and labels (from flags or a dialogue), pings the
// instance, registers and writes the registration file.
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "internal/app/cmd/cmd.h"
#include "internal/pkg/client/client.h"
#include "internal/pkg/config/config.h"
#include "internal/pkg/config/registration.h"
#include "internal/pkg/labels/labels.h"
#include "internal/pkg/ver/ver.h"
#include "protocol/ping/v1/messages.pb.h"
#include "protocol/runner/v1/messages.pb.h"
#include "support/gofmt/gofmt.h"
#include "support/log/log.h"
#include "support/text/ascii.h"

namespace vellicor::cmd {

using support::Error;
namespace log = support::log;

namespace {

// The dialogue's steps. registerInteractive stops at stageRegister and stageQuit, and it treats
// any negative stage as invalid input.
enum registerStage : int8_t {
  stageInvalid = -1,
  stageConfirmOverwrite = 2,
  stageAskInstance = 3,
  stageAskToken = 4,
  stageAskName = 5,
  stageAskLabels = 6,
  stageRegister = 7,
  stageQuit = 8,
};

// Used when neither the flags, the config file nor the dialogue give any labels.
const std::vector<std::string> defaultLabels = {"vellicor-runner"};

constexpr const char* exampleInstanceAddr = "https://vellicor.example.com/";

// An address the client can reach: one with the web scheme, plain or secure.
Error checkInstanceAddr(const std::string& addr) {
  for (const char* scheme : {"http://", "https://"}) {
    if (support::text::HasPrefixFoldASCII(addr, scheme) && addr.size() > std::string_view(scheme).size()) {
      return Error();
    }
  }
  return support::gofmt::Errorf("invalid instance address %q: give it with http:// or https://, for example %s", addr,
                                exampleInstanceAddr);
}

std::string hostname() {
  char buf[256] = {};
  // At most 255 bytes are read into a zeroed buffer, so the result stays terminated even if the
  // name is cut. A failure gives an empty name.
  if (::gethostname(buf, sizeof buf - 1) != 0) return {};
  return buf;
}

std::string trimSpace(std::string_view s) {
  const char* ws = " \t\r\n\v\f";
  auto b = s.find_first_not_of(ws);
  // Empty or all-space input gives an empty string.
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(ws);
  return std::string(s.substr(b, e - b + 1));
}

// Splits at every comma, keeps empty pieces and trims nothing: a,,b gives three items, and an
// empty string gives one empty item.
std::vector<std::string> splitComma(const std::string& s) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    auto pos = s.find(',', start);
    out.push_back(s.substr(start, pos == std::string::npos ? std::string::npos : pos - start));
    if (pos == std::string::npos) return out;
    start = pos + 1;
  }
}

// The answers gathered so far. A field already holding a value counts as answered, so the dialogue
// skips its question.
struct registerInputs {
  std::string InstanceAddr;
  std::string Token;
  std::string RunnerName;
  std::vector<std::string> Labels;
  bool Ephemeral = false;

  // Checks the address, its scheme, the token and that each label parses; the runner name is not
  // checked.
  Error validate() const {
    if (InstanceAddr.empty()) return Error::New("instance address is empty");
    if (Error err = checkInstanceAddr(InstanceAddr)) return err;
    if (Token.empty()) return Error::New("token is empty");
    for (const auto& l : Labels) {
      if (auto parsed = labels::Parse(l); !parsed) return parsed.error();
    }
    return Error();
  }

  // The value already held for a stage, with labels joined by commas. Stages that hold no value,
  // such as the overwrite question, give empty and so are always asked.
  std::string stageValue(registerStage stage) const {
    switch (stage) {
      case stageAskInstance: return InstanceAddr;
      case stageAskToken: return Token;
      case stageAskName: return RunnerName;
      case stageAskLabels: {
        std::string joined;
        for (std::size_t i = 0; i < Labels.size(); ++i) joined += (i ? "," : "") + Labels[i];
        return joined;
      }
      default: return {};
    }
  }

  registerStage assignToNext(registerStage stage, const std::string& value, const config::Config& cfg);
};

registerStage registerInputs::assignToNext(registerStage stage, const std::string& value, const config::Config& cfg) {
  // An empty answer to the address or token question repeats that question; the other stages
  // accept empty answers.
  if (value.empty() && (stage == stageAskInstance || stage == stageAskToken)) return stage;
  switch (stage) {
    // Only y or Y continues; any other answer, including an empty one, quits without registering.
    case stageConfirmOverwrite: return value == "y" || value == "Y" ? stageAskInstance : stageQuit;
    case stageAskInstance:
      if (Error err = checkInstanceAddr(value)) {
        log::Std().Error(err.Message());
        InstanceAddr.clear();  // asked again, also when the flag gave it
        return stageAskInstance;
      }
      InstanceAddr = value;
      return stageAskToken;
    case stageAskToken: Token = value; return stageAskName;
    case stageAskName: {
      // An empty name falls back to the host name.
      RunnerName = value.empty() ? hostname() : value;
      // Labels in the config file take precedence. When there are any, the labels question is
      // skipped and only the config labels that parse are kept. Invalid ones are dropped with a
      // warning, and registration goes ahead even if none are left.
      if (cfg.Runner.Labels.empty()) return stageAskLabels;
      std::vector<std::string> valid;
      for (const auto& l : cfg.Runner.Labels) {
        if (auto parsed = labels::Parse(l); !parsed) {
          log::Std().WithField("error", parsed.error()).Warnf("ignored invalid label %q", l);
        } else {
          valid.push_back(l);
        }
      }
      if (valid.empty())
        log::Std().Warn("no valid labels configured in config file, runner may not be able to pick up jobs");
      Labels = valid;
      return stageRegister;
    }
    case stageAskLabels: {
      // A blank answer takes the default labels. A single label that fails to parse rejects the
      // whole list, clears it and asks again.
      Labels = value.empty() ? defaultLabels : splitComma(value);
      for (const auto& l : Labels) {
        if (!labels::Parse(l)) {
          log::Std().Info("Invalid labels, please input again, leave blank to use the default labels (for example, "
                          "ubuntu-latest:docker://pondweld/runner-images:ubuntu-latest)");
          Labels.clear();
          return stageAskLabels;
        }
      }
      return stageRegister;
    }
    // Stages that take no answer, such as stageRegister, lead to stageInvalid.
    default: return stageInvalid;
  }
}

registerInputs initInputs(registerArgs& args) {
  registerInputs in;
  in.InstanceAddr = args.InstanceAddr;
  in.Token = args.Token;
  in.RunnerName = args.RunnerName;
  in.Ephemeral = args.Ephemeral;
  // Trimming args.Labels in place lets registerNoInteractive later tell whether the flag gave any
  // labels. A blank flag leaves Labels empty instead of holding one empty label.
  args.Labels = trimSpace(args.Labels);
  if (!args.Labels.empty()) in.Labels = splitComma(args.Labels);
  return in;
}

void printStageHelp(registerStage stage) {
  switch (stage) {
    case stageConfirmOverwrite: log::Std().Info("Runner is already registered, overwrite local config? [y/N]"); break;
    case stageAskInstance:
      log::Std().Infof("Enter the Vellicor instance URL (for example, %s):", exampleInstanceAddr);
      break;
    case stageAskToken: log::Std().Info("Enter the runner token:"); break;
    case stageAskName: log::Std().Infof("Enter the runner name (if set empty, use hostname: %s):\n", hostname()); break;
    case stageAskLabels:
      log::Std().Info("Enter the runner labels, leave blank to use the default labels (comma-separated, for example, "
                      "ubuntu-latest:docker://pondweld/runner-images:ubuntu-latest):");
      break;
    default: break;
  }
}

// Turns the terminal's echo off for the life of the value (the token
// question), when standard input is a terminal.
struct NoEcho {
  // Set only when echo was actually turned off. Only then does the destructor restore the settings
  // and print the newline the hidden answer did not echo.
  bool active = false;
  termios saved{};
  explicit NoEcho(bool on) {
    // Nothing changes when echo is not to be hidden, when standard input is not a terminal, or
    // when its settings cannot be read.
    if (!on || ::isatty(STDIN_FILENO) != 1 || ::tcgetattr(STDIN_FILENO, &saved) != 0) return;
    termios t = saved;
    t.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    active = ::tcsetattr(STDIN_FILENO, TCSANOW, &t) == 0;
  }
  ~NoEcho() {
    if (active) {
      ::tcsetattr(STDIN_FILENO, TCSANOW, &saved);
      std::cout << std::endl;
    }
  }
};

support::Result<std::string> readLine() {
  std::string line;
  // A read failure and a last line that ends at end of input without a newline both count as EOF,
  // so such an unterminated last answer is dropped.
  if (!std::getline(std::cin, line) || std::cin.eof()) return std::unexpected(Error::New("EOF"));
  return line;
}

}  // namespace

// Declared here so both dialogue paths in the anonymous namespace below can call it; it is defined
// after them.
Error doRegister(const support::Context& ctx, const config::Config& cfg, const registerInputs& in);

namespace {

// Fills gaps without asking. Config labels override flag labels, with a warning when the flag gave
// some. Default labels fill an empty list, and the host name fills an empty runner name. Then come
// validation and registration.
Error registerNoInteractive(const support::Context& ctx, const std::string& configFile, registerArgs& args) {
  auto cfg = config::LoadDefault(configFile);
  if (!cfg) return cfg.error();
  registerInputs in = initInputs(args);
  if (!cfg->Runner.Labels.empty()) {
    if (!args.Labels.empty())
      log::Std().Warn("Labels from command will be ignored, use labels defined in config file.");
    in.Labels = cfg->Runner.Labels;
  }
  if (in.Labels.empty()) in.Labels = defaultLabels;
  if (in.RunnerName.empty()) {
    in.RunnerName = hostname();
    log::Std().Infof("Runner name is empty, use hostname '%s'.", in.RunnerName);
  }
  if (Error err = in.validate()) {
    log::Std().WithError(err).Error("Invalid input, please re-run vellicor_runner.");
    return err;
  }
  if (Error err = doRegister(ctx, *cfg, in)) return support::gofmt::Errorf("Failed to register runner: %w", err);
  log::Std().Info("Runner registered successfully.");
  return Error();
}

Error registerInteractive(const support::Context& ctx, const std::string& configFile, registerArgs& args) {
  auto cfg = config::LoadDefault(configFile);
  if (!cfg) return support::gofmt::Errorf("failed to load config: %v", cfg.error());
  struct stat st {};
  // When the registration file exists and is not a directory, the dialogue first asks whether to
  // overwrite it; otherwise it starts with the address.
  registerStage stage =
      ::stat(cfg->Runner.File.c_str(), &st) == 0 && !S_ISDIR(st.st_mode) ? stageConfirmOverwrite : stageAskInstance;
  registerInputs in = initInputs(args);
  for (;;) {
    // A value already held, for example from a flag, is used as the answer without asking. It
    // still passes through assignToNext, so an invalid address or label from a flag is rejected
    // and asked for again.
    std::string value = in.stageValue(stage);
    if (value.empty()) {
      // Echo goes off before the question shows, so an answer typed or
      // pasted as soon as it appears is not echoed either.
      NoEcho noEcho(stage == stageAskToken);
      printStageHelp(stage);
      auto line = readLine();
      // End of input ends the dialogue with the EOF error.
      if (!line) return line.error();
      value = *line;
    }
    // Answers are trimmed before they are assigned.
    stage = in.assignToNext(stage, trimSpace(value), *cfg);
    if (stage == stageRegister) {
      log::Std().Infof("Registering runner, name=%s, instance=%s, labels=%v.", in.RunnerName, in.InstanceAddr,
                       in.Labels);
      if (Error err = doRegister(ctx, *cfg, in)) return support::gofmt::Errorf("Failed to register runner: %w", err);
      log::Std().Info("Runner registered successfully.");
      return Error();
    }
    if (stage == stageQuit) return Error();
    // Only stageInvalid is negative here; it is logged but returned as success.
    if (stage < 0) {
      log::Std().Error("Invalid input, please re-run vellicor_runner.");
      return Error();
    }
  }
}

// Architecture names in Go style for the start line, chosen at compile time. Any other target
// reports unknown.
const char* goArch() {
#if defined(__x86_64__)
  return "amd64";
#elif defined(__aarch64__)
  return "arm64";
#elif defined(__i386__)
  return "386";
#else
  return "unknown";
#endif
}

}  // namespace

Error doRegister(const support::Context& ctx, const config::Config& cfg, const registerInputs& in) {
  auto cli = client::New(in.InstanceAddr, cfg.Runner.Insecure, "", "", ver::Version());
  // Pings once a second until the server answers, and only the end of ctx stops the retries. An
  // unreachable server therefore keeps registration waiting.
  for (;;) {
    ::ping::v1::PingRequest req;
    req.set_data(in.RunnerName);
    auto resp = cli->Ping(ctx, req);
    // Checked even after a successful ping, so a context that has ended wins over the answer.
    if (Error err = ctx.Err()) return err;
    if (resp) {
      log::Std().Debug("Successfully pinged the Vellicor instance server");
      break;
    }
    log::Std().WithError(resp.error()).Error("Cannot ping the Vellicor instance server");
    // A true result from WaitFor ends the retries with the context's error.
    if (ctx.WaitFor(std::chrono::seconds(1))) return ctx.Err();
  }
  config::Registration reg;
  reg.Name = in.RunnerName;
  reg.Token = in.Token;
  reg.Address = in.InstanceAddr;
  reg.Labels = in.Labels;
  reg.Ephemeral = in.Ephemeral;
  std::vector<std::string> names;
  // Only label names are sent, and the same names fill both agent_labels and labels, while the
  // full label strings go into the saved registration. Labels that fail to parse are skipped here.
  for (const auto& l : in.Labels) {
    if (auto parsed = labels::Parse(l)) names.push_back(parsed->Name);
  }
  ::runner::v1::RegisterRequest req;
  req.set_name(in.RunnerName);
  req.set_token(in.Token);
  req.set_version(ver::Version());
  for (const auto& n : names) {
    req.add_agent_labels(n);
    req.add_labels(n);
  }
  req.set_ephemeral(in.Ephemeral);
  auto resp = cli->Register(ctx, req);
  if (!resp) {
    log::Std().WithError(resp.error()).Error("poller: cannot register new runner");
    return resp.error();
  }
  // The server's id, uuid, name and token replace the local values in what is saved. The token
  // saved is the one in the server's answer, not the token that was typed.
  const auto& r = resp->runner();
  reg.ID = r.id();
  reg.UUID = r.uuid();
  reg.Name = r.name();
  reg.Token = r.token();
  // A mismatch is only logged; the saved registration keeps the ephemeral value that was
  // requested.
  if (r.ephemeral() != in.Ephemeral) {
    log::Std().Error(
        "poller: cannot register new runner as ephemeral upgrade Vellicor to gain security, run-once will be used "
        "automatically");
  }
  if (Error err = config::SaveRegistration(cfg.Runner.File, reg)) {
    return support::gofmt::Errorf("failed to save runner config: %w", err);
  }
  return Error();
}

Error runRegister(const support::Context& ctx, registerArgs& args, const std::string& configFile) {
  // Output suits a person at a console: no timestamps and no caller, at debug level, with colours
  // only on a terminal.
  auto logger = log::StandardLogger();
  auto format = std::make_shared<log::TextFormatter>();
  format->DisableColors = ::isatty(STDOUT_FILENO) != 1;
  format->DisableTimestamp = true;
  logger->SetFormatter(format);
  logger->SetReportCaller(false);
  logger->SetLevel(log::Level::Debug);
  log::Std().Infof("Registering runner, arch=%s, os=%s, version=%s.", goArch(), "linux", ver::Version());
  // Only a warning; registration goes on for users other than root.
  if (::getuid() != 0) log::Std().Warn("Runner in user-mode.");
  if (args.NoInteractive) return registerNoInteractive(ctx, configFile, args);

  // The dialogue ends the process itself; an interrupt or termination
  // signal (the root context) ends it with status 0 first.
  std::thread dialogue([ctx, &args, configFile] {
    // The dialogue blocks on standard input on its own thread, so this thread is free to wait on
    // ctx.
    Error err = registerInteractive(ctx, configFile, args);
    std::cout.flush();
    if (err) {
      log::Std().Log(log::Level::Fatal, err.Message());
      // _Exit ends the process at once without running exit handlers or static destructors, which
      // is why standard output is flushed by hand above.
      std::_Exit(1);
    }
    std::_Exit(0);
  });
  // Never joined: the thread either ends the process itself or is still running when the return
  // below is reached.
  dialogue.detach();
  // After the context ends, success is returned while the detached dialogue may still be blocked
  // reading input.
  ctx.Wait();
  return Error();
}

}  // namespace vellicor::cmd
