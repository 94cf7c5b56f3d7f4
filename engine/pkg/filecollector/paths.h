// Lexical operations on "/"-separated paths of the runner machine.
// Plain functions: any thread may call them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "support/errors/errors.h"
#include "support/text/path.h"

namespace vellicor::filecollector {

// The shortest equivalent path, and all but its last element (support/text).
using support::text::CleanPath;
using support::text::DirPath;
// The elements joined by "/" and cleaned; empty elements are skipped.
std::string JoinPath(const std::vector<std::string_view>& elems);
// The last element ("." for an empty path, "/" for the root).
std::string BasePath(std::string_view path);
// The cleaned absolute form, relative paths taken from the current directory.
support::Result<std::string> AbsPath(std::string_view path);
// targ relative to base; an error when one is absolute and the other is not,
// or when base climbs above what targ shares with it.
support::Result<std::string> RelPath(std::string_view base, std::string_view targ);
// Splits at "/"; an empty text gives one empty element.
std::vector<std::string> SplitPath(std::string_view path);

}  // namespace vellicor::filecollector
