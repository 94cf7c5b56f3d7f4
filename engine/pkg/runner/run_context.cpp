/*
 * Derives what a job run needs from its run context: container names, the merged environment, the
 * image a job runs on, and executors that check, start, run in, stop and close the job's
 * environment. Executor() wraps the job-type executor with isEnabled, which evaluates the job's
 * if-expression and, for default jobs, needs platformImage to find an image. Results, outputs and
 * the first failure go into the job record shared by all combinations of a job, always under
 * jobRecordLock. Every executor captures shared_from_this, so a RunContext must already be owned
 * by a shared_ptr before any of them is made.
 */
#include "engine/pkg/runner/run_context.h"

#include <openssl/sha.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>

#include "engine/pkg/common/context_values.h"
#include "engine/pkg/container/host_options.h"
#include "engine/pkg/runner/action_cache_dir.h"
#include "engine/pkg/runner/job_parts.h"
#include "engine/pkg/runner/logger.h"
#include "support/gofmt/gofmt.h"
#include "support/mask/mask.h"
#include "support/text/ascii.h"
#include "support/text/hex.h"

namespace vellicor::runner {

using support::gofmt::Errorf;
using support::gofmt::Sprintf;

// A function-local static is built on first use, whatever the order of static initialisation;
// being recursive, a thread that holds it may take it again.
std::recursive_mutex& jobRecordLock() {
  static std::recursive_mutex mu;
  return mu;
}

namespace {

bool nameChar(unsigned char c) { return std::isalnum(c) || c == '-'; }

// Returns an empty string when s is empty or all dashes; "--a-b-" gives "a-b".
std::string trimDashes(std::string s) {
  size_t b = s.find_first_not_of('-');
  if (b == std::string::npos) return {};
  size_t e = s.find_last_not_of('-');
  return s.substr(b, e - b + 1);
}

using support::text::EqualFoldASCII;

// Empty when Run or its Workflow is absent, so names still build without a workflow.
std::string workflowName(const RunContext& rc) {
  return rc.Run && rc.Run->Workflow ? rc.Run->Workflow->Name : std::string();
}

}  // namespace

// Each part has non-name characters turned to '-', is trimmed of dashes and has dash runs
// collapsed; empty parts are dropped and the rest joined with '_'. {"", "WORKFLOW-my flow",
// "JOB-build"} gives "WORKFLOW-my-flow_JOB-build".
std::string createSimpleContainerName(const std::vector<std::string>& parts) {
  std::vector<std::string> kept;
  for (const auto& part : parts) {
    std::string s = part;
    for (auto& c : s) {
      if (!nameChar(static_cast<unsigned char>(c))) c = '-';
    }
    s = trimDashes(std::move(s));
    // Each pass removes one dash of the first "--" and searches again from the start, so "a---b"
    // becomes "a--b", then "a-b".
    for (size_t at; (at = s.find("--")) != std::string::npos;) s.erase(at, 1);
    if (!s.empty()) kept.push_back(std::move(s));
  }
  std::string out;
  for (size_t i = 0; i < kept.size(); ++i) {
    if (i) out += '_';
    out += kept[i];
  }
  return out;
}

namespace {

// The 32-byte digest encodes to 64 hex characters, which limitName relies on.
std::string sha256Hex(std::string_view text) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  return support::text::HexEncode(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

}  // namespace

// Longer names keep maxNameLength - 65 characters, then '-' and the 64-character hash of the whole
// name, so the result is exactly maxNameLength long and names sharing a prefix still differ.
std::string limitName(const std::string& name) {
  if (name.size() <= maxNameLength) return name;
  return name.substr(0, maxNameLength - 65) + "-" + sha256Hex(name);
}

// Parts are joined with '-', every non-alphanumeric character becomes '-', and the result is at
// most 63 + 1 + 64 characters: a dash-trimmed head plus the hash of the full collapsed name.
std::string createContainerName(const std::vector<std::string>& parts) {
  std::string joined;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) joined += '-';
    joined += parts[i];
  }
  for (auto& c : joined) {
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '-';
  }
  // One left-to-right pass: "---" becomes "--".
  std::string name;
  name.reserve(joined.size());
  for (size_t i = 0; i < joined.size(); ++i) {
    if (joined[i] == '-' && i + 1 < joined.size() && joined[i + 1] == '-') {
      name += '-';
      ++i;
    } else {
      name += joined[i];
    }
  }
  // If the head is all dashes it trims to empty and the name starts with '-'.
  std::string head = trimDashes(name.substr(0, std::min<size_t>(63, name.size())));
  return head + "-" + sha256Hex(name);
}

