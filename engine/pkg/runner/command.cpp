// Workflow commands: lines of a step's output such as "::set-output
// name=x::1" or "##[add-mask]value" that change the job's run context.
#include "engine/pkg/runner/command.h"

#include <algorithm>
#include <cctype>
#include <memory>

#include "engine/pkg/common/context_values.h"
#include "engine/pkg/common/workflow_command.h"
#include "engine/pkg/runner/logger.h"
#include "support/gofmt/gofmt.h"
#include "support/text/ascii.h"

namespace vellicor::runner {

namespace {

// Why a token cannot end a stop, or null when it can. A stop whose end
// token is a command name would end at that command, or never end where
// the command acts first; "pause-logging" is reserved as well.
const char* refusedStopToken(std::string_view token) {
  static constexpr std::string_view kNames[] = {
      "add-mask", "add-matcher",    "add-path",   "debug",   "echo",       "endgroup",      "error",   "group",
      "notice",   "remove-matcher", "save-state", "set-env", "set-output", "stop-commands", "warning",
  };
  auto is = [&](std::string_view name) { return support::text::EqualFoldASCII(token, name); };
  if (is("pause-logging")) return "the token is reserved";
  if (std::any_of(std::begin(kNames), std::end(kNames), is)) return "a command name cannot end a stop";
  return nullptr;
}

// The value of ACTIONS_ALLOW_UNSECURE_COMMANDS in the running step's
// environment is "true".
bool unsecureCommandsAllowed(const RunContext& rc) {
  if (!rc.StepEnv) return false;
  auto it = rc.StepEnv->find("ACTIONS_ALLOW_UNSECURE_COMMANDS");
  return it != rc.StepEnv->end() && it->second == "true";
}

}  // namespace

bool tryParseRawActionCommand(const std::string& line, std::string* command, StringMap* kvPairs, std::string* arg) {
  // Only a whole line is a command: the last bytes of a stream that no
  // line end closes are not.
  std::string_view text(line);
  if (!common::MayBeWorkflowCommand(text)) return false;
  size_t end = text.find_last_not_of("\r\n");
  if (end == text.size() - 1 || text.empty()) return false;
  text = text.substr(0, end == std::string_view::npos ? 0 : end + 1);
  auto parsed = common::ParseWorkflowCommand(text);
  if (!parsed) return false;
  *command = std::string(parsed->Name);
  *kvPairs = parseKeyValuePairs(std::string(parsed->Properties), parsed->Bracket ? ";" : ",");
  *arg = std::string(parsed->Data);
  return true;
}

StringMap parseKeyValuePairs(const std::string& kvPairs, std::string_view separator) {
  StringMap out;
  if (kvPairs.empty()) return out;
  size_t start = 0;
  while (true) {
    size_t end = kvPairs.find(separator, start);
    std::string_view part =
        std::string_view(kvPairs).substr(start, end == std::string::npos ? std::string::npos : end - start);
    size_t eq = part.find('=');
    if (eq != std::string_view::npos && part.find('=', eq + 1) == std::string_view::npos) {
      out[std::string(part.substr(0, eq))] = std::string(part.substr(eq + 1));
    }
    if (end == std::string::npos) break;
    start = end + separator.size();
  }
  return out;
}

std::string unescapeCommandData(std::string_view arg) { return common::UnescapeCommandData(arg); }
std::string unescapeCommandProperty(std::string_view arg) { return common::UnescapeCommandProperty(arg); }

void unescapeKvPairs(StringMap& kvPairs) {
  for (auto& [k, v] : kvPairs) v = unescapeCommandProperty(v);
}

namespace {

// Carries out the workflow commands of one output stream: whole lines,
// and the lines too long to read whole. Lives as long as the stream's
// writer, on its thread.
class commandReader {
 public:
  commandReader(const Context& ctx, std::weak_ptr<RunContext> rc, support::log::Entry raw, support::log::Level level)
      : ctx_(ctx), logger_(common::Logger(ctx)), raw_(std::move(raw)), level_(level), rc_(std::move(rc)) {}

  // Whether the next handler sees the line too.
  bool line(const std::string& line);
  void overlong(std::string_view head);

