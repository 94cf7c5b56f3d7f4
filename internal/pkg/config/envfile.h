// Environment files in the dotenv format: NAME=value lines (also
// "NAME: value" and "export NAME=value"), blank lines and # comments,
// values in single quotes taken as written, values in double quotes with
// the escapes \n \r \t \" \\ \$, unquoted values cut at a " #" comment and
// trimmed. Quoted values may span lines. Later names replace earlier ones.
// Plain functions: any thread may call them.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "support/errors/errors.h"

namespace vellicor::config {

support::Result<std::map<std::string, std::string>> ParseEnvFile(std::string_view text);

}  // namespace vellicor::config
