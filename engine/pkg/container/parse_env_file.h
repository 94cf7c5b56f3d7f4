// The reader of environment files: the step files through which a step hands
// variables, outputs and state back to the engine.
#pragma once

#include <string>

#include "engine/pkg/common/executor.h"
#include "engine/pkg/container/environment.h"

namespace vellicor::container {

// The longest line an environment file may hold, without its line feed.
inline constexpr std::size_t kMaxEnvFileLine = 65535;

// Reads the file at srcPath inside `e` (through GetContainerArchive) into
// *env, in place. Lines are NAME=VALUE, or NAME<<DELIMITER followed by the
// value's lines and the delimiter line; CR LF line ends count as LF. A file
// that cannot be read leaves the map as it is.
common::Executor parseEnvFile(Container* e, std::string srcPath, EnvMap* env);

// Reads environment-file lines from `in` into *env, in place; srcPath names
// the file in errors.
support::Error parseEnvStream(support::Reader& in, const std::string& srcPath, EnvMap* env);

}  // namespace vellicor::container