 private:
  Context ctx_;
  support::log::Entry logger_;
  support::log::Entry raw_;  // lines of the step's own output
  support::log::Level level_;
  std::weak_ptr<RunContext> rc_;
  std::string resumeCommand_;  // while commands are stopped, the token that ends the stop
};

bool commandReader::line(const std::string& line) {
  std::string command, arg;
  StringMap kvPairs;
  if (!tryParseRawActionCommand(line, &command, &kvPairs, &arg)) return true;
  auto rc = rc_.lock();
  if (!rc) return true;
  const Context& ctx = ctx_;
  const auto& logger = logger_;
  if (!resumeCommand_.empty()) {
    // While commands are stopped only the end token counts, whatever
    // command it is named like.
    logger.Infof("%s", line);
    if (command != resumeCommand_) return false;
    resumeCommand_.clear();
    return true;
  }
  arg = unescapeCommandData(arg);
  unescapeKvPairs(kvPairs);
  if (command == "set-env" || command == "add-path") {
    if (!unsecureCommandsAllowed(*rc)) {
      logger.Infof("%s", line);
      logger.Warnf("The '%s' command is disabled: write to the file that %s names instead, or set "
                   "ACTIONS_ALLOW_UNSECURE_COMMANDS to true in the step's env",
                   command, command == "set-env" ? "GITHUB_ENV" : "GITHUB_PATH");
    } else if (command == "set-env") {
      rc->setEnv(ctx, kvPairs, arg);
    } else {
      rc->addPath(ctx, arg);
    }
  } else if (command == "set-output") {
    rc->setOutput(ctx, kvPairs, arg);
  } else if (command == "add-mask") {
    rc->AddMask(arg);
    logger.Infof("%s", "***");
  } else if (command == "stop-commands") {
    logger.Infof("%s", line);
    if (arg.empty()) {
      logger.Warnf("stop-commands needs a token that ends the stop; commands are not stopped");
    } else if (const char* refused = refusedStopToken(arg)) {
      logger.Errorf("Invalid stop-commands token '%s': %s; commands are not stopped", arg, refused);
    } else {
      resumeCommand_ = arg;
    }
  } else if (command == "save-state") {
    logger.Infof("%s", line);
    rc->saveState(ctx, kvPairs, arg);
  } else {
    // debug, warning, error, add-matcher and every other name: only logged.
    logger.Infof("%s", line);
  }
  return true;
}

// A line past the bound is never shown, since no mask may hide what it
// holds, and carries out no command: only the mask of an add-mask line
// counts, as far as it was read, so that the secret it names stays
// hidden as far as the runner can tell it. The line's place in the log
// says what became of it.
void commandReader::overlong(std::string_view head) {
  const std::string bound = std::to_string(common::LineWriter::kMaxCommandLine >> 20) + " MiB";
  auto parsed = common::ParseWorkflowCommand(head);
  // A name is shown only when it is short and plain.
  const bool named =
      parsed && parsed->Name.size() <= 64 && std::all_of(parsed->Name.begin(), parsed->Name.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_';
      });
  const std::string what = named ? "The " + std::string(parsed->Name) + " command's line"
                                 : std::string("A line that begins like a workflow command");
  auto rc = rc_.lock();
  if (!resumeCommand_.empty()) {
    if (parsed && parsed->Name == resumeCommand_) resumeCommand_.clear();
    raw_.Log(level_, what + " is longer than " + bound + "; it is not shown");
    return;
  }
  if (rc && parsed && parsed->Name == "add-mask") {
    rc->AddMask(unescapeCommandData(parsed->Data));
    // Logged as read, so that whoever reads the log's lines for commands
    // masks the same; printed, the value is masked.
    raw_.Log(level_, std::string(head));
    raw_.Log(level_, what + " is longer than " + bound + ": its value is masked as far as it was read (" + bound +
                         "), and the rest of the line is dropped");
    return;
  }
  raw_.Log(level_, what + " is longer than " + bound + ": the command is ignored and its line is not shown");
}

// The entry and level of a step's own output lines.
std::pair<support::log::Entry, support::log::Level> rawOutput(const Context& ctx, const RunContext& rc) {
  return {common::Logger(ctx).WithField("raw_output", true),
          rc.Config && rc.Config->LogOutput ? support::log::Level::Info : support::log::Level::Debug};
}

}  // namespace

