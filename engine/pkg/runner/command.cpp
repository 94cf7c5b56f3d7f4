// Workflow commands: lines of a step's output such as "::set-output
// name=x::1" or "##[add-mask]value" that change the job's run context.
#include "engine/pkg/runner/command.h"

#include <re2/re2.h>

#include <algorithm>
#include <memory>

#include "engine/pkg/common/context_values.h"
#include "support/gofmt/gofmt.h"

namespace vellicor::runner {

namespace {

const RE2& commandPattern(bool bracket) {
  static const RE2::Options options = [] {
    RE2::Options o;
    o.set_encoding(RE2::Options::EncodingLatin1);  // output lines are bytes, not always UTF-8
    o.set_log_errors(false);
    return o;
  }();
  static const RE2 commandPatternGA("^::([^ ]+)( (.+))?::([^\r\n]*)[\r\n]+$", options);
  static const RE2 commandPatternADO("^##\\[([^ ]+)( (.+))?]([^\r\n]*)[\r\n]+$", options);
  return bracket ? commandPatternADO : commandPatternGA;
}

// One left-to-right pass; a replaced character is never decoded again.
std::string unescape(std::string_view text, bool property) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      std::string_view seq = text.substr(i, 3);
      char c = 0;
      if (seq == "%25") c = '%';
      else if (seq == "%0D") c = '\r';
      else if (seq == "%0A") c = '\n';
      else if (property && seq == "%3A") c = ':';
      else if (property && seq == "%2C") c = ',';
      if (c) {
        out += c;
        i += 2;
        continue;
      }
    }
    out += text[i];
  }
  return out;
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
  if (!line.starts_with("::") && !line.starts_with("##[")) return false;
  for (bool bracket : {false, true}) {
    std::string name, props, data;
    if (RE2::PartialMatch(line, commandPattern(bracket), &name, static_cast<void*>(nullptr), &props, &data)) {
      *command = std::move(name);
      *kvPairs = parseKeyValuePairs(props, bracket ? ";" : ",");
      *arg = std::move(data);
      return true;
    }
  }
  return false;
}

StringMap parseKeyValuePairs(const std::string& kvPairs, std::string_view separator) {
  StringMap out;
  if (kvPairs.empty()) return out;
  size_t start = 0;
  while (true) {
    size_t end = kvPairs.find(separator, start);
    std::string_view part = std::string_view(kvPairs).substr(start, end == std::string::npos ? std::string::npos
                                                                                             : end - start);
    size_t eq = part.find('=');
    if (eq != std::string_view::npos && part.find('=', eq + 1) == std::string_view::npos) {
      out[std::string(part.substr(0, eq))] = std::string(part.substr(eq + 1));
    }
    if (end == std::string::npos) break;
    start = end + separator.size();
  }
  return out;
}

std::string unescapeCommandData(std::string_view arg) { return unescape(arg, false); }
std::string unescapeCommandProperty(std::string_view arg) { return unescape(arg, true); }

void unescapeKvPairs(StringMap& kvPairs) {
  for (auto& [k, v] : kvPairs) v = unescapeCommandProperty(v);
}

common::LineHandler RunContext::commandHandler(const Context& ctx) {
  support::log::Entry logger = common::Logger(ctx);
  auto resumeCommand = std::make_shared<std::string>();
  std::weak_ptr<RunContext> weak = weak_from_this();
  return [logger, resumeCommand, weak, ctx](const std::string& line) -> bool {
    std::string command, arg;
    StringMap kvPairs;
    if (!tryParseRawActionCommand(line, &command, &kvPairs, &arg)) return true;
    auto rc = weak.lock();
    if (!rc) return true;
    if (!resumeCommand->empty() && command != *resumeCommand) {
      logger.Infof("%s", line);
      return false;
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
      *resumeCommand = arg;
      logger.Infof("%s", line);
    } else if (!resumeCommand->empty() && command == *resumeCommand) {
      resumeCommand->clear();
      logger.Infof("%s", line);
    } else if (command == "save-state") {
      logger.Infof("%s", line);
      rc->saveState(ctx, kvPairs, arg);
    } else {
      // debug, warning, error, add-matcher and every other name: only logged.
      logger.Infof("%s", line);
    }
    return true;
  };
}

void RunContext::setEnv(const Context& ctx, const StringMap& kvPairs, const std::string& arg) {
  auto nameIt = kvPairs.find("name");
  std::string name = nameIt == kvPairs.end() ? std::string() : nameIt->second;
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
