// The parsed form of a repository `uses:`.
#include <re2/re2.h>

#include "engine/pkg/runner/step.h"

namespace vellicor::runner {

namespace {

// Splits "org/repo[/path][@ref]" into its parts; "o/r/sub/dir@v1" gives Org "o", Repo "r", Path
// "sub/dir" and Ref "v1". A missing "@" leaves Ref empty, so the reference is refused: a ref is
// required.
std::optional<remoteAction> parseAction(const std::string& action) {
  static const RE2 pattern("^([^/@]+)/([^/@]+)(/([^@]*))?(@(.*))?$");
  remoteAction out;
  // The two void-pointer nulls skip the outer optional groups 3 and 5, so only the inner captures
  // fill Path and Ref.
  if (!RE2::FullMatch(action, pattern, &out.Org, &out.Repo, static_cast<void*>(nullptr), &out.Path,
                      static_cast<void*>(nullptr), &out.Ref) ||
      out.Ref.empty()) {
    return std::nullopt;
  }
  return out;
}

}  // namespace

std::optional<remoteAction> newRemoteAction(const std::string& action) {
  for (std::string_view prefix : {"https://", "http://"}) {
    if (!action.starts_with(prefix)) continue;
    std::string rest = action.substr(prefix.size());
    size_t slash = rest.find('/');
    if (slash == std::string::npos) return std::nullopt;
    auto parsed = parseAction(rest.substr(slash + 1));
    if (parsed) parsed->URL = std::string(prefix) + rest.substr(0, slash);
    return parsed;
  }
  return parseAction(action);
}

std::string remoteAction::CloneURL(const std::string& defaultServer) const {
  std::string base = URL;
  if (base.empty()) {
    base = defaultServer;
    if (!base.starts_with("http://") && !base.starts_with("https://")) base = "https://" + base;
  }
  return base + "/" + Org + "/" + Repo;
}

}  // namespace vellicor::runner
