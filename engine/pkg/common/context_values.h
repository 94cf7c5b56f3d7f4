// Values the engine carries in the run's context: the dry-run flag, the job
// error slot, the logger and the log hook.
#pragma once

#include <memory>

#include "support/context/context.h"
#include "support/errors/errors.h"
#include "support/log/log.h"

namespace vellicor::common {

using support::Context;
using support::Error;

Context WithDryrun(const Context& ctx, bool dryrun);
// False when the context carries no flag. Has the shape of a Conditional.
bool Dryrun(const Context& ctx);

// A child carrying a new, empty job error table; contexts derived from it
// share the table.
Context WithJobErrorContainer(const Context& ctx);
// The stored job error, or success. Has the shape of an Executor.
Error JobError(const Context& ctx);
// Stores (or, with success, clears) the job error. Does nothing under a
// context without a table.
void SetJobError(const Context& ctx, const Error& err);

Context WithLogger(const Context& ctx, support::log::Entry logger);
// The context's field logger, or one on the process logger.
support::log::Entry Logger(const Context& ctx);
// Whether the context's logger writes entries of the level; cheaper than
// taking the logger when the answer is mostly no.
bool LoggerEnabled(const Context& ctx, support::log::Level level);

Context WithLoggerHook(const Context& ctx, std::shared_ptr<support::log::Hook> hook);
// The hook, or null.
std::shared_ptr<support::log::Hook> LoggerHook(const Context& ctx);

}  // namespace vellicor::common
