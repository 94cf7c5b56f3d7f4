// The job's extra search path: directories that steps add through the path
// step file (or add-path), put in front of the search path of later steps.
#include <algorithm>
#include <string_view>
#include <unordered_set>

#include "engine/pkg/common/context_values.h"
#include "engine/pkg/runner/run_context.h"
#include "engine/pkg/runner/step_files.h"
#include "support/gofmt/gofmt.h"
#include "support/text/ascii.h"

namespace vellicor::runner {

namespace {

// The longest path-file line, its line end included.
constexpr size_t kMaxPathLine = 64 * 1024;

}  // namespace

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
  auto text = readStepFileText(ctx, *JobContainer, githubEnvPath);
  if (!text) return text.error();
  std::vector<std::string_view> lines;
  Error tooLong;
  size_t start = 0, number = 0;
  while (start < text->size()) {
    ++number;
    size_t nl = text->find('\n', start);
    size_t end = nl == std::string::npos ? text->size() : nl + 1;
    if (end - start > kMaxPathLine) {
      // Dropping the entry unseen would run later steps with a search path
      // other than the step asked for; the lines before it count.
      tooLong = support::gofmt::Errorf("read path file %s: line %d is longer than %d bytes", githubEnvPath, number,
                                       kMaxPathLine);
      break;
    }
    std::string_view line = std::string_view(*text).substr(start, end - start);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (!line.empty()) lines.push_back(line);
    start = end;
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