// Workflow "ci", job "build" called from job "deploy" gives "deploy/ci/build".
std::string RunContext::String() const {
  std::string name = Sprintf("%s/%s", workflowName(*this), Name);
  if (caller && caller->runContext) name = Sprintf("%s/%s", caller->runContext->Name, name);
  return name;
}

// The map is built once: workflow env, then the job's environment, then Config env, each later
// layer overriding earlier keys. It stays empty when Run, Workflow, Config or the job is missing.
// The OXA keys are written on every call, so they win over same-named entries and are restored if
// a caller changed them; the returned reference lets callers edit the cached map.
StringMap& RunContext::GetEnv() {
  if (!Env) {
    Env.emplace();
    if (Run && Run->Workflow && Config) {
      if (auto job = this->job()) {
        for (const auto& [k, v] : Run->Workflow->Env) (*Env)[k] = v;
        if (auto jobEnv = job->Environment()) {
          for (const auto& [k, v] : *jobEnv) (*Env)[k] = v;
        }
        for (const auto& [k, v] : Config->Env) (*Env)[k] = v;
      }
    }
  }
  (*Env)["OXA"] = "true";
  // Set unless a Config exists with NoSkipCheckout true.
  if (!Config || !Config->NoSkipCheckout) (*Env)["OXA_SKIP_CHECKOUT"] = "true";
  return *Env;
}

void RunContext::AddMask(std::string value) { Masks.Add(std::move(value)); }

// Without Config the prefix is empty and dropped, so prefix "oxa", workflow "ci" and job "build"
// give "oxa_WORKFLOW-ci_JOB-build", and without a prefix "WORKFLOW-ci_JOB-build".
std::string RunContext::jobContainerName() const {
  std::vector<std::string> parts{Config ? Config->ContainerNamePrefix : std::string(),
                                 "WORKFLOW-" + workflowName(*this), "JOB-" + Name};
  if (caller && caller->runContext) parts.push_back("CALLED-BY-" + caller->runContext->Name);
  return limitName(createSimpleContainerName(parts));
}

std::string RunContext::ActionCacheDir() const { return ActionCacheDirOf(Config.get()); }

// Order of choice: the configured directory, $XDG_CACHE_HOME/oxa, $HOME/.cache/oxa, the current
// directory's oxa, then the temp directory's; empty variables count as unset. If both directory
// lookups fail, base is an empty path and the result is the relative "oxa".
std::string ActionCacheDirOf(const runner::Config* config) {
  if (config && !config->ActionCacheDir.empty()) return config->ActionCacheDir;
  namespace fs = std::filesystem;
  fs::path base;
  if (const char* xdg = std::getenv("XDG_CACHE_HOME"); xdg && *xdg) {
    base = xdg;
  } else if (const char* home = std::getenv("HOME"); home && *home) {
    base = fs::path(home) / ".cache";
  } else {
    std::error_code ec;
    base = fs::current_path(ec);
    if (ec) base = fs::temp_directory_path(ec);
  }
  // lexically_normal folds "." and ".."; the loop then drops trailing separators but keeps a lone
  // "/".
  std::string dir = (base / "oxa").lexically_normal().string();
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  return dir;
}

// An empty string means the job declares no container image; an interpolation error is returned as
// the error.
Result<std::string> RunContext::containerImage(const Context& ctx) {
  auto job = this->job();
  if (!job) return std::string();
  auto c = job->Container();
  if (!c || c->Image.empty()) return std::string();
  return ExprEval ? ExprEval->Interpolate(ctx, c->Image) : c->Image;
}

// Empty when there is no job, runs-on is empty or the node fails to evaluate; the failure is only
// logged.
std::vector<std::string> RunContext::runsOnPlatformNames(const Context& ctx) {
  auto job = this->job();
  if (!job || job->RunsOn().empty()) return {};
  // The node is shared by every combination of the job, which may run side
  // by side: evaluate a copy of it.
  model::Job evaluated;
  evaluated.RawRunsOn = job->RawRunsOn;
  if (ExprEval) {
    if (Error err = ExprEval->EvaluateYamlNode(ctx, evaluated.RawRunsOn)) {
      common::Logger(ctx).Errorf("Error while evaluating runs-on: %v", err);
      return {};
    }
  }
  return evaluated.RunsOn();
}

