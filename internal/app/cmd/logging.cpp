/*
 * Configures the process-wide logger for the long-running commands. A text formatter's colours
 * follow whether standard output is a terminal, and a caller prettifier shortens function and file
 * names. The level comes from the configuration, and caller reporting is turned on at debug and
 * trace.
 */
#include "internal/app/cmd/logging.h"

#include <unistd.h>

#include "support/log/log.h"

namespace vellicor::cmd {

namespace {

namespace log = support::log;

// [function] and [file.cpp:12]: the last dotted part of the function name
// and the base name of the source file.
std::pair<std::string, std::string> prettyCaller(const log::Caller& c) {
  std::string_view fn = c.function;
  // For cmd.runDaemon.func1 only func1 stays; a name with no dot, such as operator(), is kept
  // whole.
  if (auto dot = fn.rfind('.'); dot != std::string_view::npos) fn.remove_prefix(dot + 1);
  std::string_view file = c.file;
  if (auto slash = file.rfind('/'); slash != std::string_view::npos) file.remove_prefix(slash + 1);
  return {"[" + std::string(fn) + "]", "[" + std::string(file) + ":" + std::to_string(c.line) + "]"};
}

}  // namespace

void initLogging(const config::Config& cfg) {
  auto logger = log::StandardLogger();
  const bool isTerm = ::isatty(STDOUT_FILENO) == 1;

  auto format = std::make_shared<log::TextFormatter>();
  format->DisableColors = !isTerm;
  format->DisableTimestamp = false;
  format->CallerPrettyfier = prettyCaller;
  logger->SetFormatter(format);

  auto level = log::ParseLevel(cfg.Log.Level);
  // Returns before touching the level or caller reporting, so both stay as they were set before.
  if (!level) {
    logger->WithError(level.error()).Errorf("invalid log level: %q", cfg.Log.Level);
    return;
  }
  if (*level == log::Level::Debug || *level == log::Level::Trace) {
    logger->SetReportCaller(true);
    logger->AsEntry().Infof("Log level %s requested, setting up report caller for further debugging",
                            log::LevelName(*level));
  }
  // The change is logged only when the level differs, and it is logged before SetLevel. That way
  // the line still shows when the new level, such as error, is above info.
  if (logger->GetLevel() != *level) {
    logger->AsEntry().Infof("log level set to %v", log::LevelName(*level));
    logger->SetLevel(*level);
  }
}

}  // namespace vellicor::cmd
