/*
 * Keeps the engine's run values in a context under keys private to this file. Each With function
 * returns a child context carrying one value, and each reader falls back to a default when the
 * value is absent. The job error lives in a table guarded by a mutex that WithJobErrorContainer
 * adds. Every context derived from that one shares the table, so an error set under any of them is
 * read under all. A later container gives its subtree a new, empty table.
 */
#include "engine/pkg/common/context_values.h"

#include <map>
#include <mutex>
#include <string>

namespace vellicor::common {

namespace {

// Its map only ever holds the single key "error".
struct JobErrorTable {
  std::mutex mu;
  std::map<std::string, Error> errors;
};

const support::ContextKey<bool> dryrunContextKey("dryrun");
const support::ContextKey<std::shared_ptr<JobErrorTable>> jobErrorContextKey("job.error");
const support::ContextKey<support::log::Entry> loggerContextKey("logger");
const support::ContextKey<std::shared_ptr<support::log::Hook>> loggerHookKey("loggerHook");

}  // namespace

Context WithDryrun(const Context& ctx, bool dryrun) { return support::WithValue(ctx, dryrunContextKey, dryrun); }

bool Dryrun(const Context& ctx) {
  const bool* v = ctx.Value(dryrunContextKey);
  // No flag in the context reads as false.
  return v && *v;
}

Context WithJobErrorContainer(const Context& ctx) {
  return support::WithValue(ctx, jobErrorContextKey, std::make_shared<JobErrorTable>());
}

Error JobError(const Context& ctx) {
  const auto* table = ctx.Value(jobErrorContextKey);
  // A context without a table, or with a null one, reports success.
  if (!table || !*table) return {};
  std::lock_guard lock((*table)->mu);
  auto it = (*table)->errors.find("error");
  return it == (*table)->errors.end() ? Error() : it->second;
}

void SetJobError(const Context& ctx, const Error& err) {
  const auto* table = ctx.Value(jobErrorContextKey);
  // Without a table the error is dropped, so SetJobError must run under a context derived from
  // WithJobErrorContainer.
  if (!table || !*table) return;
  std::lock_guard lock((*table)->mu);
  (*table)->errors["error"] = err;
}

Context WithLogger(const Context& ctx, support::log::Entry logger) {
  return support::WithValue(ctx, loggerContextKey, std::move(logger));
}

support::log::Entry Logger(const Context& ctx) {
  const auto* l = ctx.Value(loggerContextKey);
  // An entry with no logger counts as absent, so a default-built entry falls back to the process
  // logger.
  if (l && l->logger()) return *l;
  return support::log::Std();
}

bool LoggerEnabled(const Context& ctx, support::log::Level level) {
  const auto* l = ctx.Value(loggerContextKey);
  if (l && l->logger()) return l->Enabled(level);
  // Asks the process logger directly rather than building an entry just to test the level.
  return support::log::StandardLogger()->IsLevelEnabled(level);
}

Context WithLoggerHook(const Context& ctx, std::shared_ptr<support::log::Hook> hook) {
  return support::WithValue(ctx, loggerHookKey, std::move(hook));
}

std::shared_ptr<support::log::Hook> LoggerHook(const Context& ctx) {
  const auto* h = ctx.Value(loggerHookKey);
  return h ? *h : nullptr;
}

}  // namespace vellicor::common