// Labels are interpolated one by one, the first failure ending the call. A non-empty answer from
// PlatformPicker wins; otherwise the evaluated runs-on names are looked up lowercased in
// Config->Platforms and the first non-empty mapping wins. A missing runs-on is logged but not an
// error, and ends with an empty image.
Result<std::string> RunContext::runsOnImage(const Context& ctx) {
  auto job = this->job();
  std::vector<std::string> labels = job ? job->RunsOn() : std::vector<std::string>{};
  if (labels.empty()) common::Logger(ctx).Errorf("'runs-on' key not defined in %s", String());
  if (ExprEval) {
    for (auto& label : labels) {
      auto interpolated = ExprEval->Interpolate(ctx, label);
      if (!interpolated) return support::Fail(interpolated.error());
      label = std::move(*interpolated);
    }
  }
  if (Config && Config->PlatformPicker) {
    if (std::string image = Config->PlatformPicker(labels); !image.empty()) return image;
  }
  if (!Config) return std::string();
  for (const auto& name : runsOnPlatformNames(ctx)) {
    auto it = Config->Platforms.find(support::text::ToLowerASCII(name));
    if (it != Config->Platforms.end() && !it->second.empty()) return it->second;
  }
  return std::string();
}

// A container image takes precedence, and an error from it is returned without consulting runs-on.
Result<std::string> RunContext::platformImage(const Context& ctx) {
  auto image = containerImage(ctx);
  if (!image || !image->empty()) return image;
  return runsOnImage(ctx);
}

// True only when the job has no container image and runs-on maps to "-self-hosted", compared
// ignoring ASCII case; any error counts as not host.
bool RunContext::IsHostEnv(const Context& ctx) {
  auto image = containerImage(ctx);
  if (!image || !image->empty()) return false;
  auto runsOn = runsOnImage(ctx);
  return runsOn && EqualFoldASCII(*runsOn, "-self-hosted");
}

// Config options "--cpus 2" and container options "--memory 1g" give "--cpus 2 --memory 1g";
// host-level options or binds in the job's container are refused before anything is appended.
Result<std::string> RunContext::options(const Context& ctx) {
  std::string opts = Config ? Config->ContainerOptions : std::string();
  auto job = this->job();
  if (!job) return opts;
  if (auto c = job->Container()) {
    auto own = ExprEval ? ExprEval->Interpolate(ctx, c->Options) : c->Options;
    if (!own) return support::Fail(own.error());
    const container::HostOptionRules rules = hostOptionRules(ctx, false);
    if (Error e = container::RefuseHostOptions(*own, rules)) return support::Fail(e);
    if (Error e = container::RefuseBinds(c->Volumes, rules)) return support::Fail(e);
    opts += " " + *own;
  }
  return opts;
}

// Errors for a missing job, missing parts or a failing if-expression; false when the expression is
// false or no image is found for a default job. Only the false-expression case records "skipped";
// reusable-workflow jobs skip the image check.
Result<bool> RunContext::isEnabled(const Context& ctx) {
  auto job = this->job();
  if (!job) return support::Fail(Errorf("unable to find job %s", Run ? Run->JobID : std::string()));
  const std::string ifText = job->If.Value();
  // Checked before evaluation, since evalBool and the evaluator are both dereferenced.
  if (!Parts || !Parts->evalBool || !ExprEval) return support::Fail(missingJobParts(Parts ? *Parts : jobParts{}));
  auto enabled = Parts->evalBool(ctx, *ExprEval, ifText, exprparser::DefaultStatusCheckSuccess);
  if (!enabled) {
    return support::Fail(Errorf("  ❌  Error in if-expression: \"if: %s\" (%s)", ifText, enabled.error()));
  }
  if (!*enabled) {
    // Later jobs read it as needs.<id>.result; a calling job gets it too.
    result("skipped");
    if (!caller) {
      common::Logger(ctx).WithField("jobResult", "skipped").Debugf("Skipping job '%s' due to '%s'", job->Name, ifText);
    }
    return false;
  }
  if (job->Type().first != model::JobTypeDefault) return true;
  auto image = platformImage(ctx);
  if (!image) return support::Fail(image.error());
  if (!image->empty()) return true;
  for (const auto& label : runsOnPlatformNames(ctx)) {
    common::Logger(ctx).Infof("🚧  Skipping unsupported platform -- Try running with `-P %+v=...`", label);
  }
  return false;
}