common::LineHandler RunContext::commandHandler(const Context& ctx) {
  auto [raw, level] = rawOutput(ctx, *this);
  auto reader = std::make_shared<commandReader>(ctx, weak_from_this(), std::move(raw), level);
  return [reader](const std::string& line) { return reader->line(line); };
}

std::shared_ptr<common::LineWriter> RunContext::outputWriter(const Context& ctx) {
  const auto out = rawOutput(ctx, *this);
  const support::log::Entry& raw = out.first;
  const support::log::Level level = out.second;
  auto reader = std::make_shared<commandReader>(ctx, weak_from_this(), raw, level);
  auto writer = std::make_shared<common::LineWriter>(
      std::vector<common::LineHandler>{[reader](const std::string& line) { return reader->line(line); },
                                       [raw, level](const std::string& line) {
                                         raw.Log(level, line);
                                         return true;
                                       }},
      [raw, level](std::span<const std::string_view> lines) { raw.LogLines(level, lines); });
  writer->SetPartialLineCut(PartialLineCut(ctx));
  writer->SetOverlongCommandHandler([reader](std::string_view head) { reader->overlong(head); });
  return writer;
}

void RunContext::setEnv(const Context& ctx, const StringMap& kvPairs, const std::string& arg) {
  auto nameIt = kvPairs.find("name");
  std::string name = nameIt == kvPairs.end() ? std::string() : nameIt->second;
  if (name == "NODE_OPTIONS") {
    // It would reach every later node process of the job, the runner's own
    // actions included.
    common::Logger(ctx).Warnf("NODE_OPTIONS cannot be set for later steps; the value is ignored");
    return;
  }
  common::Logger(ctx).Infof("::set-env:: %s=%s", name, arg);
  if (!Env) Env.emplace();
  if (!GlobalEnv) GlobalEnv = std::make_shared<StringMap>();
  StringMap pair{{name, arg}};
  if (JobContainer && JobContainer->IsEnvironmentCaseInsensitive()) {
    mergeIntoMapCaseInsensitive(*Env, {pair});
    mergeIntoMapCaseInsensitive(*GlobalEnv, {pair});
  } else {
    mergeIntoMapCaseSensitive(*Env, {pair});
    mergeIntoMapCaseSensitive(*GlobalEnv, {pair});
  }
}

void RunContext::setOutput(const Context& ctx, const StringMap& kvPairs, const std::string& arg) {
  std::string stepID = CurrentStep;
  auto nameIt = kvPairs.find("name");
  std::string outputName = nameIt == kvPairs.end() ? std::string() : nameIt->second;
  if (auto mapped = OutputMappings.find(MappableOutput{stepID, outputName}); mapped != OutputMappings.end()) {
    stepID = mapped->second.StepID;
    outputName = mapped->second.OutputName;
  }
  auto result = StepResults.find(stepID);
  if (result == StepResults.end() || !result->second) {
    common::Logger(ctx).Infof("  ❗  no outputs used step '%s'", stepID);
    return;
  }
  common::Logger(ctx).Infof("::set-output:: %s=%s", outputName, arg);
  result->second->Outputs[outputName] = arg;
}

void RunContext::saveState(const Context&, const StringMap& kvPairs, const std::string& arg) {
  if (CurrentStep.empty()) return;
  auto nameIt = kvPairs.find("name");
  IntraActionState[CurrentStep][nameIt == kvPairs.end() ? std::string() : nameIt->second] = arg;
}

void RunContext::addPath(const Context& ctx, const std::string& arg) {
  common::Logger(ctx).Infof("::add-path:: %s", arg);
  std::vector<std::string> extraPath{arg};
  for (const auto& p : ExtraPath) {
    if (p != arg) extraPath.push_back(p);
  }
  ExtraPath = std::move(extraPath);
}

}  // namespace vellicor::runner
