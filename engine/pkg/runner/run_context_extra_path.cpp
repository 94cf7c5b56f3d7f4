// The job's extra search path: directories that steps add through the path
// step file (or add-path), put in front of the search path of later steps.
#include <algorithm>
#include <cerrno>
#include <string_view>
#include <unordered_set>

#include "engine/pkg/common/context_values.h"
#include "engine/pkg/container/parse_env_file.h"
#include "engine/pkg/runner/run_context.h"
#include "engine/pkg/runner/step_files.h"
#include "support/errors/errors.h"
#include "support/text/ascii.h"

namespace vellicor::runner {

void RunContext::ApplyExtraPath(const Context& ctx, StringMap* env) {
  if (ExtraPath.empty() || !JobContainer) return;
  std::string key = JobContainer->GetPathVariableName();
  if (JobContainer->IsEnvironmentCaseInsensitive()) {
    for (const auto& [k, v] : *env) {
      if (support::text::EqualFoldASCII(k, key)) {
        key = k;
        break;
      }
    }
  }
  std::string& value = (*env)[key];
  if (value.empty()) {
    container::EnvMap imageEnv;
    // An image environment that cannot be read falls back to the default.
    if (Error err = JobContainer->UpdateFromImageEnv(&imageEnv)(ctx)) common::Logger(ctx).Debugf("%v", err);
    auto it = imageEnv.find(key);
    value = it != imageEnv.end() && !it->second.empty() ? it->second : JobContainer->DefaultPathVariable();
  }
  std::vector<std::string> parts = ExtraPath;
  parts.push_back(value);
  value = JobContainer->JoinPathVariable(parts);
}

Error RunContext::UpdateExtraPath(const Context& ctx, const std::string& githubEnvPath) {
  if (common::Dryrun(ctx) || !JobContainer) return {};
  auto in = openStepFile(ctx, *JobContainer, githubEnvPath);
  if (!in) return in.error();
  if (!*in) return support::PathError("open", githubEnvPath, ENOENT);
  // Dropping an entry unseen would run later steps with a search path other
  // than the step asked for: a fault fails the step, the lines before it count.
  std::vector<std::string> lines;
  Error tooLong;
  container::StepFileLines scan(**in);
  while (true) {
    auto next = scan.Next();
    if (next && !*next) break;
    Error fault = !next ? next.error() : (*next)->empty() ? Error() : scan.CountEntry();
    if (fault) {
      tooLong = Error::WithCause("read path file " + githubEnvPath + ": " + fault.Message(), fault);
      break;
    }
    if (!(*next)->empty()) lines.emplace_back(**next);
  }
  if (lines.empty()) return tooLong;
  // As if each line were added in turn: the last line comes first, a path
  // given twice stands where it was given last, and the old entries follow.
  std::vector<std::string> extraPath;
  extraPath.reserve(lines.size() + ExtraPath.size());
  std::unordered_set<std::string_view> seen;
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    if (seen.insert(*it).second) extraPath.emplace_back(*it);
  }
  for (auto& p : ExtraPath) {
    if (!seen.contains(p)) extraPath.push_back(std::move(p));
  }
  if (lines.size() == 1) {
    common::Logger(ctx).Infof("::add-path:: %s", lines.front());
  } else {
    common::Logger(ctx).Infof("::add-path:: %d entries from %s", static_cast<int64_t>(lines.size()), githubEnvPath);
  }
  ExtraPath = std::move(extraPath);
  return tooLong;
}

}  // namespace vellicor::runner
