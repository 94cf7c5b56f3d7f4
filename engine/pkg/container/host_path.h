// Where a path of this machine leads once its links are followed, as the
// engine follows them when it binds the path into a container. The runner
// judges a bind by the path this gives and hands the engine that path, so
// that a link (one that a job made in a shared folder, say) cannot lead a
// bind out of the folders the operator listed.
// Plain functions over the file system: any thread may call them.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "support/errors/errors.h"
#include "support/safefs/safefs.h"

namespace vellicor::container {

// The most links followed in resolving one path (the kernel's own bound).
inline constexpr int kMaxHostPathLinks = 40;

// The absolute `path` with every link followed as the kernel follows it: a
// relative target is read from the link's folder, and ".." after a link
// goes up from where the link led. The walk stops at the first part that
// does not exist: that part and the rest are kept as written (the engine
// makes missing folders of a bind), and a ".." among them is an error, as
// is a path that is not absolute, more after a part that is no folder, a
// part that cannot be looked at, more than kMaxHostPathLinks links and a
// path longer than PATH_MAX. The result is clean: no link, ".", ".." or
// doubled "/" in it.
support::Result<std::string> ResolveHostPath(std::string_view path);

// As ResolveHostPath, but a link is followed only when `mayFollow` says so
// of the (resolved) folder that holds it; nothing when a link was not.
support::Result<std::optional<std::string>> ResolveHostPathIf(
    std::string_view path, const std::function<bool(const std::string& folder)>& mayFollow);

// What `resolved` (a clean absolute path without links, as ResolveHostPath
// gives it) names now, opened O_PATH without following a link: walked from
// "/" one part at a time, each part opened relative to the one before, so
// that the descriptor holds what was checked whatever is renamed or linked
// afterwards. A part that has become a link fails ("... is now a link"), so
// does a part that is missing, unless `makeMissing`: then the missing
// folders are made (0755) as the engine makes those of a bind.
support::Result<support::safefs::Fd> OpenResolvedHostPath(std::string_view resolved, bool makeMissing);

}  // namespace vellicor::container
