// File access shared by the configuration and the registration file.
// Plain functions: any thread may call them.
#pragma once

#include <string>

#include "support/errors/errors.h"

namespace vellicor::config::detail {

// The whole file. Errors read "open <path>: <reason>" or "read <path>:
// <reason>"; a missing file's error has the kind NotExist.
support::Result<std::string> readFile(const std::string& path);

// An error for a failed system call on `path` with `errnum`:
// "<op> <path>: <reason>", of the kind NotExist for ENOENT.
support::Error pathError(std::string_view op, const std::string& path, int errnum);

}  // namespace vellicor::config::detail