// Picks the factory by job type, and an unknown type returns the error Type() gave. The returned
// executor re-checks isEnabled each time it runs: an error records "failure" and goes through
// failJob, while a disabled job or null inner executor ends without error.
Result<common::Executor> RunContext::Executor() {
  auto job = this->job();
  if (!job) return support::Fail(Errorf("unable to find job %s", Run ? Run->JobID : std::string()));
  auto [type, typeErr] = job->Type();
  // A static empty jobParts lets make point somewhere when Parts is null; its empty function then
  // yields the "no ..." error.
  static const jobParts none;
  const jobParts& parts = Parts ? *Parts : none;
  const std::function<common::Executor(std::shared_ptr<RunContext>)>* make = nullptr;
  const char* what = "";
  switch (type) {
    case model::JobTypeDefault:
      make = &parts.newJobExecutor;
      what = "job pipeline";
      break;
    case model::JobTypeReusableWorkflowLocal:
      make = &parts.newLocalReusableWorkflowExecutor;
      what = "local reusable workflow executor";
      break;
    case model::JobTypeReusableWorkflowRemote:
      make = &parts.newRemoteReusableWorkflowExecutor;
      what = "remote reusable workflow executor";
      break;
    default: return support::Fail(typeErr);
  }
  if (!*make) return support::Fail(Errorf("the engine cannot run job %s: no %s", job->Name, what));
  // The captured self keeps this context alive for as long as the executor.
  auto self = shared_from_this();
  common::Executor workflowExecutor = (*make)(self);
  return common::Executor([self, workflowExecutor](const Context& ctx) -> Error {
    auto enabled = self->isEnabled(ctx);
    if (!enabled) {
      self->result("failure");
      return self->failJob(ctx, enabled.error());
    }
    if (!*enabled || !workflowExecutor) return {};
    return workflowExecutor(ctx);
  });
}

// A no-op when no container was set up.
common::Executor RunContext::closeContainer() {
  return common::Executor([self = shared_from_this()](const Context& ctx) -> Error {
    if (!self->JobContainer) return {};
    return self->JobContainer->Close()(ctx);
  });
}

common::Executor RunContext::stopContainer() {
  return common::Executor([self = shared_from_this()](const Context& ctx) -> Error {
    if (!self->cleanUpJobContainer) return {};
    return self->cleanUpJobContainer(ctx);
  });
}

// The container is looked up only when the executor runs, so it may be made before the container
// is started.
common::Executor RunContext::execJobContainer(std::vector<std::string> cmd, StringMap env, std::string user,
                                              std::string workdir) {
  return common::Executor([self = shared_from_this(), cmd = std::move(cmd), env = std::move(env),
                           user = std::move(user), workdir = std::move(workdir)](const Context& ctx) -> Error {
    if (!self->JobContainer) return Error::New("the job has no environment to run commands in");
    return self->JobContainer->Exec(cmd, env, user, workdir)(ctx);
  });
}

// Whether to start a host environment or a job container is decided at run time from IsHostEnv.
common::Executor RunContext::startContainer() {
  return common::Executor([self = shared_from_this()](const Context& ctx) -> Error {
    const bool host = self->IsHostEnv(ctx);
    const auto* start =
        self->Parts ? (host ? &self->Parts->startHostEnvironment : &self->Parts->startJobContainer) : nullptr;
    if (!start || !*start) {
      return Error::New(host ? "the engine cannot start host environments" : "the engine cannot start job containers");
    }
    return (*start)(self)(ctx);
  });
}

// Outputs are copied under the lock and interpolated without it, then only changed keys are
// written back, so entries added meanwhile by another combination stay. A value whose
// interpolation fails becomes empty and the first such error is returned.
common::Executor RunContext::interpolateOutputs() {
  return common::Executor([self = shared_from_this()](const Context& ctx) -> Error {
    auto job = self->job();
    if (!job || !self->Parts || !self->Parts->newExpressionEvaluator) return {};
    auto ee = self->Parts->newExpressionEvaluator(ctx, *self);
    if (!ee) return {};
    StringMap outputs;
    {
      std::lock_guard lock(jobRecordLock());
      outputs = job->Outputs;
    }
    StringMap changed;
    Error first;
    for (const auto& [k, v] : outputs) {
      auto interpolated = ee->Interpolate(ctx, v);
      if (!interpolated) {
        // An output that cannot be worked out is left empty and fails the
        // job; the job's other outputs still count.
        Error err = Errorf("the job output %s: %w", k, interpolated.error());
        common::Logger(ctx).Errorf("%v", err);
        if (!first) first = err;
        interpolated = std::string();
      }
      if (*interpolated != v) changed[k] = std::move(*interpolated);
    }
    std::vector<std::string> dropped;
    for (const auto& [k, v] : outputs) {
      auto it = changed.find(k);
      if (!self->holdsSecret(it == changed.end() ? v : it->second)) continue;
      // Later jobs and the instance would see it in clear.
      common::Logger(ctx).Warnf("Skip output '%s' since it may contain secret.", k);
      dropped.push_back(k);
    }
    // Secret-bearing keys are erased after the changes are written, so a changed value holding a
    // secret does not survive.
    std::lock_guard lock(jobRecordLock());
    for (auto& [k, v] : changed) job->Outputs[k] = std::move(v);
    for (const auto& k : dropped) job->Outputs.erase(k);
    return first;
  });
}

