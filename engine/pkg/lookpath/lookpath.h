// Finds the file a program name stands for, reading the search path from a
// given environment (a step's) rather than from the runner process.
// Plain functions: any thread may call them.
#pragma once

#include <string>
#include <string_view>

#include "support/errors/errors.h"

namespace vellicor::lookpath {

// Where the search reads its variables.
class Env {
 public:
  virtual ~Env() = default;
  // The variable's value; empty when it is absent.
  virtual std::string Getenv(std::string_view name) const = 0;
};

// The payload of a failed search (find it with support::As<Error>): the name
// that was searched and the cause. The error's text is the cause's alone.
struct Error {
  std::string Name;
  support::Error Err;
};

// "executable file not found in $PATH": the cause when a bare name is found
// in no directory of the search path.
const support::Error& ErrNotFound();

// A name with a "/" is taken as a path and only checked; any other name is
// looked for in the directories of lenv's PATH, in order (an empty entry is
// the current directory). A candidate must be a file, not a directory, with
// execute permission.
support::Result<std::string> LookPath2(const std::string& file, const Env& lenv);

}  // namespace vellicor::lookpath
