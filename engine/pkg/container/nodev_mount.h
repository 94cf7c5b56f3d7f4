// A directory made a mount of its own on which device nodes cannot be
// opened: the directory a job container shares with the runner, so that a
// node the job makes there (mknod) opens neither for the runner nor in the
// container. Plain functions, safe on any thread.
#pragma once

#include <string>

#include "support/errors/errors.h"

namespace vellicor::container {

// Binds `dir` onto itself "nodev", keeping the other flags of the mount it
// lies on. Needs the privilege to mount; without it, or on any failure, an
// error and `dir` as it was.
support::Error BindNodev(const std::string& dir);

// Detaches the mount BindNodev made at `dir`; nothing when `dir` is no
// mount of its own.
void UnbindNodev(const std::string& dir);

}  // namespace vellicor::container
