#include "internal/app/run/runner.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <exception>
#include <filesystem>

#include "engine/pkg/artifactcache/handler.h"
#include "engine/pkg/common/context_values.h"
#include "engine/pkg/model/github_context.h"
#include "engine/pkg/model/planner.h"
#include "engine/pkg/model/workflow.h"
#include "engine/pkg/runner/logger.h"
#include "engine/pkg/runner/runner.h"
#include "internal/app/run/task.h"
#include "internal/pkg/client/client.h"
#include "internal/pkg/report/reporter.h"
#include "internal/pkg/report/row_spool.h"
#include "internal/pkg/ver/ver.h"
#include "protocol/runner/v1/messages.pb.h"
#include "support/gofmt/gofmt.h"
#include "support/http/auth.h"
#include "support/log/log.h"

namespace vellicor::run {

using support::Error;
namespace log = support::log;

const support::ErrorKind JobCutShort("job cut short");
std::atomic<double> Runner::reportWaitScale{0};

namespace {

constexpr std::string_view publicGitHubURL = "https://github.com";

std::string trimOneSlash(std::string s) {
  if (s.ends_with('/')) s.pop_back();
  return s;
}

std::string secret(const ::runner::v1::Task& task, const std::string& name) {
  auto it = task.secrets().find(name);
  return it == task.secrets().end() ? std::string() : it->second;
}

// The job loggers of a task at info level and less verbose: the reporter
// gets every entry through its hook, nothing is printed.
class NullLogger final : public runner::JobLoggerFactory {
 public:
  std::shared_ptr<log::Logger> WithJobLogger() override {
    auto logger = std::make_shared<log::Logger>();
    logger->SetOutputDiscard();
    logger->SetLevel(log::Level::Trace);
    return logger;
  }
};

}  // namespace

// The reporter's settings for a task under the poller's jobs context:
// once the shutdown ends that context, the final report has at most the
// shutdown time-out when one is set, and never more than its own bound.
// Tests may scale the waits between the final report's attempts and the
// bound of each call (reportWaitScale), so that tests of an instance that
// fails or stalls end in seconds.
report::Options Runner::reportOptions(const support::Context& jobs) const {
  report::Options o;
  o.shutdown = jobs;
  o.spoolDirs = logSpoolDirs;
  o.spoolBytes = logSpoolShare;
  const auto grace = cfg->Runner.ShutdownTimeout;
  if (grace > std::chrono::nanoseconds::zero() && grace < o.finalTimeout) o.finalTimeout = grace;
  if (const double scale = reportWaitScale.load(); scale > 0) {
    auto scaled = [scale](std::chrono::nanoseconds d) {
      return std::chrono::nanoseconds(static_cast<int64_t>(static_cast<double>(d.count()) * scale));
    };
    o.retryWait = [scaled](int k) { return scaled(report::DefaultRetryWait(k)); };
    o.callTimeout = scaled(o.callTimeout);
  }
  return o;
}

std::string StateDir() {
  namespace fs = std::filesystem;
  if (const char* x = std::getenv("XDG_STATE_HOME"); x && *x == '/') return (fs::path(x) / "vellicor_runner").string();
  if (const char* home = std::getenv("HOME"); home && *home == '/') {
    return (fs::path(home) / ".local" / "state" / "vellicor_runner").string();
  }
  return {};
}

// The rows wait beside the daemon's own files, never in the jobs' TMPDIR:
// in runner.log_spool_dir when it is set, else (or where that refuses the
// file) in the registration file's directory, else in the user's state
// directory, which is made for it when it is needed. runner.log_spool_size
// is shared by the tasks that may run at once.
void Runner::findLogSpool() {
  namespace fs = std::filesystem;
  const auto& r = cfg->Runner;
  if (!r.LogSpoolDir.empty()) logSpoolDirs.push_back(r.LogSpoolDir);
  std::error_code ec;
  const fs::path registration = fs::absolute(r.File.empty() ? fs::path(".runner") : fs::path(r.File), ec);
  if (!ec) logSpoolDirs.push_back(registration.parent_path().string());
  const std::string state = StateDir();
  const int64_t capacity = std::max<int64_t>(r.Capacity, 1);
  const int64_t size = r.LogSpoolSize > 0 ? r.LogSpoolSize : config::DefaultLogSpoolSize;
  logSpoolShare = static_cast<std::size_t>(size / capacity);

  report::SpoolFile probe = report::OpenSpoolFile(logSpoolDirs);
  if (probe.fd < 0 && !state.empty()) {
    std::error_code made;
    if (fs::create_directories(state, made)) fs::permissions(state, fs::perms::owner_all, made);
    report::SpoolFile second = report::OpenSpoolFile({state});
    probe.fd = second.fd;
    probe.dir = second.dir;
    if (!second.refused.empty()) probe.refused += (probe.refused.empty() ? "" : "; ") + second.refused;
  }
  if (!state.empty()) logSpoolDirs.push_back(state);
  if (probe.fd < 0) {
    log::Std().Warnf("no directory takes the file of the log rows that the instance has not taken yet (%s): "
                     "they wait in memory alone, and a job's output waits when that is full",
                     probe.refused);
    return;
  }
  ::close(probe.fd);
  if (!probe.refused.empty()) log::Std().Warnf("cannot keep the pending log rows in %s", probe.refused);
  log::Std().Infof("log rows that the instance has not taken yet wait in %s, at most %s per task", probe.dir,
                   report::SizeText(logSpoolShare));
}

std::shared_ptr<runner::JobLoggerFactory> newNullLogger() { return std::make_shared<NullLogger>(); }

std::shared_ptr<model::GithubContext> presetGithubContext(const ::runner::v1::Task& task) {
  auto gh = std::make_shared<model::GithubContext>();
  auto key = [&](const char* name) { return contextString(task, name); };
  gh->Event = contextEvent(task);
  gh->RunID = key("run_id");
  gh->RunNumber = key("run_number");
  gh->Actor = key("actor");
  gh->Repository = key("repository");
  gh->EventName = key("event_name");
  gh->Sha = key("sha");
  gh->Ref = key("ref");
  gh->RefName = key("ref_name");
  gh->RefType = key("ref_type");
  gh->HeadRef = key("head_ref");
  gh->BaseRef = key("base_ref");
  gh->Token = key("token");
  gh->RepositoryOwner = key("repository_owner");
  gh->RetentionDays = key("retention_days");
  if (std::string t = secret(task, "TUVEL_TOKEN"); !t.empty()) {
    gh->Token = t;
  } else if (std::string g = secret(task, "GITHUB_TOKEN"); !g.empty()) {
    gh->Token = g;
  }
  return gh;
}

Runner::Runner(std::shared_ptr<const config::Config> c, const config::Registration& reg,
               std::shared_ptr<const client::Client> cl)
    : name(reg.Name), cfg(std::move(c)), client(std::move(cl)) {
  if (reg.Labels) {
    for (const auto& text : *reg.Labels) {
      if (auto l = labels::Parse(text)) labels.push_back(*l);
    }
  }
  envs = cfg->Runner.Envs;
  if (!cfg->Cache.Enabled.has_value() || *cfg->Cache.Enabled) {
    if (!cfg->Cache.ExternalServer.empty()) {
      envs["ACTIONS_CACHE_URL"] = cfg->Cache.ExternalServer;
    } else {
      startCacheServer();
    }
  }
  const std::string instance = trimOneSlash(client->Address());
  envs["ACTIONS_RUNTIME_URL"] = instance + "/api/actions_pipeline/";
  envs["ACTIONS_RESULTS_URL"] = instance;
  envs["VELLICOR_ACTIONS"] = "true";
  envs["VELLICOR_ACTIONS_RUNNER_VERSION"] = ver::Version();
  findLogSpool();
}

Runner::~Runner() = default;

void Runner::startCacheServer() {
  cacheTokens = std::make_shared<support::http::TokenSet>();
  artifactcache::HandlerOptions options;
  options.access = artifactcache::Access::Token;
  options.tokens = cacheTokens;
  auto handler = artifactcache::StartHandler(cfg->Cache.Dir, cfg->Cache.Host, cfg->Cache.Port,
                                             log::Std().WithField("module", "cache_request"), options);
  if (!handler) {
    log::Std().Errorf("cannot init cache server, it will be disabled: %v", handler.error());
    cacheTokens.reset();
    return;
  }
  cacheServer = std::shared_ptr<artifactcache::Handler>(std::move(*handler));
  envs["ACTIONS_CACHE_URL"] = cacheServer->ExternalURL() + "/";
}

std::shared_ptr<Runner> NewRunner(std::shared_ptr<const config::Config> cfg, const config::Registration& reg,
                                  std::shared_ptr<const client::Client> client) {
  return std::make_shared<Runner>(std::move(cfg), reg, std::move(client));
}

support::Result<::runner::v1::DeclareResponse> Runner::Declare(const support::Context& ctx,
                                                               const std::vector<std::string>& labelNames) const {
  ::runner::v1::DeclareRequest req;
  req.set_version(ver::Version());
  for (const auto& l : labelNames) req.add_labels(l);
  return client->Declare(ctx, req);
}

Error Runner::Run(const support::Context& ctx, ::runner::v1::Task task) {
  const int64_t id = task.id();
  {
    std::lock_guard lock(runningMu);
    if (!runningTasks.insert(id).second) return support::gofmt::Errorf("task %d is already running", id);
  }
  struct Forget {
    Runner* r;
    int64_t id;
    ~Forget() {
      std::lock_guard lock(r->runningMu);
      r->runningTasks.erase(id);
    }
  } forget{this, id};

  auto [taskCtx, cancel] = support::WithTimeout(ctx, cfg->Runner.Timeout);
  if (std::string url = contextString(task, "actions_id_token_request_url"); !url.empty()) {
    (*task.mutable_secrets())["ACTIONS_ID_TOKEN_REQUEST_TOKEN"] = contextString(task, "actions_id_token_request_token");
  }
  auto reporter = report::NewReporter(taskCtx, cancel, client, task, reportOptions(ctx));
  reporter->RunDaemon();
  Error runErr = run(taskCtx, task, reporter);
  // Only the job counts: the end of ctx while the final report is still
  // being sent cuts nothing short.
  Error cutShort = ctx.Err();
  // The final report's own failure changes nothing for the task or the
  // runner, but the operator learns which task the instance may still
  // show as running, and why.
  if (Error reportErr = reporter->Close(runErr ? runErr.Message() : std::string())) {
    log::Std().Warnf("task %d: the final report was given up: %s", id, reportErr.Message());
  }
  cancel();
  if (!cutShort) return Error();
  return Error::WithCause(support::gofmt::Sprintf("task %d: job cut short: %v", id, cutShort), cutShort, &JobCutShort);
}

Error Runner::run(const support::Context& ctx, ::runner::v1::Task& task,
                  const std::shared_ptr<report::Reporter>& reporter) {
  try {
    return runSteps(ctx, task, reporter);
  } catch (const std::exception& ex) {
    return support::gofmt::Errorf("panic: %v", std::string(ex.what()));
  } catch (...) {
    return Error::New("panic: unknown exception");
  }
}

std::string Runner::getDefaultActionsURL(const ::runner::v1::Task& task) const {
  std::string url = contextString(task, "tuvel_default_actions_url");
  if (url == publicGitHubURL && !cfg->Runner.GithubMirror.empty()) return cfg->Runner.GithubMirror;
  return url;
}

}  // namespace vellicor::run
