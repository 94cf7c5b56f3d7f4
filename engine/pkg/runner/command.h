// Parsing of workflow commands, the lines of a step's output such as
// "::set-output name=x::1" or "##[add-mask]value". The handler that acts on
// them is RunContext::commandHandler. Plain functions, safe on any thread.
#pragma once

#include <string>
#include <string_view>

#include "engine/pkg/runner/run_context.h"

namespace vellicor::runner {

// Splits a command line (still ending with its line feed) into its name,
// properties and data; false for a line that is no command.
bool tryParseRawActionCommand(const std::string& line, std::string* command, StringMap* kvPairs, std::string* arg);
// "k=v" parts split at `separator`; a part with no "=" or with a second "="
// is dropped, and a later key wins.
StringMap parseKeyValuePairs(const std::string& kvPairs, std::string_view separator);
// %25, %0D and %0A decoded in one pass.
std::string unescapeCommandData(std::string_view arg);
// The same, and %3A and %2C.
std::string unescapeCommandProperty(std::string_view arg);
void unescapeKvPairs(StringMap& kvPairs);

}  // namespace vellicor::runner