// Matches by substring against the configured secrets and the job's masks; empty secrets are
// skipped, since an empty string occurs in every value.
bool RunContext::holdsSecret(const std::string& value) const {
  if (value.empty()) return false;
  auto within = [&value](const std::string& secret) {
    return !secret.empty() && value.find(secret) != std::string::npos;
  };
  if (Config) {
    for (const auto& [name, secret] : Config->Secrets) {
      if (within(secret)) return true;
    }
  }
  for (const auto& mask : Masks.Values()) {
    if (within(mask)) return true;
  }
  return false;
}

namespace {

// How much a result weighs when the results of a job's combinations are
// combined: a failed combination fails the job, a cancelled one cancels a
// job none of whose combinations failed, and a job is skipped only when
// every combination was.
int resultWeight(const std::string& result) {
  // Unknown strings weigh 0, so any known result replaces them and they never replace one.
  if (result == "failure") return 4;
  if (result == "cancelled") return 3;
  if (result == "success") return 2;
  if (result == "skipped") return 1;
  return 0;
}

}  // namespace

// Ties keep the new result; stored "success" with new "skipped" stays "success" (2 over 1), stored
// "" with new "skipped" becomes "skipped".
std::string combinedJobResult(const std::string& stored, const std::string& result) {
  return resultWeight(result) >= resultWeight(stored) ? result : stored;
}

// Without Config or a current masker the name is returned unmasked.
std::string RunContext::maskedName() {
  std::string name = String();
  if (!Config) return name;
  auto m = NewJobMasker(*Config, &Masks)->Current();
  return m ? m->Replace(name) : name;
}

// Without a job record the caller receives the raw result instead of a combined one. Only the
// first failing combination's masked name is kept as FailedRun.
void RunContext::result(const std::string& result) {
  auto job = this->job();
  std::lock_guard lock(jobRecordLock());
  std::string combined = result;
  if (job) {
    combined = job->Result = combinedJobResult(job->Result, result);
    if (result == "failure" && job->FailedRun.empty()) job->FailedRun = maskedName();
  }
  // Under the same hold, so that the calling job's entry ends as the
  // record does whichever combination finishes last.
  if (caller) caller->setReusedWorkflowJobResult(JobName, combined);
}

// These errors are passed up instead of being recorded as a job failure.
bool endsTheRun(const Context& ctx, const Error& err) {
  return ctx.Err() || support::Is(err, common::ResourceExhausted) || support::Is(err, model::BoundPassed);
}

// Masking happens before the lock is taken. Another combination's failure is ignored once
// FailedRun names a different run, and only the first cause text is kept.
void RunContext::failedBecause(const Context& ctx, const Error& cause) {
  auto job = this->job();
  if (!job || !cause) return;
  // Masked while the job's masks are known: the end of the run shows it.
  const std::string text = MaskedError(ctx, cause).Message();
  // The combination is recorded by its masked name, as result() records it.
  std::lock_guard lock(jobRecordLock());
  const std::string name = maskedName();
  if (!job->FailedRun.empty() && job->FailedRun != name) return;
  job->FailedRun = name;
  if (job->FailedCause.empty()) job->FailedCause = text;
}

// Turns cause into a recorded job failure and returns no error, so the run continues; run-ending
// errors are returned unrecorded. logged=true avoids logging the cause twice.
Error RunContext::failJob(const Context& ctx, const Error& cause, bool logged) {
  if (!cause) return {};
  if (endsTheRun(ctx, cause)) return cause;
  if (!logged) common::Logger(ctx).Errorf("%v", cause);
  failedBecause(ctx, cause);
  result("failure");
  if (!caller) common::Logger(ctx).WithField("jobResult", "failure").Infof("🏁  Job failed");
  return {};
}

// Returns a copy of the job's step pointers, or an empty list when there is no job.
std::vector<std::shared_ptr<model::Step>> RunContext::steps() {
  auto job = this->job();
  return job ? job->Steps : std::vector<std::shared_ptr<model::Step>>{};
}

}  // namespace vellicor::runner
