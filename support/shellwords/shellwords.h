// Splits a text into words by POSIX shell rules, without expanding
// anything: blanks, tabs and newlines separate words; a backslash outside
// quotes takes the next character literally (before a newline it joins the
// lines); single quotes keep everything up to the next single quote; inside
// double quotes a backslash escapes only $ ` " \ and a newline; quoted and
// unquoted pieces next to each other form one word ('' is an empty word).
// Plain functions: any thread may call them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "support/errors/errors.h"

namespace vellicor::support::shellwords {

// Kinds of the three split failures, whose texts are
// "Unterminated single-quoted string", "Unterminated double-quoted string"
// and "Unterminated backslash-escape".
extern const ErrorKind UnterminatedSingleQuote;
extern const ErrorKind UnterminatedDoubleQuote;
extern const ErrorKind UnterminatedEscape;

Result<std::vector<std::string>> Split(std::string_view text);

}  // namespace vellicor::support::shellwords
